// The exports' lines in the debug log: at level 2 each call with its
// arguments and result; a failure (a result other than GALVOR_NoError) at
// level 1 with its cause, kept as the thread's last failure whatever the
// level. The test for the level is inline; the formatting is not.
#pragma once

#include <cstdint>

#include "platform/debug_log.h"

namespace galvor::board {

// Starts an export on the calling thread: the board its lines name (0 for
// none), and no cause yet.
inline void BeginExport(std::uint32_t board) {
    platform::log::SetBoard(board);
    platform::log::ClearCause();
}

// Formats the call ("GALVOR_OpenBoard(1, 1)") and reports its result.
[[gnu::format(printf, 2, 3), gnu::cold]] void ReportResult(std::int32_t result, const char* format, ...);

// Gives the export's result, reported.
template <typename Result, typename... Arguments>
inline Result Returned(Result result, const char* format, Arguments... arguments) {
    if (result != 0 || platform::log::On(platform::log::Level::Calls)) {
        ReportResult(static_cast<std::int32_t>(result), format, arguments...);
    }
    return result;
}

// The line of an export whose result is no result code (a count, a flag, a
// version): level 2 only.
template <typename... Arguments>
inline void ReportCall(const char* format, Arguments... arguments) {
    if (platform::log::On(platform::log::Level::Calls)) {
        platform::log::Write(platform::log::Level::Calls, format, arguments...);
    }
}

}  // namespace galvor::board
