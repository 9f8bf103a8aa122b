// Runs many cases in one process: each case starts from the library's state
// at load.
#pragma once

#include <cstdint>

#include "board/library.h"
#include "galvor.h"

namespace galvor::testing {

// Closes every board and stops every board's interrupt while the case's
// machine is still installed, so that no library thread outlives it.
inline void CloseEverything() {
    GALVOR_CloseAll();
    for (std::uint32_t board = 1; board <= GALVOR_MAX_BOARDS; ++board) GALVOR_DisableInt(board);
}

// The library's state at load, for the next case.
inline void ResetLibrary() { board::Reset(); }

}  // namespace galvor::testing
