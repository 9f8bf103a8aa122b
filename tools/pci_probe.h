// Driver requests of the tool's own: where the boards sit on the bus, their
// configuration space and their address spaces. Board n is the n-th card of
// the driver's scan for the bridge whose subsystem ids are the board's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backend.h"
#include "galvor_driver.h"
#include "galvor_pci.h"

namespace galvor::tool {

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
    std::uint16_t vendor, device, subsystemVendor, subsystem, classCode;
    std::uint8_t revision, progIf, interruptPin, interruptLine;
};

// A board with its address spaces and the windows the library reaches
// through them.
struct ProbedBoard {
    PciBoard pci;
    std::vector<AddressSpace> spaces;
    std::optional<AddressSpace> boardWindow, bridgeWindow;
};

class PciProbe {
public:
    explicit PciProbe(DriverChannel& channel) : channel_(channel) {}

    std::uint32_t DriverVersion();
    // The driver's scan for the bridge: every card that has its ids, the
    // boards and other makers' cards alike.
    std::vector<GalvorPciSlot> Bridges();
    std::vector<PciBoard> Boards();
    // Every board with its address spaces.
    std::vector<ProbedBoard> ProbedBoards();
    // One access of 1, 2 or 4 bytes (GALVOR_MAX_CONFIG_BYTES at most)
    // through the driver's configuration request; false when the driver
    // failed it.
    bool ReadConfig(const GalvorPciSlot& slot, std::uint32_t offset, std::uint32_t bytes, std::uint32_t& value);
    bool WriteConfig(const GalvorPciSlot& slot, std::uint32_t offset, std::uint32_t bytes, std::uint32_t value);
    // The first `bytes` bytes of configuration space, read in dwords.
    std::vector<std::uint8_t> ConfigSpace(const GalvorPciSlot& slot, std::uint32_t bytes);
    GalvorCardResources Resources(const GalvorPciSlot& slot);
    std::vector<AddressSpace> Spaces(const GalvorPciSlot& slot);
    std::optional<AddressSpace> Space(const GalvorPciSlot& slot, std::uint32_t index);
    std::optional<InterruptItem> Interrupt(const GalvorPciSlot& slot);

private:
    bool Config(const GalvorPciSlot& slot, std::uint32_t offset, std::uint32_t bytes, bool read, std::uint32_t& value);

    DriverChannel& channel_;
};

}  // namespace galvor::tool
