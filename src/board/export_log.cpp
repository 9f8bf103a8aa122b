#include "board/export_log.h"

#include <cstdarg>
#include <cstdio>

#include "board/library.h"
#include "galvor.h"
#include "galvor_debug.h"

namespace galvor::board {

namespace log = platform::log;

void ReportResult(std::int32_t result, const char* format, ...) {
    char call[256];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(call, sizeof call, format, arguments);
    va_end(arguments);
    if (result != GALVOR_NoError) {
        log::ExportFailed(call, result);
    } else {
        log::Write(log::Level::Calls, "%s = 0 GALVOR_NoError", call);
    }
}

}  // namespace galvor::board

// An export of the board layer: the level decides which windows the
// register fast path may reach.
extern "C" GALVOR_API void GalvorSetDebug(int32_t level, GalvorDebugSink sink, void* context) {
    using namespace galvor::board;
    AllLocks locks;
    galvor::platform::log::SetDebug(level, sink, context);
    for (Board& board : library.boards) UpdateWindows(board);
}
