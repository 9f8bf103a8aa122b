#include "pci_card.h"

namespace galvor::sim {

PciCard::PciCard(PciSlot location, std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                 std::uint16_t subsystem)
    : location_(location) {
    Write16(kConfigVendorId, vendor);
    Write16(kConfigDeviceId, device);
    Write8(kConfigRevision, 1);
    Write16(kConfigSubsystemVendorId, subsystemVendor);
    Write16(kConfigSubsystemId, subsystem);
}

std::uint8_t PciCard::Read8(std::uint32_t offset) const {
    return offset < kConfigSpaceBytes ? config_[offset] : 0xFF;
}

std::uint16_t PciCard::Read16(std::uint32_t offset) const {
    return static_cast<std::uint16_t>(Read8(offset) | Read8(offset + 1) << 8);
}

std::uint32_t PciCard::Read32(std::uint32_t offset) const {
    return Read16(offset) | static_cast<std::uint32_t>(Read16(offset + 2)) << 16;
}

void PciCard::Write8(std::uint32_t offset, std::uint8_t value) {
    if (offset < kConfigSpaceBytes) config_[offset] = value;
}

void PciCard::Write16(std::uint32_t offset, std::uint16_t value) {
    Write8(offset, static_cast<std::uint8_t>(value));
    Write8(offset + 1, static_cast<std::uint8_t>(value >> 8));
}

void PciCard::Write32(std::uint32_t offset, std::uint32_t value) {
    Write16(offset, static_cast<std::uint16_t>(value));
    Write16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

void PciCard::SetBar(std::uint32_t index, std::uint32_t value) { Write32(kConfigFirstBar + 4 * index, value); }

std::uint32_t PciCard::Bar(std::uint32_t index) const { return Read32(kConfigFirstBar + 4 * index); }

}  // namespace galvor::sim
