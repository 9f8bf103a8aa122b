// One enable of a board's interrupt: the board's wait thread, which runs the
// application's callback, its re-arm thread, which re-enables the bridge's
// interrupt when the callback's thread could not, and what they share. The
// board holds the session from the enable until its stop has ended; whoever
// waits for that end holds it too. It is released once both threads have
// ended.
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
    platform::WakeEvent* wake = nullptr;  // the sleeping re-arm thread's hand-offs and stops

    std::atomic<std::uint16_t> rearmState{RearmIdle};
    std::atomic<std::uint16_t> pending{0};  // an interrupt handed to the re-arm thread
    std::atomic<std::uint8_t> handedMode{0};  // the mode taken with it
    // Once set, no thread writes the enabling value any more.
    std::atomic<bool> stopRequest{false};
    // Set around each enabling write, so that a stop can wait until none is
    // under way.
    std::atomic<bool> rearming{false};
};

// The wait thread's function, given the session: the callback, then the
// re-arm.
void DeliverInterrupt(void* session);
// The re-arm thread's body, given the session.
void RearmThread(void* session);

}  // namespace galvor::interrupt
