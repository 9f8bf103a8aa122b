// The library's debug log (include/galvor_debug.h), designed as libusb's
// LIBUSB_DEBUG: one level, read from the environment at load or set by the
// program; each place that may write a line first makes one relaxed load
// and compare (On), and formats only when the level asks for the line.
//
// Beside it, each thread keeps the cause of the failure its current export
// meets, set by the layer that meets it (the device, the driver link, the
// bridge), and the reason of its last failed export, which the exports
// layer composes from the call and the cause.
#pragma once

#include <atomic>
#include <cstdint>

#include "galvor_debug.h"

namespace galvor::platform::log {

enum class Level : int {
    Off = GALVOR_DEBUG_OFF,
    Failures = GALVOR_DEBUG_FAILURES,
    Calls = GALVOR_DEBUG_CALLS,
    Accesses = GALVOR_DEBUG_ACCESSES,
};

#pragma GCC visibility push(hidden)
extern std::atomic<int> currentLevel;
#pragma GCC visibility pop

inline bool On(Level level) { return currentLevel.load(std::memory_order_relaxed) >= static_cast<int>(level); }

// Reads GALVOR_DEBUG and GALVOR_DEBUG_FILE; once, at process attach.
void ReadEnvironment();

// The board the calling thread's lines are about, 0 for none: set at the
// start of each export and by each board's own threads.
void SetBoard(std::uint32_t board);
std::uint32_t CurrentBoard();

// Writes one line at the level, whatever the current level: callers test
// On first.
[[gnu::format(printf, 2, 3)]] void Write(Level level, const char* format, ...);

// The cause of the failure the calling thread meets now. ClearCause starts
// an export afresh; NoteCause keeps the first cause noted since, the root
// one: what fails after it (a clean-up's request) does not hide it. Cause
// is empty while none was noted.
void ClearCause();
[[gnu::format(printf, 1, 2)]] void NoteCause(const char* format, ...);
const char* Cause();

// What the device said about the request the calling thread has under way
// (the Linux device's set-up problem, the system's error of a refused
// request); the driver link takes it into the cause when the request
// fails. Cleared by the driver link before each request.
void ClearDeviceReason();
[[gnu::format(printf, 1, 2)]] void SetDeviceReason(const char* format, ...);
const char* DeviceReason();

// An export's failure: keeps "<call> = <result> <name>: <cause>" as the
// thread's last failure and writes it at level 1.
void ExportFailed(const char* call, std::int32_t result);
const char* LastFailure();

// The program's sink, or nullptr for the environment's output
// (GalvorSetDebug, which also publishes the register windows anew).
void SetDebug(std::int32_t level, GalvorDebugSink sink, void* context);

}  // namespace galvor::platform::log
