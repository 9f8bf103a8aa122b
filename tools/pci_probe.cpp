#include "pci_probe.h"

namespace galvor::tool {

std::uint32_t PciProbe::DriverVersion() {
    GalvorVersionRecord record{};
    channel_.Request(GALVOR_REQUEST_VERSION, &record, sizeof record);
    return record.version;
}

std::uint32_t PciProbe::ConfigDword(const GalvorPciSlot& slot, std::uint32_t offset) {
    std::uint32_t value = 0;
    GalvorPciConfigRecord record = GalvorConfigReadRecord(slot, offset, &value);
    channel_.Request(GALVOR_REQUEST_PCI_CONFIG, &record, sizeof record);
    return value;
}

GalvorCardResources PciProbe::Resources(const GalvorPciSlot& slot) {
    GalvorPciCardInfoRecord record{};
    record.slot = slot;
    channel_.Request(GALVOR_REQUEST_PCI_CARD_INFO, &record, sizeof record);
    if (record.resources.itemCount > GALVOR_MAX_CARD_ITEMS) record.resources.itemCount = GALVOR_MAX_CARD_ITEMS;
    return record.resources;
}

std::vector<PciBoard> PciProbe::Boards() {
    GalvorPciScanRecord scan{};
    scan.searchId = {GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID};
    channel_.Request(GALVOR_REQUEST_PCI_SCAN, &scan, sizeof scan);
    std::vector<PciBoard> boards;
    const std::uint32_t cards = scan.cardCount < GALVOR_MAX_SCAN_CARDS ? scan.cardCount : GALVOR_MAX_SCAN_CARDS;
    for (std::uint32_t i = 0; i < cards; ++i) {
        const GalvorPciSlot slot = scan.cardSlots[i];
        const std::uint32_t ids = ConfigDword(slot, GALVOR_PCI_VENDOR_ID);
        const std::uint32_t subsystem = ConfigDword(slot, GALVOR_PCI_SUBSYSTEM_VENDOR_ID);
        PciBoard board{static_cast<std::uint32_t>(boards.size() + 1), slot,
                       static_cast<std::uint16_t>(ids), static_cast<std::uint16_t>(ids >> 16),
                       static_cast<std::uint16_t>(subsystem), static_cast<std::uint16_t>(subsystem >> 16)};
        if (board.subsystemVendor == GALVOR_BOARD_SUBSYSTEM_VENDOR_ID && board.subsystem == GALVOR_BOARD_SUBSYSTEM_ID) {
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

std::array<std::uint8_t, GALVOR_PCI_CONFIG_BYTES> PciProbe::ConfigSpace(const GalvorPciSlot& slot) {
    std::array<std::uint8_t, GALVOR_PCI_CONFIG_BYTES> bytes{};
    for (std::uint32_t offset = 0; offset < GALVOR_PCI_CONFIG_BYTES; offset += 4) {
        const std::uint32_t value = ConfigDword(slot, offset);
        for (std::uint32_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Each memory or port item goes to the first free base address register of
// its kind whose base it equals, as the library finds its windows.
std::vector<AddressSpace> PciProbe::Spaces(const GalvorPciSlot& slot) {
    const GalvorCardResources resources = Resources(slot);
    std::vector<AddressSpace> spaces;
    bool taken[GALVOR_PCI_ADDRESS_SPACES] = {};
    for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
        const GalvorCardItem& item = resources.items[i];
        if (item.type != GALVOR_ITEM_MEMORY && item.type != GALVOR_ITEM_IO) continue;
        const bool memory = item.type == GALVOR_ITEM_MEMORY;
        for (std::uint32_t index = 0; index < GALVOR_PCI_ADDRESS_SPACES; ++index) {
            if (taken[index]) continue;
            if (!GalvorPciDecodes(ConfigDword(slot, GalvorPciSpaceOffset(index)), memory, item.base)) continue;
            taken[index] = true;
            spaces.push_back({index, memory, item.base, item.length});
            break;
        }
    }
    return spaces;
}

std::optional<AddressSpace> PciProbe::Space(const GalvorPciSlot& slot, std::uint32_t index) {
    for (const AddressSpace& space : Spaces(slot)) {
        if (space.index == index) return space;
    }
    return std::nullopt;
}

std::optional<InterruptItem> PciProbe::Interrupt(const GalvorPciSlot& slot) {
    const GalvorCardResources resources = Resources(slot);
    for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
        if (resources.items[i].type == GALVOR_ITEM_INTERRUPT) return InterruptItem{i, resources.items[i].base};
    }
    return std::nullopt;
}

}  // namespace galvor::tool
