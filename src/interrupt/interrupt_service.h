// The interrupt service: each board's trampoline, which runs the
// application's callback on the board's wait thread, and each board's re-arm
// thread, which re-enables the bridge's interrupt when the callback's thread
// could not.
#pragma once

#include <cstdint>

#include "bridge/bridge_device.h"
#include "galvor.h"
#include "platform/platform.h"

namespace galvor::interrupt {

enum RearmState : std::uint16_t {
    RearmIdle = 0,     // no re-arm thread runs for the board
    RearmArmed = 1,    // it runs, and no delivered interrupt awaits re-enabling
    RearmPending = 2,  // a delivered interrupt's re-enabling is still to be done
};

enum InterruptMode : std::uint8_t {
    InterruptModeHigh = GALVOR_InterruptModeHigh,
    InterruptModeLow = GALVOR_InterruptModeLow,
};

// How the bridge's interrupt is enabled again after a callback.
enum class RearmPath {
    // The callback's own thread re-enables it as soon as the board's input
    // is inactive; only an input still active is handed to the re-arm
    // thread, which sleeps until then and reads the register with a
    // back-off.
    Sleeping,
    // The re-arm thread never blocks: it yields on every pass, watches the
    // pending flag and re-enables the interrupt itself.
    Spinning,
};

// The path is chosen once, when a process attaches the library:
// GALVOR_REARM=spin in the environment keeps the spinning thread.
void ChooseRearmPath();
// Switches the path; only while no board's interrupt is enabled.
void SetRearmPath(RearmPath path);

// The register value that enables the interrupt in a mode; 0 for no mode.
std::uint8_t EnablingValue(std::uint8_t mode);

// The handler that runs board (index + 1)'s callback and then has the
// bridge's interrupt re-enabled.
bridge::InterruptHandler BoardInterruptTrampoline(std::uint32_t index);

// What the board's trampoline and re-arm thread need, made before its
// interrupt is enabled in the driver (the first callback can come at once)
// and released once both threads have ended. False when it cannot be made.
bool PrepareService(std::uint32_t index, bridge::BridgeDevice& device);
void ReleaseService(std::uint32_t index);

// Starts board (index + 1)'s re-arm thread. False when it cannot be created.
bool StartRearmThread(std::uint32_t index);
// The library's own knowledge of the thread's life, whatever rearmState says.
bool RearmThreadAlive(std::uint32_t index);

// Asks the board's re-arm path to end and to make no enabling write from
// now on: once this returns, no thread writes the enabling value any more.
void RequestStop(std::uint32_t index);
// Clears a stop request, for a new enable.
void ClearStop(std::uint32_t index);

// True on the thread that is running board (index + 1)'s callback.
bool InOwnCallback(std::uint32_t index);

// Writes one byte to the interrupt control register in one of the bridge's
// two register windows; nothing without a device.
void WriteControlByte(bridge::BridgeDevice* device, std::uint32_t space, std::uint8_t value);

// The exports' handshakes with a board's re-arm thread (its start, its end)
// poll this far apart and give up after more than kMaxPolls tries: about
// ten seconds, as long as the wait thread's own stop limit.
inline constexpr std::uint32_t kPollMs = 10;
inline constexpr std::uint32_t kMaxPolls = 1000;

// Polls until `done` holds; false after more than kMaxPolls tries.
template <typename Condition>
bool PollUntil(Condition done) {
    if (done()) return true;
    for (std::uint32_t tries = 1;; ++tries) {
        platform::SleepMilliseconds(kPollMs);
        if (tries > kMaxPolls) return false;
        if (done()) return true;
    }
}

}  // namespace galvor::interrupt
