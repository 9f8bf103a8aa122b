#include "interrupt/board_interrupt.h"

#include <algorithm>
#include <chrono>

#include "board/library.h"
#include "bridge/interrupt_control.h"
#include "bridge/space_access.h"
#include "galvor_bridge.h"
#include "interrupt/interrupt_session.h"
#include "platform/debug_log.h"

namespace galvor::interrupt {
namespace {

namespace log = platform::log;

// A thread start takes some tens of microseconds: the enable looks this
// long, yielding, before it blocks, so that it does not pay for being
// woken (spin-then-block).
constexpr auto kStartSpin = std::chrono::microseconds(100);

// Waits for the re-arm thread's first state, woken by the thread's start
// event as soon as it has one; the limit is measured in time.
bool RearmThreadStarted(const Session& session) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point spinEnd = Clock::now() + kStartSpin;
    while (session.rearmState.load() == RearmIdle && Clock::now() < spinEnd) platform::YieldTimeSlice();
    const Clock::time_point deadline = Clock::now() + board::StopLimit();
    while (session.rearmState.load() == RearmIdle) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        platform::WaitWakeEvent(session.started,
                                static_cast<std::uint32_t>(std::min<long long>(left, platform::kWaitForever - 1)));
    }
    return true;
}

StopEnd StopEndOf(bridge::WaitEnd end) {
    switch (end) {
        case bridge::WaitEnd::Ended: return StopEnd::Ended;
        case bridge::WaitEnd::OwnThread: return StopEnd::OwnCallback;
        case bridge::WaitEnd::FunctionRunning: return StopEnd::CallbackRunning;
        case bridge::WaitEnd::TimedOut: break;
    }
    return StopEnd::TimedOut;
}

}  // namespace

RearmPath RearmPathOfEnvironment() {
    return platform::EnvironmentHolds("GALVOR_REARM", "spin") ? RearmPath::Spinning : RearmPath::Sleeping;
}

std::uint8_t EnablingValue(std::uint8_t mode) {
    switch (mode) {
        case InterruptModeHigh: return GALVOR_BRIDGE_LOCAL1_PASSED | GALVOR_BRIDGE_LOCAL1_ACTIVE_HIGH;
        case InterruptModeLow: return GALVOR_BRIDGE_LOCAL1_PASSED;
        default: return 0;
    }
}

bool StartInterrupt(board::Board& board, std::unique_lock<std::mutex>& lock) {
    bridge::BridgeDevice* device = board::LiveDevice(board);
    auto session = std::make_shared<Session>(board, *device, board::library.rearmPath.load());
    session->wake = platform::NewWakeEvent();
    session->started = platform::NewWakeEvent();
    if (session->wake == nullptr || session->started == nullptr) {
        log::NoteCause("the system cannot make a wake event for the re-arm thread");
        return false;
    }
    // A bridge that passes the interrupt already (enabled beforehand) can
    // bring it as soon as the driver enables it; the enabling write below
    // could then come after the driver masked it at interrupt time and,
    // with the input still active, bring the same interrupt twice. Such a
    // bridge is left as it is: the first callback's re-arm enables it again.
    // A bridge that passes it with the other polarity gets the write.
    const std::uint8_t enabling = EnablingValue(board.interrupt.mode.load());
    std::uint32_t control = 0;
    const bool passedAlready =
        bridge::ReadSpace(*device, bridge::BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL, control) &&
        (control & (GALVOR_BRIDGE_LOCAL1_PASSED | GALVOR_BRIDGE_LOCAL1_ACTIVE_HIGH)) == enabling;
    // The wait thread can bring the first callback at once: the session is
    // whole before it starts.
    if (!bridge::IntEnable(*device, session->waiter, DeliverInterrupt, session.get())) return false;
    board.interrupt.session = session;
    session->rearmThread = platform::StartThread(RearmThread, session.get(), platform::StackSize::Default);
    if (session->rearmThread == nullptr || !RearmThreadStarted(*session)) {
        log::NoteCause(session->rearmThread == nullptr ? "the re-arm thread cannot be started"
                                                       : "the re-arm thread did not start within the stop limit");
        StopInterrupt(board, lock);
        return false;
    }
    if (!passedAlready) bridge::WriteInterruptControl(*device, bridge::ControlWrite::Enable, enabling);
    return true;
}

std::shared_ptr<Session> RequestStop(board::Board& board) {
    std::shared_ptr<Session> session = board.interrupt.session;
    if (!session) return nullptr;
    // No enabling write comes after the disabling one.
    Silence(*session);
    session->stopRequest.store(true);
    platform::SetWakeEvent(session->wake);
    bridge::WriteInterruptControl(session->device, bridge::ControlWrite::Disable, 0);
    bridge::RequestStop(*session->waiter);
    return session;
}

std::vector<StopEnd> WaitForStops(std::span<const std::shared_ptr<Session>> sessions) {
    std::vector<bridge::WaiterEnd> waits;
    waits.reserve(sessions.size());
    for (const std::shared_ptr<Session>& session : sessions) {
        waits.push_back({session->waiter, session->rearmThread, bridge::WaitEnd::Ended});
    }
    bridge::WaitForEnds(waits, board::StopLimit());
    std::vector<StopEnd> ends;
    ends.reserve(waits.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
        ends.push_back(StopEndOf(waits[i].end));
        const std::uint32_t number = board::NumberOf(sessions[i]->board);
        if (ends.back() == StopEnd::TimedOut) {
            log::NoteCause("the interrupt's wait thread of board %u did not end within the stop limit of %lld ms: "
                           "the driver did not end its InterruptWait request",
                           number, static_cast<long long>(board::StopLimit().count()));
        } else if (ends.back() == StopEnd::CallbackRunning) {
            log::NoteCause("a callback of board %u still runs, and another board's callback cannot wait for it",
                           number);
        }
    }
    return ends;
}

bool Ended(Session& session) {
    return bridge::Ended(*session.waiter) &&
           (session.rearmThread == nullptr || platform::WaitForThread(session.rearmThread, 0));
}

void FinishStop(board::Board& board, const std::shared_ptr<Session>& session) {
    if (board.interrupt.session != session) return;
    // Once more: the bridge stays disabled, whatever a callback or the
    // application wrote to it while the threads ended.
    bridge::WriteInterruptControl(session->device, bridge::ControlWrite::Disable, 0);
    board.interrupt.session.reset();
}

StopEnd StopInterrupt(board::Board& board, std::unique_lock<std::mutex>& lock) {
    if (InOwnCallback(board)) return StopEnd::OwnCallback;
    const std::shared_ptr<Session> session = RequestStop(board);
    if (!session) return StopEnd::Ended;
    lock.unlock();
    const StopEnd end = WaitForStops({&session, 1}).front();
    lock.lock();
    if (end == StopEnd::Ended) FinishStop(board, session);
    return end;
}

void ForgetInstall(board::Board& board) {
    if (const std::shared_ptr<Session>& session = board.interrupt.session) Silence(*session);
    bridge::BridgeDevice* device = board::LiveDevice(board);
    if (board.interrupt.installed && device != nullptr) {
        bridge::WriteInterruptControl(*device, bridge::ControlWrite::RemoveMask, 0);
    }
    board.interrupt.installed = false;
}

void ResetRegistration(board::Board& board) {
    board.interrupt.callback.store(nullptr);
    board.interrupt.mode.store(0);
    board.interrupt.installed = false;
}

}  // namespace galvor::interrupt
