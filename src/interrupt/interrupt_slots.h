// The eight interrupt slots, one per board number (slot n-1 for board n):
// static, zero at load and never freed.
#pragma once

#include <array>
#include <cstdint>

#include "board/board_state.h"
#include "galvor.h"

namespace galvor::interrupt {

// The interrupt state of one board. The fields that the interrupt threads
// share with the application threads are only loaded and stored whole
// (platform::LoadWhole / StoreWhole).
struct BoardInterruptSlot {
    GalvorBoardCallback callback;
    std::uint8_t mode;
    std::uint8_t installed;
    std::uint16_t rearmState;
    std::uint16_t stopRequest;
    std::uint16_t pending;
};

// Hidden from the shared library's exports, so that the code reaches the
// slots directly rather than through the global offset table.
#pragma GCC visibility push(hidden)
extern std::array<BoardInterruptSlot, GALVOR_MAX_BOARDS> interruptSlots;
#pragma GCC visibility pop

// The interrupt layer's part of process attach: the slots reset and the
// re-arm path chosen.
void ProcessAttach();

// Clears installed, pending, stopRequest and rearmState of all eight slots;
// callback and mode stay. Ends no thread and touches no board.
void ResetInterruptSlots();

}  // namespace galvor::interrupt
