// A thread that waits in the driver for one interrupt record's interrupt and
// calls a function after each one, until the interrupt is disabled.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/driver_link.h"
#include "platform/platform.h"

namespace galvor::bridge {

using WaiterFunction = void (*)(void* argument);

struct InterruptWaiter {
    // Where the wait thread is; Stop reads it to tell a thread blocked in the
    // driver from one running the function.
    enum class Phase : std::uint8_t { InDriverWait, RunningFunction, Ended };

    platform::Thread* thread;
    driver::DriverLink link;
    WaiterFunction function;
    void* argument;
    InterruptRecord* record;
    std::atomic<Phase> phase;
    // Set when a stop begins: a wait that returns from then on ends the
    // thread without a call, whatever the driver answered.
    std::atomic<bool> stopping;
};

// Enables the interrupt in the driver and starts the wait thread. On false
// the place holds none, and an interrupt the driver had enabled is disabled
// again.
bool Start(InterruptWaiter*& place, const driver::DriverLink& link, InterruptRecord* record,
           WaiterFunction function, void* argument);

// Disables the interrupt in the driver and waits until the wait thread has
// ended, then releases the waiter, clears the place and gives true. A thread
// running the function is waited for without a limit, except from a wait
// thread (a callback stopping another board), which waits at most
// kStopWaitLimitMs. A thread still blocked in the driver kStopWaitLimitMs
// after the disable (a driver that does not end the wait) is not waited for
// longer either. Then false is given and the waiter is kept in the place,
// never freed while its thread may use it: a later Stop tries again. Called
// on the wait thread itself, Stop cannot wait for it and gives false at once.
// Ten seconds is far beyond what a working driver or callback takes, and
// short enough that an application sees a stuck stop reported rather than
// hanging with it.
inline constexpr std::uint32_t kStopWaitLimitMs = 10000;
bool Stop(InterruptWaiter*& place);

}  // namespace galvor::bridge
