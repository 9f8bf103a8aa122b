#include "pci_probe.h"

namespace galvor::tool {
namespace {

// Base address register j stands at 0x10 + 4j; the ROM's, counted as the
// seventh, at 0x30.
std::uint32_t BarOffset(std::uint32_t index) {
    return index == sim::kRomBar ? sim::kConfigRomBase : sim::kConfigFirstBar + 4 * index;
}

}  // namespace

std::uint32_t PciProbe::DriverVersion() {
    VersionRecord record{};
    channel_.Request(GALVOR_REQUEST_VERSION, &record, sizeof record);
    return record.version;
}

std::uint32_t PciProbe::ConfigDword(const PciSlot& slot, std::uint32_t offset) {
    std::uint32_t value = 0;
    PciConfigRecord record = GalvorConfigReadRecord(slot, offset, &value);
    channel_.Request(GALVOR_REQUEST_PCI_CONFIG, &record, sizeof record);
    return value;
}

CardResources PciProbe::Resources(const PciSlot& slot) {
    PciCardInfoRecord record{};
    record.slot = slot;
    channel_.Request(GALVOR_REQUEST_PCI_CARD_INFO, &record, sizeof record);
    if (record.resources.itemCount > GALVOR_MAX_CARD_ITEMS) record.resources.itemCount = GALVOR_MAX_CARD_ITEMS;
    return record.resources;
}

std::vector<PciBoard> PciProbe::Boards() {
    PciScanRecord scan{};
    scan.searchId = {sim::kBridgeVendor, sim::kBridgeDevice};
    channel_.Request(GALVOR_REQUEST_PCI_SCAN, &scan, sizeof scan);
    std::vector<PciBoard> boards;
    const std::uint32_t cards = scan.cardCount < GALVOR_MAX_SCAN_CARDS ? scan.cardCount : GALVOR_MAX_SCAN_CARDS;
    for (std::uint32_t i = 0; i < cards; ++i) {
        const PciSlot slot = scan.cardSlots[i];
        const std::uint32_t ids = ConfigDword(slot, sim::kConfigVendorId);
        const std::uint32_t subsystem = ConfigDword(slot, sim::kConfigSubsystemVendorId);
        PciBoard board{static_cast<std::uint32_t>(boards.size() + 1), slot,
                       static_cast<std::uint16_t>(ids), static_cast<std::uint16_t>(ids >> 16),
                       static_cast<std::uint16_t>(subsystem), static_cast<std::uint16_t>(subsystem >> 16)};
        if (board.subsystemVendor == sim::kBoardSubsystemVendor && board.subsystem == sim::kBoardSubsystem) {
            boards.push_back(board);
        }
    }
    return boards;
}

std::optional<PciBoard> PciProbe::Board(std::uint32_t number) {
    const std::vector<PciBoard> boards = Boards();
    if (number < 1 || number > boards.size()) return std::nullopt;
    return boards[number - 1];
}

std::array<std::uint8_t, sim::kConfigSpaceBytes> PciProbe::ConfigSpace(const PciSlot& slot) {
    std::array<std::uint8_t, sim::kConfigSpaceBytes> bytes{};
    for (std::uint32_t offset = 0; offset < sim::kConfigSpaceBytes; offset += 4) {
        const std::uint32_t value = ConfigDword(slot, offset);
        for (std::uint32_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Each memory or port item goes to the first free base address register of
// its kind whose base it equals, as the library finds its windows.
std::vector<AddressSpace> PciProbe::Spaces(const PciSlot& slot) {
    const CardResources resources = Resources(slot);
    std::vector<AddressSpace> spaces;
    bool taken[sim::kRomBar + 1] = {};
    for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
        const CardItem& item = resources.items[i];
        if (item.type != ItemMemory && item.type != ItemIo) continue;
        const bool memory = item.type == ItemMemory;
        for (std::uint32_t index = 0; index <= sim::kRomBar; ++index) {
            if (taken[index]) continue;
            const std::uint32_t bar = ConfigDword(slot, BarOffset(index));
            const bool port = (bar & sim::kBarIoSpace) != 0;
            if (port == memory) continue;
            if ((bar & (memory ? ~0xFu : ~0x3u)) != item.base) continue;
            taken[index] = true;
            spaces.push_back({index, memory, item.base, item.length});
            break;
        }
    }
    return spaces;
}

std::optional<AddressSpace> PciProbe::Space(const PciSlot& slot, std::uint32_t index) {
    for (const AddressSpace& space : Spaces(slot)) {
        if (space.index == index) return space;
    }
    return std::nullopt;
}

std::optional<InterruptItem> PciProbe::Interrupt(const PciSlot& slot) {
    const CardResources resources = Resources(slot);
    for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
        if (resources.items[i].type == ItemInterrupt) return InterruptItem{i, resources.items[i].base};
    }
    return std::nullopt;
}

}  // namespace galvor::tool
