#include "platform/debug_log.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace galvor::platform::log {

std::atomic<int> currentLevel{GALVOR_DEBUG_OFF};

namespace {

constexpr std::size_t kLineBytes = 2048;
constexpr std::size_t kCauseBytes = 1024;

using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> loadTime{0};

// The program's sink, copied out under the lock for each line and called
// without it, so that a slow sink delays only its own caller.
std::mutex sinkLock;
GalvorDebugSink programSink = nullptr;
void* programContext = nullptr;

// Initial-exec, as the pointer below: set at the start of every export.
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t threadBoard = 0;

// A thread's texts, in its thread block, made at the thread's first need:
// the shared library's thread-local storage must stay small enough for the
// static block a library loaded at run time gets. A thread that cannot get
// them keeps no cause and no reason.
struct ThreadTexts {
    char cause[kCauseBytes];
    char deviceReason[kCauseBytes];
    char lastFailure[kLineBytes];
};

// The thread's block, once made, also in a thread-local pointer: a look
// that costs a load, for the driver link's every request. The block goes
// with the thread, and the pointer too.
[[gnu::tls_model("initial-exec")]] thread_local ThreadTexts* threadTexts = nullptr;

ThreadTexts* ExistingTexts() { return threadTexts; }

[[gnu::format(printf, 2, 0)]] void Put(char (&text)[kCauseBytes], const char* format, std::va_list arguments) {
    std::vsnprintf(text, sizeof text, format, arguments);
}

ThreadTexts* Texts() {
    if (threadTexts == nullptr) threadTexts = static_cast<ThreadTexts*>(ThreadBlock(sizeof(ThreadTexts)));
    return threadTexts;
}

const char* LevelName(Level level) {
    switch (level) {
        case Level::Failures: return "failure";
        case Level::Calls: return "call";
        case Level::Accesses: return "access";
        case Level::Off: break;
    }
    return "";
}

int Clamped(std::int32_t level) {
    return std::clamp<std::int32_t>(level, GALVOR_DEBUG_OFF, GALVOR_DEBUG_ACCESSES);
}

void Deliver(Level level, const char* line, std::size_t length) {
    GalvorDebugSink sink;
    void* context;
    {
        std::lock_guard lock(sinkLock);
        sink = programSink;
        context = programContext;
    }
    if (sink != nullptr) {
        sink(context, static_cast<std::int32_t>(level), line);
    } else {
        WriteDebugOutput(line, length);
    }
}

}  // namespace

void ReadEnvironment() {
    loadTime.store(Clock::now().time_since_epoch().count());
    char value[256];
    if (EnvironmentValue("GALVOR_DEBUG_FILE", value, sizeof value) && value[0] != '\0' && !OpenDebugFile(value)) {
        currentLevel.store(GALVOR_DEBUG_FAILURES);
        Write(Level::Failures, "cannot open GALVOR_DEBUG_FILE %s: the log goes to standard error", value);
    }
    if (EnvironmentValue("GALVOR_DEBUG", value, sizeof value)) currentLevel.store(Clamped(std::atoi(value)));
}

void SetBoard(std::uint32_t board) { threadBoard = board; }

std::uint32_t CurrentBoard() { return threadBoard; }

void Write(Level level, const char* format, ...) {
    char line[kLineBytes];
    const double seconds =
        std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(loadTime.load())).count();
    char board[16] = "-";
    if (threadBoard != 0) std::snprintf(board, sizeof board, "%u", threadBoard);
    const int prefix = std::snprintf(line, sizeof line, "[%12.6f] thread %u board %s %s: ", seconds,
                                     CurrentThreadId(), board, LevelName(level));
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + prefix, sizeof line - static_cast<std::size_t>(prefix) - 1, format, arguments);
    va_end(arguments);
    // A cut line still ends with its newline.
    std::size_t length = std::char_traits<char>::length(line);
    line[length++] = '\n';
    line[length] = '\0';
    Deliver(level, line, length);
}

void ClearCause() {
    if (ThreadTexts* texts = ExistingTexts()) texts->cause[0] = '\0';
}

void NoteCause(const char* format, ...) {
    ThreadTexts* texts = Texts();
    if (texts == nullptr || texts->cause[0] != '\0') return;
    std::va_list arguments;
    va_start(arguments, format);
    Put(texts->cause, format, arguments);
    va_end(arguments);
}

const char* Cause() {
    const ThreadTexts* texts = ExistingTexts();
    return texts != nullptr ? texts->cause : "";
}

void ClearDeviceReason() {
    if (ThreadTexts* texts = ExistingTexts()) texts->deviceReason[0] = '\0';
}

void SetDeviceReason(const char* format, ...) {
    ThreadTexts* texts = Texts();
    if (texts == nullptr) return;
    std::va_list arguments;
    va_start(arguments, format);
    Put(texts->deviceReason, format, arguments);
    va_end(arguments);
}

const char* DeviceReason() {
    const ThreadTexts* texts = ExistingTexts();
    return texts != nullptr ? texts->deviceReason : "";
}

void ExportFailed(const char* call, std::int32_t result) {
    const char* name = GalvorResultName(result);
    const char* cause = Cause();
    char failure[kLineBytes];
    std::snprintf(failure, sizeof failure, cause[0] != '\0' ? "%s = %d %s: %s" : "%s = %d %s", call, result,
                  name != nullptr ? name : "(no result code)", cause);
    if (ThreadTexts* texts = Texts()) std::snprintf(texts->lastFailure, sizeof texts->lastFailure, "%s", failure);
    if (On(Level::Failures)) Write(Level::Failures, "%s", failure);
}

const char* LastFailure() {
    const ThreadTexts* texts = ExistingTexts();
    return texts != nullptr ? texts->lastFailure : "";
}

void SetDebug(std::int32_t level, GalvorDebugSink sink, void* context) {
    {
        std::lock_guard lock(sinkLock);
        programSink = sink;
        programContext = context;
    }
    currentLevel.store(Clamped(level));
}

}  // namespace galvor::platform::log

extern "C" GALVOR_API const char* GalvorLastFailure(void) { return galvor::platform::log::LastFailure(); }
