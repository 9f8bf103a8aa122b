// A thread that waits in the driver for one interrupt record's interrupt and
// calls a function after each one, until the interrupt is disabled. Its stop
// comes in steps, so that whoever stops it can wait for the end without
// holding anything the function may need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "driver/driver_link.h"
#include "platform/platform.h"

namespace galvor::bridge {

using WaiterFunction = void (*)(void* argument);

struct InterruptWaiter {
    // Where the wait thread is: a stop tells a thread blocked in the driver
    // from one running the function by it.
    enum class Phase : std::uint8_t { InDriverWait, RunningFunction, Ended };

    platform::Thread* thread;
    driver::DriverLink link;
    WaiterFunction function;
    void* argument;
    InterruptRecord* record;
    std::atomic<Phase> phase;
    // Set when a stop begins: from then on the function is not called again.
    std::atomic<bool> stopping;
};

// Enables the interrupt in the driver and starts the wait thread. On false
// the place holds none, and an interrupt the driver had enabled is disabled
// again.
bool Start(InterruptWaiter*& place, const driver::DriverLink& link, InterruptRecord* record,
           WaiterFunction function, void* argument);

// The stop's first step, which waits for nothing: the function is not called
// again, and the driver is asked to disable the interrupt, which ends the
// pending wait. Asked again, it asks the driver again.
void RequestStop(InterruptWaiter& waiter);

enum class WaitEnd {
    Ended,            // the thread has ended
    OwnThread,        // called on the waiter's own thread, which cannot wait for itself
    FunctionRunning,  // called from another waiter's function while this one's runs: not waited for
    TimedOut,         // the thread stayed outside the function, in the driver, past the limit
};

// Waits, after RequestStop, for the thread's end. A function that runs is
// waited for without a limit, except from another waiter's function (one
// callback never waits for another); the time the thread spends elsewhere,
// blocked in a driver that does not end the wait, counts against the limit.
WaitEnd WaitForEnd(InterruptWaiter& waiter, std::chrono::milliseconds limit);

// Whether the thread has ended; waits for nothing.
bool Ended(const InterruptWaiter& waiter);

// Releases a waiter whose thread has ended, and clears the place.
void Release(InterruptWaiter*& place);

}  // namespace galvor::bridge
