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
    Small,  // as small as the system allows for a thread that runs callbacks
};
// Starts a thread at once. Gives nullptr when it cannot be created.
Thread* StartThread(ThreadBody body, void* argument, StackSize stack);
// Waits, without a limit, until the thread has ended, then releases it.
void JoinThread(Thread* thread);
// Waits up to the given time for the thread's end. On true the thread has
// ended and is released; on false it still runs and stays owned by the caller.
bool JoinThreadFor(Thread* thread, std::uint32_t milliseconds);
// Lets the thread end without anyone joining it: it releases itself.
void DetachThread(Thread* thread);
// True when called on the given thread.
bool IsCurrentThread(const Thread* thread);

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

}  // namespace galvor::platform
