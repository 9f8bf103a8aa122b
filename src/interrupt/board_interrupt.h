// Stopping a board's interrupt service, for the interrupt exports and for
// closing a board.
#pragma once

#include <cstdint>

namespace galvor::interrupt {

enum class StopResult {
    Stopped,      // bridge interrupt disabled, wait thread and re-arm thread ended
    TimedOut,     // a thread of the board did not end in time; the stop stays requested
    OwnCallback,  // called from the board's own callback: nothing was done
};

// Asks the re-arm path to end, disables the bridge's interrupt, ends the
// wait thread and waits for the re-arm thread's real end (10 ms polls, more
// than 1000 tries at most), then disables the bridge's interrupt once more,
// so that it stays disabled. The slot's callback, mode and installed flag
// are left alone.
StopResult StopBoardInterrupt(std::uint32_t index);

// Ends whatever of the board's interrupt service runs, before its device is
// released. False, with nothing released, when that cannot be done: called
// from the board's own callback (from its first one on, while the enable
// may still be under way), or a thread that did not end in time.
bool StopBeforeClose(std::uint32_t index);

}  // namespace galvor::interrupt
