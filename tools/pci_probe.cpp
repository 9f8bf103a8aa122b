#include "pci_probe.h"

#include <algorithm>

#include "galvor_bridge.h"

namespace galvor::tool {
namespace {

// Configuration space is little-endian: the bytes 34 12 give 1234 hex. Both `offset` and `offset +
// 1` must lie within `bytes`.
std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::uint32_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

}  // namespace

std::uint32_t PciProbe::DriverVersion() {
    GalvorVersionRecord record{};
    channel_.Request(GALVOR_REQUEST_VERSION, &record, sizeof record);
    return record.version;
}

bool PciProbe::Config(const GalvorPciSlot& slot, std::uint32_t offset, std::uint32_t bytes, bool read,
                      std::uint32_t& value) {
    // The helper builds a read, so the width and direction are set afterwards to let one record
    // serve both ways. It refers to `value`, which must therefore live until the request returns.
    GalvorPciConfigRecord record = GalvorConfigReadRecord(slot, offset, &value);
    record.byteCount = bytes;
    record.readFlag = read ? 1 : 0;
    return channel_.Request(GALVOR_REQUEST_PCI_CONFIG, &record, sizeof record);
}

bool PciProbe::ReadConfig(const GalvorPciSlot& slot, std::uint32_t offset, std::uint32_t bytes,
                          std::uint32_t& value) {
    // Cleared first, so that a 1 or 2 byte read, which need not fill the upper bytes, leaves no
    // old bits there.
    value = 0;
    return Config(slot, offset, bytes, true, value);
}

bool PciProbe::WriteConfig(const GalvorPciSlot& slot, std::uint32_t offset, std::uint32_t bytes,
                           std::uint32_t value) {
    return Config(slot, offset, bytes, false, value);
}

std::vector<std::uint8_t> PciProbe::ConfigSpace(const GalvorPciSlot& slot, std::uint32_t bytes) {
    // The largest request the driver serves, one dword.
    constexpr std::uint32_t kChunk = GALVOR_MAX_CONFIG_BYTES;
    static_assert(kChunk == sizeof(std::uint32_t));
    std::vector<std::uint8_t> space(bytes);
    for (std::uint32_t offset = 0; offset < bytes; offset += kChunk) {
        std::uint32_t value = 0;
        ReadConfig(slot, offset, kChunk, value);
        for (std::uint32_t i = 0; i < kChunk; ++i) space[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return space;
}

GalvorCardResources PciProbe::Resources(const GalvorPciSlot& slot) {
    GalvorPciCardInfoRecord record{};
    record.slot = slot;
    channel_.Request(GALVOR_REQUEST_PCI_CARD_INFO, &record, sizeof record);
    record.resources.itemCount = GalvorValidItems(&record.resources);
    return record.resources;
}

std::vector<GalvorPciSlot> PciProbe::Bridges() {
    GalvorPciScanRecord scan{};
    scan.searchId = {GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID};
    channel_.Request(GALVOR_REQUEST_PCI_SCAN, &scan, sizeof scan);
    return {scan.cardSlots, scan.cardSlots + std::min<std::uint32_t>(scan.cardCount, GALVOR_MAX_SCAN_CARDS)};
}

std::vector<PciBoard> PciProbe::Boards() {
    std::vector<PciBoard> boards;
    for (const GalvorPciSlot& slot : Bridges()) {
        const std::vector<std::uint8_t> header = ConfigSpace(slot, GALVOR_PCI_HEADER_BYTES);
        const PciBoard board{static_cast<std::uint32_t>(boards.size() + 1),
                             slot,
                             Word(header, GALVOR_PCI_VENDOR_ID),
                             Word(header, GALVOR_PCI_DEVICE_ID),
                             Word(header, GALVOR_PCI_SUBSYSTEM_VENDOR_ID),
                             Word(header, GALVOR_PCI_SUBSYSTEM_ID),
                             Word(header, GALVOR_PCI_CLASS_DEVICE),
                             header[GALVOR_PCI_REVISION_ID],
                             header[GALVOR_PCI_CLASS_PROG],
                             header[GALVOR_PCI_INTERRUPT_PIN],
                             header[GALVOR_PCI_INTERRUPT_LINE]};
        if (board.subsystemVendor == GALVOR_BOARD_SUBSYSTEM_VENDOR_ID && board.subsystem == GALVOR_BOARD_SUBSYSTEM_ID) {
            boards.push_back(board);
        }
    }
    return boards;
}

std::vector<ProbedBoard> PciProbe::ProbedBoards() {
    std::vector<ProbedBoard> probed;
    for (const PciBoard& pci : Boards()) {
        ProbedBoard board{pci, Spaces(pci.slot), std::nullopt, std::nullopt};
        for (const AddressSpace& space : board.spaces) {
            if (space.index == GALVOR_BOARD_REGISTER_SPACE) board.boardWindow = space;
            if (space.index == GALVOR_BRIDGE_REGISTER_SPACE) board.bridgeWindow = space;
        }
        probed.push_back(board);
    }
    return probed;
}

// Each memory or port item goes to the address space that decodes it, as
// the library finds its windows.
std::vector<AddressSpace> PciProbe::Spaces(const GalvorPciSlot& slot) {
    const GalvorCardResources resources = Resources(slot);
    std::uint32_t registers[GALVOR_PCI_ADDRESS_SPACES];
    for (std::uint32_t space = 0; space < GALVOR_PCI_ADDRESS_SPACES; ++space) {
        ReadConfig(slot, GalvorPciSpaceOffset(space), sizeof registers[space], registers[space]);
    }
    std::vector<AddressSpace> spaces;
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
        const GalvorCardItem& item = resources.items[i];
        if (item.type != GALVOR_ITEM_MEMORY && item.type != GALVOR_ITEM_IO) continue;
        const bool memory = item.type == GALVOR_ITEM_MEMORY;
        const auto read = [](void* context, std::uint32_t space) { return static_cast<std::uint32_t*>(context)[space]; };
        const std::uint32_t space = GalvorPciSpaceOf(read, registers, taken, memory, item.base);
        if (space == GALVOR_PCI_ADDRESS_SPACES) continue;
        taken |= 1u << space;
        spaces.push_back({space, memory, item.base, item.length});
    }
    std::sort(spaces.begin(), spaces.end(),
              [](const AddressSpace& a, const AddressSpace& b) { return a.index < b.index; });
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
        // The first interrupt item wins. Its position counts items of all types: behind two memory
        // items it is 2.
        if (resources.items[i].type == GALVOR_ITEM_INTERRUPT) return InterruptItem{i, resources.items[i].base};
    }
    return std::nullopt;
}

}  // namespace galvor::tool
