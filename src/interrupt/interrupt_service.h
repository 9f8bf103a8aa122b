// The interrupt service: each board's trampoline, which runs the
// application's callback on the board's wait thread, and each board's re-arm
// thread, which re-enables the bridge's interrupt after every callback.
#pragma once

#include <cstdint>

#include "bridge/bridge_device.h"
#include "galvor.h"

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

// Bits of the bridge's interrupt control register.
inline constexpr std::uint32_t kLocalInterruptEnable = 0x01;
inline constexpr std::uint32_t kLocalInterruptActiveHigh = 0x02;
inline constexpr std::uint32_t kLocalInterruptActive = 0x04;
inline constexpr std::uint32_t kPciInterruptEnable = 0x40;

// The register value that enables the interrupt in a mode; 0 for no mode.
std::uint8_t EnablingValue(std::uint8_t mode);

// The handler that runs board (index + 1)'s callback and then raises its
// pending flag.
bridge::InterruptHandler BoardInterruptTrampoline(std::uint32_t index);

// Starts board (index + 1)'s re-arm thread. False when it cannot be created.
bool StartRearmThread(std::uint32_t index);
// The library's own knowledge of the thread's life, whatever rearmState says.
bool RearmThreadAlive(std::uint32_t index);

// True on the thread that is running board (index + 1)'s callback.
bool InOwnCallback(std::uint32_t index);

}  // namespace galvor::interrupt
