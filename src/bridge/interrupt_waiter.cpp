#include "bridge/interrupt_waiter.h"

#include <new>

namespace galvor::bridge {
namespace {

constexpr std::uint32_t kStopPollMs = 10;

void InterruptWaitThread(void* raw) {
    auto* waiter = static_cast<InterruptWaiter*>(raw);
    for (;;) {
        waiter->phase.store(InterruptWaiter::Phase::InDriverWait);
        const bool served = driver::Request(waiter->link, driver::DriverRequest::InterruptWait, *waiter->record);
        // A wait that failed without the stopped flag is no interrupt: ending
        // here keeps a broken driver from driving the function in a loop.
        if (waiter->record->stopped != 0 || !served || waiter->abandoned.load()) break;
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

bool Stop(InterruptWaiter* waiter) {
    if (waiter == nullptr) return true;
    if (waiter->abandoned.load() || platform::IsCurrentThread(waiter->thread)) return false;
    DisableInDriver(waiter->link, *waiter->record);
    std::uint32_t blockedMs = 0;
    while (!platform::JoinThreadFor(waiter->thread, kStopPollMs)) {
        if (waiter->phase.load() != InterruptWaiter::Phase::InDriverWait) continue;
        blockedMs += kStopPollMs;
        if (blockedMs >= kStopDriverWaitLimitMs) {
            waiter->abandoned.store(true);
            platform::DetachThread(waiter->thread);
            return false;
        }
    }
    delete waiter;
    return true;
}

}  // namespace galvor::bridge
