// Operating-system services the library uses. Only src/platform includes
// operating-system headers; everything above reaches the system through here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace galvor::platform {

// The kernel driver's device.
using DeviceHandle = std::intptr_t;
inline constexpr DeviceHandle kInvalidDeviceHandle = -1;

DeviceHandle OpenDriverDevice();
// Sends one request; the driver writes its results into the record. Gives the
// system's success flag.
bool ControlDriverDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size);
void CloseDriverDevice(DeviceHandle handle);

// Threads. A thread's body runs once; the thread ends when it returns.
struct Thread;
using ThreadBody = void (*)(void* argument);
enum class StackSize {
    Default,
    // The wait thread's, which runs the application's callbacks: on POSIX
    // 64 KiB, room enough for a callback and a small part of the default
    // reservation (8 MiB) for each enabled board; on Windows the default
    // reservation, of which only the first page is committed at the start.
    Small,
};
// Starts a thread at once. Gives nullptr when it cannot be created. The
// starter holds the thread until ReleaseThread.
Thread* StartThread(ThreadBody body, void* argument, StackSize stack);
// Waits up to the given time for the thread's body to have returned; true
// once it has. Any number of threads may wait for one thread at once, while
// its starter holds it.
bool WaitForThread(Thread* thread, std::uint32_t milliseconds);
// The starter's last use of the thread: the thread runs on and releases
// itself when it ends.
void ReleaseThread(Thread* thread);
// The library's threads right now: each counts from StartThread until its
// body has returned and it has let go of its record, so 0 means that no
// library thread runs or touches anything, whatever the system still has
// to do to end them and whatever other threads the process has.
int RunningThreads();

void SleepMilliseconds(std::uint32_t milliseconds);
// Gives up the rest of the time slice (a zero-length sleep).
void YieldTimeSlice();

// A wake-up for one waiting thread. A set that finds nobody waiting is kept
// for the next wait, so a wake-up is never lost between a test and a wait.
struct WakeEvent;
// Gives nullptr when the system cannot make one.
WakeEvent* NewWakeEvent();
void DeleteWakeEvent(WakeEvent* event);
void SetWakeEvent(WakeEvent* event);
// Waits until the event is set, or at most the given time (rounded up to
// what the system can time); true when it was set. kWaitForever waits
// without a limit.
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
bool WaitWakeEvent(WakeEvent* event, std::uint32_t microseconds);

// True when the process's environment holds the variable with exactly this
// value.
bool EnvironmentHolds(const char* name, const char* value);
// Copies the variable's value (cut to the room), false when it is unset.
bool EnvironmentValue(const char* name, char* value, std::size_t room);

// The debug log's own output: standard error, or the file OpenDebugFile
// opened for appending (false when it cannot). Each call writes the whole
// text with one write, so that lines of several threads never mix; on
// Windows the text, which ends with a NUL, goes to OutputDebugString too.
bool OpenDebugFile(const char* path);
void WriteDebugOutput(const char* text, std::size_t length);
// The calling thread's block of memory for the debug log's texts: made
// zeroed at the first call with `bytes`, the same block afterwards (every
// call asks the same size), freed by the system when the thread ends, with
// no code of the library run then, so that the library may be unloaded
// before the thread ends. nullptr when it cannot be made.
void* ThreadBlock(std::size_t bytes);
// The system's id of the calling thread, as debuggers show it.
std::uint32_t CurrentThreadId();

}  // namespace galvor::platform
