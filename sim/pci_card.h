// One simulated PCI function: its location and its 256-byte configuration
// space.
#pragma once

#include <array>
#include <cstdint>

#include "galvor_driver.h"

namespace galvor::sim {

// Standard configuration header offsets.
inline constexpr std::uint32_t kConfigVendorId = 0x00;
inline constexpr std::uint32_t kConfigDeviceId = 0x02;
inline constexpr std::uint32_t kConfigRevision = 0x08;
inline constexpr std::uint32_t kConfigFirstBar = 0x10;
inline constexpr std::uint32_t kConfigSubsystemVendorId = 0x2C;
inline constexpr std::uint32_t kConfigSubsystemId = 0x2E;
inline constexpr std::uint32_t kConfigRomBase = 0x30;
inline constexpr std::uint32_t kConfigInterruptLine = 0x3C;
inline constexpr std::uint32_t kConfigInterruptPin = 0x3D;
inline constexpr std::uint32_t kConfigSpaceBytes = 256;

// Flag bits of a base address register.
inline constexpr std::uint32_t kBarIoSpace = 0x1;
inline constexpr std::uint32_t kBarPrefetchable = 0x8;
inline constexpr std::uint32_t kRomEnable = 0x1;

// Our board: a 9050 bridge with the board's subsystem ids.
inline constexpr std::uint16_t kBridgeVendor = 0x10B5;
inline constexpr std::uint16_t kBridgeDevice = 0x9050;
inline constexpr std::uint16_t kBoardSubsystemVendor = 0x2129;
inline constexpr std::uint16_t kBoardSubsystem = 0x9912;

class PciCard {
public:
    PciCard(PciSlot location, std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
            std::uint16_t subsystem);

    const PciSlot& location() const { return location_; }
    std::uint16_t vendor() const { return Read16(kConfigVendorId); }
    std::uint16_t device() const { return Read16(kConfigDeviceId); }

    // Configuration space access; bytes past its end read as all ones.
    std::uint8_t Read8(std::uint32_t offset) const;
    std::uint16_t Read16(std::uint32_t offset) const;
    std::uint32_t Read32(std::uint32_t offset) const;
    void Write8(std::uint32_t offset, std::uint8_t value);
    void Write16(std::uint32_t offset, std::uint16_t value);
    void Write32(std::uint32_t offset, std::uint32_t value);

    // Base address register j (0 to 5) at 0x10 + 4j.
    void SetBar(std::uint32_t index, std::uint32_t value);
    std::uint32_t Bar(std::uint32_t index) const;

private:
    PciSlot location_;
    std::array<std::uint8_t, kConfigSpaceBytes> config_{};
};

}  // namespace galvor::sim
