// One enable of a board's interrupt: the board's wait thread, which runs the
// application's callback, its re-arm thread, which re-enables the bridge's
// interrupt when the callback's thread could not, and what they share. The
// board holds the session from the enable until stopping it has ended;
// whoever waits for that end holds it too. It is released once both threads
// have ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/interrupt_waiter.h"
#include "interrupt/board_interrupt.h"
#include "platform/platform.h"

namespace galvor::bridge {
struct BridgeDevice;
}

namespace galvor::interrupt {

struct Session {
    Session(board::Board& owner, bridge::BridgeDevice& card, RearmPath rearmPath)
        : board(owner), device(card), path(rearmPath) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    board::Board& board;
    bridge::BridgeDevice& device;
    const RearmPath path;
    bridge::InterruptWaiter* waiter = nullptr;
    platform::Thread* rearmThread = nullptr;
    platform::WakeEvent* wake = nullptr;  // the sleeping re-arm thread's hand-offs and stop requests
    platform::WakeEvent* started = nullptr;  // set by the re-arm thread once it has its first state

    std::atomic<std::uint16_t> rearmState{RearmIdle};
    std::atomic<std::uint16_t> pending{0};  // an interrupt handed to the re-arm thread
    std::atomic<std::uint8_t> handedMode{0};  // the mode taken with it
    // Once set, by RequestStop or by GALVOR_RemoveAllCallBackFunc, no
    // callback begins and no thread writes the enabling value any more
    // (Silence).
    std::atomic<bool> silenced{false};
    // Once set, the re-arm thread ends. Set only together with silenced.
    std::atomic<bool> stopRequest{false};
    // The session's threads between a look at silenced and what it let them
    // do: an enabling write, or the start of a callback. Silence waits until
    // it is 0 again.
    std::atomic<int> actsInFlight{0};
};

// The sleeping re-arm thread's next sleep between reads of an input still
// active, after one of `sleptUs` (0 before the first): sleeps that double
// up to the longest, a millisecond, so that an input held active for long
// costs well under a hundredth of a core and one that drops is re-armed
// within about a millisecond however long it was held.
std::uint32_t NextRearmSleepUs(std::uint32_t sleptUs);

// The wait thread's function, given the session: the callback, then the
// re-arm.
void DeliverInterrupt(void* session);
// The re-arm thread's body, given the session.
void RearmThread(void* session);

// Sets silenced and waits until no act it forbids is under way: from its
// return on, no callback begins and no enabling write is made. A callback
// that began before runs on and is not waited for. The two sides form a
// Dekker handshake: each stores its flag before it loads the other's, both
// sequentially consistent, so at least one of them sees the other.
void Silence(Session& session);

}  // namespace galvor::interrupt
