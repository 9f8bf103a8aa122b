/*
 * Holds the per-board state that application and interrupt threads share, and zeroes its flags
 * when a process attaches.
 */
#include "interrupt/interrupt_slots.h"

#include "interrupt/interrupt_service.h"
#include "platform/whole_value.h"

namespace galvor::interrupt {

std::array<BoardInterruptSlot, GALVOR_MAX_BOARDS> interruptSlots{};

void ProcessAttach() {
    ResetInterruptSlots();
    ChooseRearmPath();
}

void ResetInterruptSlots() {
    for (BoardInterruptSlot& slot : interruptSlots) {
        platform::StoreWhole<std::uint8_t>(slot.installed, 0);
        platform::StoreWhole<std::uint16_t>(slot.pending, 0);
        platform::StoreWhole<std::uint16_t>(slot.stopRequest, 0);
        // Zero is RearmIdle, stored even if a re-arm thread still runs; RearmThreadAlive goes by
        // the thread itself instead.
        platform::StoreWhole<std::uint16_t>(slot.rearmState, 0);
    }
}

}  // namespace galvor::interrupt
