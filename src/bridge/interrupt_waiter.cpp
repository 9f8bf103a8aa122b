#include "bridge/interrupt_waiter.h"

#include <algorithm>
#include <new>

namespace galvor::bridge {
namespace {

// How often a stop looks whether the thread still runs the function.
constexpr std::uint32_t kEndPollMs = 10;
// A driver that answers a wait without an interrupt is asked again after a
// pause that grows to this, so that it drives no busy loop.
constexpr std::uint32_t kLongestQuietPauseMs = 100;

// The waiter whose thread this is, if any.
thread_local const InterruptWaiter* currentWaiter = nullptr;

void InterruptWaitThread(void* raw) {
    auto* waiter = static_cast<InterruptWaiter*>(raw);
    currentWaiter = waiter;
    InterruptRecord& record = *waiter->record;
    std::uint32_t quietPauseMs = 0;
    for (;;) {
        waiter->phase.store(InterruptWaiter::Phase::InDriverWait);
        if (waiter->stopping.load()) break;
        const std::uint32_t countBefore = record.interruptCount;
        const bool served = driver::Request(waiter->link, driver::DriverRequest::InterruptWait, record);
        // A wait that failed without the stopped flag is no interrupt: ending
        // here keeps a broken driver from driving the function in a loop.
        if (record.stopped != 0 || !served) break;
        if (record.interruptCount == countBefore) {
            // Answered, but the driver counted no interrupt: no call.
            quietPauseMs = std::clamp(2 * quietPauseMs, 1u, kLongestQuietPauseMs);
            platform::SleepMilliseconds(quietPauseMs);
            continue;
        }
        quietPauseMs = 0;
        // The phase is set before the stop is looked at, and a stop sets its
        // flag before it looks at the phase: a stop that saw no function
        // running is never followed by a call.
        waiter->phase.store(InterruptWaiter::Phase::RunningFunction);
        if (waiter->stopping.load()) break;
        waiter->function(waiter->argument);
    }
    waiter->phase.store(InterruptWaiter::Phase::Ended);
}

void DisableInDriver(const driver::DriverLink& link, InterruptRecord& record) {
    driver::Request(link, driver::DriverRequest::InterruptDisable, record);
}

}  // namespace

bool Start(InterruptWaiter*& place, const driver::DriverLink& link, InterruptRecord* record,
           WaiterFunction function, void* argument) {
    place = nullptr;
    // The driver's answers of an earlier enable must not pass for this one's.
    record->enableOk = 0;
    record->interruptCount = 0;
    record->lostCount = 0;
    record->stopped = 0;
    driver::Request(link, driver::DriverRequest::InterruptEnable, *record);
    if (record->enableOk == 0) return false;
    auto* waiter = new (std::nothrow) InterruptWaiter{nullptr, link, function, argument, record, {}, {}};
    if (waiter != nullptr) {
        waiter->thread = platform::StartThread(InterruptWaitThread, waiter, platform::StackSize::Small);
    }
    if (waiter == nullptr || waiter->thread == nullptr) {
        delete waiter;
        DisableInDriver(link, *record);
        return false;
    }
    place = waiter;
    return true;
}

void RequestStop(InterruptWaiter& waiter) {
    waiter.stopping.store(true);
    DisableInDriver(waiter.link, *waiter.record);
}

WaitEnd WaitForEnd(InterruptWaiter& waiter, std::chrono::milliseconds limit) {
    if (currentWaiter == &waiter) return WaitEnd::OwnThread;
    const bool fromAnotherFunction = currentWaiter != nullptr;
    using Clock = std::chrono::steady_clock;
    Clock::duration waited{};
    for (;;) {
        const bool running = waiter.phase.load() == InterruptWaiter::Phase::RunningFunction;
        if (running && fromAnotherFunction) return WaitEnd::FunctionRunning;
        if (!running && waited >= limit) return WaitEnd::TimedOut;
        const Clock::time_point before = Clock::now();
        if (platform::WaitForThread(waiter.thread, kEndPollMs)) return WaitEnd::Ended;
        if (!running) waited += Clock::now() - before;
    }
}

bool Ended(const InterruptWaiter& waiter) { return platform::WaitForThread(waiter.thread, 0); }

void Release(InterruptWaiter*& place) {
    platform::ReleaseThread(place->thread);
    delete place;
    place = nullptr;
}

}  // namespace galvor::bridge
