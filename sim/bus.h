// Addresses on the simulated bus, handed to the cards as they add ranges.
#pragma once

#include <cstdint>

#include "galvor_driver.h"

namespace galvor::sim {

// Each range gets a base of its own, naturally aligned as a BAR decodes and
// never below 256 bytes, so that a 128-byte bridge window never has bit 7
// set. The caller serialises the calls.
class BusAddresses {
public:
    std::uint32_t Memory(std::uint32_t length) { return Allocate(nextMemoryBase_, length); }
    std::uint32_t Port(std::uint32_t length) { return Allocate(nextPortBase_, length); }
    // The driver's transfer address of a memory range.
    std::uint32_t Transfer(std::uint32_t length) { return Allocate(nextTransferAddress_, length); }

private:
    static std::uint32_t Allocate(std::uint32_t& next, std::uint32_t length);

    std::uint32_t nextMemoryBase_ = 0xE0000000u;
    std::uint32_t nextPortBase_ = 0x1000u;
    std::uint32_t nextTransferAddress_ = GALVOR_FIRST_TRANSFER_ADDRESS;
};

}  // namespace galvor::sim
