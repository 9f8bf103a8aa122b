#include "bridge/interrupt_waiter.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/debug_log.h"

namespace galvor::bridge {
namespace {

namespace log = platform::log;

// How often the wait for ends looks again where the threads are, to count
// the time spent outside the function; each wait returns as soon as the
// thread it waits for ends, so a stop takes no longer than its threads.
constexpr std::uint32_t kEndPollMs = 10;
// A driver that answers a wait without an interrupt is asked again after a
// pause that grows to this, so that it drives no busy loop.
constexpr std::uint32_t kLongestQuietPauseMs = 100;

// The waiter whose thread this is, if any.
thread_local const InterruptWaiter* currentWaiter = nullptr;

void InterruptWaitThread(void* raw) {
    auto* waiter = static_cast<InterruptWaiter*>(raw);
    currentWaiter = waiter;
    log::SetBoard(waiter->logBoard);
    InterruptRecord& record = *waiter->record;
    std::uint32_t quietPauseMs = 0;
    for (;;) {
        waiter->phase.store(InterruptWaiter::Phase::InDriverWait);
        if (waiter->stopping.load()) break;
        const std::uint32_t countBefore = record.interruptCount;
        log::ClearCause();
        const bool served = driver::Request(waiter->link, driver::DriverRequest::InterruptWait, record);
        if (log::On(log::Level::Accesses)) {
            log::Write(log::Level::Accesses, "interrupt wait returned: count %u, lost %u, stopped %u",
                       record.interruptCount, record.lostCount, record.stopped);
        }
        if (record.stopped != 0) break;
        // A wait that failed without the stopped flag is no interrupt: ending
        // here keeps a broken driver from driving the function in a loop.
        if (!served) {
            if (log::On(log::Level::Failures)) {
                log::Write(log::Level::Failures, "%s; the interrupt's wait thread ends: no callback comes until the "
                           "interrupt is disabled and enabled again", log::Cause());
            }
            break;
        }
        if (record.interruptCount == countBefore) {
            // Answered, but the driver counted no interrupt: no call.
            quietPauseMs = std::clamp(2 * quietPauseMs, 1u, kLongestQuietPauseMs);
            platform::SleepMilliseconds(quietPauseMs);
            continue;
        }
        quietPauseMs = 0;
        // The phase is set before the stopping flag is looked at, and
        // RequestStop sets the flag before the wait for the end looks at the
        // phase: a wait that saw no function running is never followed by a
        // call.
        waiter->phase.store(InterruptWaiter::Phase::RunningFunction);
        if (waiter->stopping.load()) break;
        waiter->function(waiter->argument);
    }
    waiter->phase.store(InterruptWaiter::Phase::Ended);
}

// A refused disable leaves the driver's wait pending: the stop then waits
// for it within its limit.
void DisableInDriver(const driver::DriverLink& link, InterruptRecord& record) {
    if (driver::Request(link, driver::DriverRequest::InterruptDisable, record)) return;
    if (log::On(log::Level::Failures)) {
        const char* reason = log::DeviceReason();
        log::Write(log::Level::Failures, "the InterruptDisable request failed%s%s", reason[0] != '\0' ? ": " : "",
                   reason);
    }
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
    if (record->enableOk == 0) {
        log::NoteCause("the InterruptEnable request did not enable the interrupt");
        return false;
    }
    auto* waiter = new (std::nothrow)
        InterruptWaiter{nullptr, link, function, argument, record, {}, {}, log::CurrentBoard()};
    if (waiter != nullptr) {
        waiter->thread = platform::StartThread(InterruptWaitThread, waiter, platform::StackSize::Small);
    }
    if (waiter == nullptr || waiter->thread == nullptr) {
        log::NoteCause("the interrupt's wait thread cannot be started");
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

void WaitForEnds(std::span<WaiterEnd> waits, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const bool fromAFunction = currentWaiter != nullptr;
    struct Progress {
        bool decided = false;
        bool counting = false;        // outside the function at the last look
        Clock::duration counted{};  // time spent outside the function
    };
    std::vector<Progress> progress(waits.size());
    Clock::time_point lastLook = Clock::now();
    for (;;) {
        // The time since the last look counts, in full, for the waiters that
        // were outside their function then: the looks themselves take time
        // on a loaded machine.
        const Clock::time_point now = Clock::now();
        for (Progress& state : progress) {
            if (!state.decided && state.counting) state.counted += now - lastLook;
        }
        lastLook = now;
        // A thread still to end, waited on until the next look: the wait
        // returns as soon as it ends.
        platform::Thread* unfinished = nullptr;
        for (std::size_t i = 0; i < waits.size(); ++i) {
            WaiterEnd& wait = waits[i];
            Progress& state = progress[i];
            if (state.decided) continue;
            state.decided = true;
            const bool running = wait.waiter->phase.load() == InterruptWaiter::Phase::RunningFunction;
            platform::Thread* const open = !Ended(*wait.waiter) ? wait.waiter->thread
                                           : wait.companion != nullptr && !platform::WaitForThread(wait.companion, 0)
                                               ? wait.companion
                                               : nullptr;
            if (currentWaiter == wait.waiter) {
                wait.end = WaitEnd::OwnThread;
            } else if (open == nullptr) {
                wait.end = WaitEnd::Ended;
            } else if (running && fromAFunction) {
                wait.end = WaitEnd::FunctionRunning;
            } else if (!running && state.counted >= limit) {
                wait.end = WaitEnd::TimedOut;
            } else {
                state.decided = false;
                state.counting = !running;
                if (unfinished == nullptr) unfinished = open;
            }
        }
        if (unfinished == nullptr) return;
        platform::WaitForThread(unfinished, kEndPollMs);
    }
}

bool Ended(const InterruptWaiter& waiter) { return platform::WaitForThread(waiter.thread, 0); }

void Release(InterruptWaiter*& place) {
    platform::ReleaseThread(place->thread);
    delete place;
    place = nullptr;
}

}  // namespace galvor::bridge
