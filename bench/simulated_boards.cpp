/*
 * Brings simulated boards up through the exported calls, then hands benchmarks raw register
 * pointers, taken from the library's mapping or the card's own storage.
 */
#include "simulated_boards.h"

#include "board/library.h"
#include "bridge/bridge_device.h"

namespace galvor::bench {

SimulatedBoards::SimulatedBoards(benchmark::State& state, int count, const sim::BoardOptions& options,
                                 std::int32_t interruptWish) {
    machine.SetLogging(false);
    machine.Install();
    for (int i = 0; i < count; ++i) cards.push_back(&machine.AddBoard(options));
    // The count must match exactly, because the loop below opens boards 1 to count by number.
    if (GALVOR_DriverInit() != GALVOR_NoError || GALVOR_DetectBoards() != static_cast<std::uint32_t>(count)) {
        state.SkipWithError("the simulated boards were not detected");
        return;
    }
    for (int board = 1; board <= count; ++board) {
        if (GALVOR_OpenBoard(board, interruptWish) != GALVOR_NoError) {
            // Boards opened before this one stay open until the destructor runs, and ready() stays
            // false.
            state.SkipWithError("a simulated board did not open");
            return;
        }
    }
    ready_ = true;
}

// This body runs before the members are destroyed, so the machine still exists while the boards
// close.
SimulatedBoards::~SimulatedBoards() { GALVOR_CloseAll(); }

std::uint8_t* SimulatedBoards::LibraryView(std::uint32_t board, std::uint32_t space) const {
    return reinterpret_cast<std::uint8_t*>(bridge::Window(*board::LiveDevice(*board::BoardOf(board)), space).mappedAddress);
}

std::uint8_t* SimulatedBoards::BridgeRegisters(std::uint32_t board) const {
    // Boards count from 1, so board 1 is cards[0].
    return cards[board - 1]->RangeBytes(0);
}

std::uint32_t LoadRegister(const std::uint8_t* view, std::uint32_t offset) {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(view + offset), __ATOMIC_ACQUIRE);
}

void StoreRegister(std::uint8_t* view, std::uint32_t offset, std::uint32_t value) {
    // Pairs with the acquire in LoadRegister: a thread that loads this value also sees the writes
    // made before it.
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(view + offset), value, __ATOMIC_RELEASE);
}

}  // namespace galvor::bench
