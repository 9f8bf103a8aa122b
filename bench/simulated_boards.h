// Simulated boards installed as the library's driver, detected and opened
// through the exports for one benchmark, and closed again at its end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "galvor.h"
#include "machine.h"

namespace galvor::bench {

class SimulatedBoards {
public:
    // Adds `count` boards laid out by `options` and opens each with the
    // interrupt wish. When a step fails the benchmark is told to skip.
    SimulatedBoards(benchmark::State& state, int count, const sim::BoardOptions& options = {},
                    std::int32_t interruptWish = 0);
    ~SimulatedBoards();
    SimulatedBoards(const SimulatedBoards&) = delete;
    SimulatedBoards& operator=(const SimulatedBoards&) = delete;

    bool ready() const { return ready_; }

    // Where the library has mapped a memory-mapped space of an open board.
    std::uint8_t* LibraryView(std::uint32_t board, std::uint32_t space) const;
    // The bridge's registers as the bus sees them (BAR0's storage).
    std::uint8_t* BridgeRegisters(std::uint32_t board) const;

    sim::Machine machine;
    std::vector<sim::PciCard*> cards;

private:
    bool ready_ = false;
};

// The register at `offset` of a register view, loaded and stored whole.
std::uint32_t LoadRegister(const std::uint8_t* view, std::uint32_t offset);
void StoreRegister(std::uint8_t* view, std::uint32_t offset, std::uint32_t value);

}  // namespace galvor::bench
