#include "bridge/interrupt_waiter.h"

#include <algorithm>
#include <new>

namespace galvor::bridge {
namespace {

constexpr std::uint32_t kStopPollMs = 10;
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
    while (!waiter->stopping.load()) {
        waiter->phase.store(InterruptWaiter::Phase::InDriverWait);
        const std::uint32_t countBefore = record.interruptCount;
        const bool served = driver::Request(waiter->link, driver::DriverRequest::InterruptWait, record);
        // A wait that failed without the stopped flag is no interrupt: ending
        // here keeps a broken driver from driving the function in a loop.
        if (record.stopped != 0 || !served || waiter->stopping.load()) break;
        if (record.interruptCount == countBefore) {
            // Answered, but the driver counted no interrupt: no call.
            quietPauseMs = std::clamp(2 * quietPauseMs, 1u, kLongestQuietPauseMs);
            platform::SleepMilliseconds(quietPauseMs);
            continue;
        }
        quietPauseMs = 0;
        waiter->phase.store(InterruptWaiter::Phase::RunningFunction);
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

bool Stop(InterruptWaiter*& place) {
    InterruptWaiter* waiter = place;
    if (waiter == nullptr) return true;
    if (currentWaiter == waiter) return false;
    waiter->stopping.store(true);
    DisableInDriver(waiter->link, *waiter->record);
    // A wait thread waiting without a limit for another one could wait for
    // ever: two callbacks stopping each other's boards.
    const bool bounded = currentWaiter != nullptr;
    std::uint32_t waitedMs = 0;
    while (!platform::JoinThreadFor(waiter->thread, kStopPollMs)) {
        if (!bounded && waiter->phase.load() == InterruptWaiter::Phase::RunningFunction) continue;
        waitedMs += kStopPollMs;
        if (waitedMs >= kStopWaitLimitMs) return false;
    }
    delete waiter;
    place = nullptr;
    return true;
}

}  // namespace galvor::bridge
