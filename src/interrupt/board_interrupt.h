// Stopping a board's interrupt service, for the interrupt exports and for
// closing a board.
#pragma once

#include <cstdint>

namespace galvor::interrupt {

enum class StopResult {
    Stopped,      // bridge interrupt disabled, wait thread and re-arm thread ended
    TimedOut,     // the re-arm thread did not end in time
    OwnCallback,  // called from the board's own callback: nothing was done
};

// Disables the bridge's interrupt, ends the wait thread, asks the re-arm
// thread to end and waits for its real end (10 ms polls, more than 1000 tries
// at most), then disables the bridge's interrupt once more, so that it stays
// disabled. The slot's callback, mode and installed flag are left alone.
StopResult StopBoardInterrupt(std::uint32_t index);

// True while any thread of the board's interrupt service runs.
bool BoardInterruptRunning(std::uint32_t index);

}  // namespace galvor::interrupt
