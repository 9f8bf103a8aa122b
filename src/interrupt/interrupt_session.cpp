#include "interrupt/interrupt_session.h"

#include <algorithm>
#include <chrono>

#include "board/library.h"
#include "bridge/interrupt_control.h"
#include "bridge/space_access.h"
#include "galvor_bridge.h"
#include "platform/debug_log.h"

namespace galvor::interrupt {
namespace {

namespace log = platform::log;

// The spinning thread looks at its stop request once every this many
// passes, so that the check costs its hot loop next to nothing. It is the
// classic thread's count, kept with it so that the classic path behaves as
// applications know it.
constexpr std::uint32_t kPassesPerStopCheck = 101;

// An input still active after the callback is read again without pause for
// this long, so that an input that drops at once is re-armed at spin speed;
// then between sleeps (NextRearmSleepUs).
constexpr auto kSpinSpell = std::chrono::microseconds(5);
constexpr std::uint32_t kFirstSleepUs = 10;
constexpr std::uint32_t kLongestSleepUs = 1000;

// The board whose callback this thread is running.
thread_local const board::Board* callbackBoard = nullptr;

enum class RearmOutcome { Rearmed, InputActive, Withheld };

// Re-enables the board's interrupt if the bridge shows its input inactive.
// Nothing is enabled once the session is silenced, so that a disable or a
// remove-all holds.
RearmOutcome TryRearm(Session& session, std::uint8_t takenMode) {
    if (session.silenced.load()) return RearmOutcome::Withheld;
    const std::uint32_t control =
        bridge::ReadDword(session.device, bridge::BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL);
    if ((control & GALVOR_BRIDGE_LOCAL1_ACTIVE) != 0) return RearmOutcome::InputActive;
    const std::uint8_t enabling = EnablingValue(takenMode);
    // Announced before silenced is looked at; Silence does the reverse.
    session.actsInFlight.fetch_add(1);
    const bool write = enabling != 0 && !session.silenced.load();
    if (write) {
        session.rearmState.store(RearmArmed);
        bridge::WriteInterruptControl(session.device, bridge::ControlWrite::Rearm, enabling);
        if (log::On(log::Level::Accesses)) log::Write(log::Level::Accesses, "interrupt re-armed with 0x%x", enabling);
    }
    session.actsInFlight.fetch_sub(1);
    return write ? RearmOutcome::Rearmed : RearmOutcome::Withheld;
}

// The wait thread, right after the callback: it re-arms at once when it
// can, and hands an input that is still active to the re-arm thread.
void RearmAfterCallback(Session& session) {
    const std::uint8_t takenMode = session.board.interrupt.mode.load();
    if (TryRearm(session, takenMode) != RearmOutcome::InputActive) return;
    session.handedMode.store(takenMode);
    session.rearmState.store(RearmPending);
    session.pending.store(1);
    platform::SetWakeEvent(session.wake);
}

// Reads the register until the input drops or the session is silenced:
// without pause at first, then between growing sleeps that a stop request
// cuts short.
void RearmWithBackoff(Session& session, std::uint8_t takenMode) {
    const auto spinEnd = std::chrono::steady_clock::now() + kSpinSpell;
    do {
        if (TryRearm(session, takenMode) != RearmOutcome::InputActive) return;
    } while (std::chrono::steady_clock::now() < spinEnd);
    for (std::uint32_t sleepUs = NextRearmSleepUs(0);; sleepUs = NextRearmSleepUs(sleepUs)) {
        platform::WaitWakeEvent(session.wake, sleepUs);
        if (TryRearm(session, takenMode) != RearmOutcome::InputActive) return;
    }
}

// Blocked until the wait thread hands over an input that stayed active, or
// a stop is requested.
void SleepingRearmThread(Session& session) {
    while (!session.stopRequest.load()) {
        if (session.pending.load() == 0) {
            platform::WaitWakeEvent(session.wake, platform::kWaitForever);
            continue;
        }
        session.pending.store(0);
        RearmWithBackoff(session, session.handedMode.load());
    }
    session.rearmState.store(RearmIdle);
}

// Never blocks: yields on every pass, takes the pending flag with the
// board's mode and re-arms as soon as the input is inactive.
void SpinningRearmThread(Session& session) {
    std::uint32_t passes = 0;
    std::uint8_t takenMode = 0;
    for (;;) {
        ++passes;
        if (session.pending.load() != 0) {
            takenMode = session.board.interrupt.mode.load();
            session.rearmState.store(RearmPending);
            session.pending.store(0);
        }
        // A silenced session re-arms nothing: the interrupt is no longer due.
        if (session.rearmState.load() == RearmPending &&
            TryRearm(session, takenMode) == RearmOutcome::Withheld) {
            session.rearmState.store(RearmArmed);
        }
        platform::YieldTimeSlice();
        if (passes >= kPassesPerStopCheck) {
            passes = 0;
            if (session.stopRequest.load()) break;
        }
    }
    session.rearmState.store(RearmIdle);
}

}  // namespace

std::uint32_t NextRearmSleepUs(std::uint32_t sleptUs) {
    return sleptUs == 0 ? kFirstSleepUs : std::min(2 * sleptUs, kLongestSleepUs);
}

Session::~Session() {
    if (waiter != nullptr) bridge::Release(waiter);
    if (rearmThread != nullptr) platform::ReleaseThread(rearmThread);
    platform::DeleteWakeEvent(wake);
    platform::DeleteWakeEvent(started);
}

void DeliverInterrupt(void* raw) {
    Session& session = *static_cast<Session*>(raw);
    // The callback's start, announced as an enabling write is (TryRearm).
    session.actsInFlight.fetch_add(1);
    const GalvorBoardCallback callback = session.silenced.load() ? nullptr : session.board.interrupt.callback.load();
    session.actsInFlight.fetch_sub(1);
    // Silenced: no callback, and no re-arm after it.
    if (callback == nullptr) return;
    callbackBoard = &session.board;
    if (log::On(log::Level::Accesses)) log::Write(log::Level::Accesses, "callback entered");
    callback();
    if (log::On(log::Level::Accesses)) log::Write(log::Level::Accesses, "callback returned");
    callbackBoard = nullptr;
    if (session.path == RearmPath::Spinning) {
        session.pending.store(1);
    } else {
        RearmAfterCallback(session);
    }
}

// The thread's first state wakes the enable that waits for its start.
void RearmThread(void* raw) {
    Session& session = *static_cast<Session*>(raw);
    log::SetBoard(board::NumberOf(session.board));
    session.rearmState.store(RearmArmed);
    platform::SetWakeEvent(session.started);
    if (session.path == RearmPath::Spinning) {
        SpinningRearmThread(session);
    } else {
        SleepingRearmThread(session);
    }
}

bool InOwnCallback(const board::Board& board) { return callbackBoard == &board; }

void Silence(Session& session) {
    session.silenced.store(true);
    while (session.actsInFlight.load() != 0) platform::YieldTimeSlice();
}

}  // namespace galvor::interrupt
