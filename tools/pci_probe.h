// Driver requests of the tool's own: where the boards sit on the bus, their
// configuration space and their address spaces. Board n is the n-th card of
// the driver's scan for the bridge whose subsystem ids are the board's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "backend.h"
#include "galvor_driver.h"
#include "galvor_pci.h"

namespace galvor::tool {

// The board's register window and the bridge's two windows onto its own
// registers, by base address register.
inline constexpr std::uint32_t kBridgeMemorySpace = 0;
inline constexpr std::uint32_t kBridgeIoSpace = 1;
inline constexpr std::uint32_t kBoardSpace = 2;

struct AddressSpace {
    std::uint32_t index;  // the base address register that decodes it (6: the ROM's)
    bool memory;
    std::uint32_t base;
    std::uint32_t length;
};

struct InterruptItem {
    std::uint32_t item;  // its position in the card's resources
    std::uint32_t line;  // word 0
};

struct PciBoard {
    std::uint32_t number;
    GalvorPciSlot slot;
    std::uint16_t vendor, device, subsystemVendor, subsystem;
};

class PciProbe {
public:
    explicit PciProbe(DriverChannel& channel) : channel_(channel) {}

    std::uint32_t DriverVersion();
    std::vector<PciBoard> Boards();
    std::optional<PciBoard> Board(std::uint32_t number);
    std::array<std::uint8_t, GALVOR_PCI_CONFIG_BYTES> ConfigSpace(const GalvorPciSlot& slot);
    std::vector<AddressSpace> Spaces(const GalvorPciSlot& slot);
    std::optional<InterruptItem> Interrupt(const GalvorPciSlot& slot);
    std::optional<AddressSpace> Space(const GalvorPciSlot& slot, std::uint32_t index);

private:
    std::uint32_t ConfigDword(const GalvorPciSlot& slot, std::uint32_t offset);
    GalvorCardResources Resources(const GalvorPciSlot& slot);

    DriverChannel& channel_;
};

}  // namespace galvor::tool
