// A thread that waits in the driver for one interrupt record's interrupt and
// calls a function after each one, until the interrupt is disabled. It is
// stopped in steps, so that whoever stops it can wait for its end without
// holding anything the function may need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "driver/driver_link.h"
#include "platform/platform.h"

namespace galvor::bridge {

using WaiterFunction = void (*)(void* argument);

struct InterruptWaiter {
    // Where the wait thread is: the wait for its end tells a thread blocked
    // in the driver from one running the function by it.
    enum class Phase : std::uint8_t { InDriverWait, RunningFunction, Ended };

    platform::Thread* thread;
    driver::DriverLink link;
    WaiterFunction function;
    void* argument;
    InterruptRecord* record;
    std::atomic<Phase> phase;
    // Set by RequestStop: from then on the function is not called again.
    std::atomic<bool> stopping;
    // The board the thread's log lines name: the enabling thread's.
    std::uint32_t logBoard;
};

// Enables the interrupt in the driver and starts the wait thread. On false
// the place holds none, and an interrupt the driver had enabled is disabled
// again. A wait the driver fails without its stopped flag ends the thread
// (a broken driver must not drive the function in a loop), which the log
// reports at level 1, as it does a disable the driver refuses.
bool Start(InterruptWaiter*& place, const driver::DriverLink& link, InterruptRecord* record,
           WaiterFunction function, void* argument);

// The first step of stopping the thread, which waits for nothing: the
// function is not called again, and the driver is asked to disable the
// interrupt, which ends the pending wait. Asked again, it asks the driver
// again.
void RequestStop(InterruptWaiter& waiter);

enum class WaitEnd {
    Ended,            // the thread has ended
    OwnThread,        // called on the waiter's own thread, which cannot wait for itself
    FunctionRunning,  // called from another waiter's function while this one's runs: not waited for
    TimedOut,         // the thread stayed outside the function, in the driver, past the limit
};

// One waiter that a wait for ends covers: its thread, and a thread of the
// caller's that ends once the stop was requested without ever running the
// function (the interrupt layer's re-arm thread), or none. WaitForEnds
// fills in the end.
struct WaiterEnd {
    InterruptWaiter* waiter;
    platform::Thread* companion;
    WaitEnd end;
};

// Waits, after RequestStop, until every waiter's thread and its companion
// have ended, or until the wait gives up on a waiter. A function that runs
// is waited for without a limit, except from another waiter's function (one
// callback never waits for another); the time a thread spends elsewhere,
// blocked in a driver that does not end the wait, counts against the limit.
// The waiters are waited for together, so the wait lasts about one limit
// however many of them time out.
void WaitForEnds(std::span<WaiterEnd> waits, std::chrono::milliseconds limit);

// Whether the thread has ended; waits for nothing.
bool Ended(const InterruptWaiter& waiter);

// Releases a waiter whose thread has ended, and clears the place.
void Release(InterruptWaiter*& place);

}  // namespace galvor::bridge
