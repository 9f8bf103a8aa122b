// A board's interrupt as its record holds it: what the application
// installed and, from an enable until stopping it has ended, the session of
// the board's two threads. Everything here is called with the board's lock
// held, except where it says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "galvor.h"

namespace galvor::board {
struct Board;
}

namespace galvor::interrupt {

enum RearmState : std::uint16_t {
    RearmIdle = 0,     // no re-arm thread runs for the board
    RearmArmed = 1,    // it runs, and no delivered interrupt awaits re-enabling
    RearmPending = 2,  // a delivered interrupt's re-enabling is still to be done
};

enum InterruptMode : std::uint8_t {
    InterruptModeHigh = GALVOR_InterruptModeHigh,
    InterruptModeLow = GALVOR_InterruptModeLow,
};

// How the bridge's interrupt is enabled again after a callback.
enum class RearmPath {
    // The callback's own thread re-enables it as soon as the board's input
    // is inactive; only an input still active is handed to the re-arm
    // thread, which sleeps until then and reads the register with a
    // back-off.
    Sleeping,
    // The re-arm thread never blocks: it yields on every pass, watches the
    // pending flag and re-enables the interrupt itself.
    Spinning,
};

// The path a process starts with: GALVOR_REARM=spin in the environment
// keeps the spinning thread.
RearmPath RearmPathOfEnvironment();

struct Session;

struct BoardInterrupt {
    // Read by the wait thread at each interrupt.
    std::atomic<GalvorBoardCallback> callback{nullptr};
    std::atomic<std::uint8_t> mode{0};
    bool installed = false;
    // None while the interrupt is off; while it is enabled, and until
    // stopping it has ended, the session of its threads.
    std::shared_ptr<Session> session;
};

// The register value that enables the interrupt in a mode; 0 for no mode.
std::uint8_t EnablingValue(std::uint8_t mode);

// Starts the board's interrupt on its device in the installed mode: the wait
// thread, the re-arm thread, then the bridge's enabling write. False, with
// nothing left running, when the driver refuses or a thread does not start
// in time; the lock is let go while a failed start is stopped.
bool StartInterrupt(board::Board& board, std::unique_lock<std::mutex>& lock);

enum class StopEnd {
    Ended,            // both threads have ended; the bridge's interrupt is disabled
    OwnCallback,      // called from the board's own callback: nothing was done
    CallbackRunning,  // another board's callback asked while this board's runs: stopping goes on without it
    TimedOut,         // a thread stayed outside its callback past the limit (a driver that holds it)
};

// Stopping an interrupt in three steps, so that a call that stops several
// boards requests every stop before it waits for any. The request silences
// the session (no callback begins and no enabling write is made from then
// on), disables the bridge's interrupt and asks the driver to end the wait;
// it gives the session to wait for, none when the interrupt is off.
std::shared_ptr<Session> RequestStop(board::Board& board);
// Without any lock, so that no callback waits for another: waits for the
// sessions' threads together, within one stop limit for all of them, and
// gives each session's end in order.
std::vector<StopEnd> WaitForStops(std::span<const std::shared_ptr<Session>> sessions);
// Once the wait gave Ended: the bridge's interrupt is disabled once more and
// the session released, unless another call did that already.
void FinishStop(board::Board& board, const std::shared_ptr<Session>& session);
// Whether both of the session's threads have ended; waits for nothing.
bool Ended(Session& session);
// The three steps for one board; the lock is let go while it waits.
StopEnd StopInterrupt(board::Board& board, std::unique_lock<std::mutex>& lock);

// True on the thread that is running the board's callback (from its first
// one on, while GALVOR_EnableInt may still be under way). Needs no lock.
bool InOwnCallback(const board::Board& board);

// GALVOR_RemoveAllCallBackFunc for one board: a running session silenced
// (no callback begins and no enabling write is made any more; its threads
// run on until the interrupt is stopped), then the bridge's interrupt
// disabled when a callback is installed, and the install forgotten.
void ForgetInstall(board::Board& board);
// What the application installed, forgotten; only once no session is left.
void ResetRegistration(board::Board& board);

}  // namespace galvor::interrupt
