#include "bridge/bridge_device.h"

#include "galvor_pci.h"
#include "platform/debug_log.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace galvor::bridge {

thread_local char lastErrorText[kLastErrorTextBytes];

namespace {

// The texts of a failed open, each ending with a newline, as the library has
// always written them.
constexpr const char* kNoDriverText = "Cannot open WinDriver device\n";
constexpr const char* kOldDriverText = "error - incorrect WinDriver version\n";
constexpr const char* kNoCardText = "error - Cannot find PCI card\n";
constexpr const char* kCardOutOfRangeText = "Card out of range of available cards\n";
constexpr const char* kCardInUseText = "error - could not lock device, already in use\n";
constexpr const char* kMissingItemsText = "error - card does not have all items expected for P9050\n";

// `why` is the debug log's cause when no request failed before: a request
// served with an answer that does not do.
bool Fail(BridgeDevice* device, const char* text, const char* why) {
    std::snprintf(lastErrorText, sizeof lastErrorText, "%s", text);
    platform::log::NoteCause("%s", why);
    if (device->registration.cardHandle != 0) {
        driver::Request(device->link, driver::DriverRequest::CardUnregister, device->registration);
    }
    if (device->link.IsOpen()) driver::CloseDriver(device->link);
    delete device;
    return false;
}

bool SameSlot(const PciSlot& a, const PciSlot& b) {
    return a.bus == b.bus && a.slot == b.slot && a.function == b.function;
}

std::uint32_t ReadConfigDword(const BridgeDevice& device, std::uint32_t offset) {
    return driver::ReadConfig(device.link, device.slot, offset);
}

// Gives the item to the first free space whose base address register decodes
// its base, reading each register as the search comes to it; an item that
// matches none is left out. `registered` is the item as the open sent it:
// the driver maps that length, so a longer length in its answer is not
// trusted. A memory item the driver answered without a mapping is left out
// too, so that no access reaches address 0.
void MatchSpace(BridgeDevice& device, std::uint32_t itemIndex, const CardItem& registered) {
    const CardItem& item = device.registration.resources.items[itemIndex];
    const bool memoryItem = item.type == ItemMemory;
    if (memoryItem && item.userAddress == 0) return;
    std::uint32_t taken = 0;
    for (std::uint32_t space = 0; space < GALVOR_PCI_ADDRESS_SPACES; ++space) {
        if (device.spaces[space].active) taken |= 1u << space;
    }
    const auto read = [](void* context, std::uint32_t space) {
        return ReadConfigDword(*static_cast<const BridgeDevice*>(context), GalvorPciSpaceOffset(space));
    };
    const std::uint32_t space = GalvorPciSpaceOf(read, &device, taken, memoryItem, item.base);
    if (space == GALVOR_PCI_ADDRESS_SPACES) return;
    device.spaces[space] = {itemIndex, memoryItem, true};
    const std::uintptr_t mapped = memoryItem ? static_cast<std::uintptr_t>(item.userAddress) : 0;
    device.windows[space] = {mapped, std::min(item.length, registered.length)};
}

// Matches the registered memory and port items to the card's base address
// registers; `registered` holds the items as the open sent them.
bool DetectSpaces(BridgeDevice& device, const CardResources& registered) {
    device.interruptRecord = {};
    device.killCommand = {};
    device.spaces = {};
    device.windows = {};
    const CardResources& resources = device.registration.resources;
    for (std::uint32_t i = 0; i < GalvorValidItems(&resources); ++i) {
        const CardItem& item = resources.items[i];
        if (item.type == ItemInterrupt) {
            // A card with two interrupts is not a board.
            if (device.interruptRecord.interruptHandle != 0) return false;
            device.interruptRecord.interruptHandle = item.word2.interruptHandle;
        } else if (item.type == ItemMemory || item.type == ItemIo) {
            MatchSpace(device, i, registered.items[i]);
        }
    }
    if (device.interruptWanted && device.interruptRecord.interruptHandle == 0) return false;
    return std::any_of(device.spaces.begin(), device.spaces.end(),
                       [](const AddressSpaceDesc& desc) { return desc.active; });
}

}  // namespace

bool Open(BridgeDevice** place, std::uint32_t vendor, std::uint32_t deviceId, const PciSlot& slot,
          std::uint32_t interruptWanted) {
    auto* device = new (std::nothrow) BridgeDevice{};
    lastErrorText[0] = '\0';
    if (device == nullptr) return false;
    if (!driver::OpenDriver(device->link)) return Fail(device, kNoDriverText, "the driver's device cannot be opened");
    if (!driver::IsRecentDriver(device->link)) return Fail(device, kOldDriverText, "the driver is too old");

    const PciScanRecord scan = driver::ScanPci(device->link, vendor, deviceId);
    if (scan.cardCount == 0) return Fail(device, kNoCardText, "the PciScan request listed no card");
    const PciSlot* const listed = std::find_if(scan.cardSlots, scan.cardSlots + scan.cardCount,
                                               [&slot](const PciSlot& card) { return SameSlot(card, slot); });
    if (listed == scan.cardSlots + scan.cardCount) {
        return Fail(device, kCardOutOfRangeText, "the PciScan request no longer lists the board's card");
    }

    PciCardInfoRecord info{};
    info.slot = *listed;
    driver::Request(device->link, driver::DriverRequest::PciCardInfo, info);
    device->slot = info.slot;
    device->registration.resources = info.resources;

    device->interruptWanted = (interruptWanted & 1u) != 0;
    CardResources& resources = device->registration.resources;
    for (std::uint32_t i = 0; i < GalvorValidItems(&resources); ++i) {
        CardItem& item = resources.items[i];
        if (item.type != ItemInterrupt) continue;
        if (device->interruptWanted) {
            item.notShareable = 0;
        } else {
            item.type = ItemNone;
        }
    }

    device->registration.checkOnly = 0;
    const CardResources registered = resources;
    driver::Request(device->link, driver::DriverRequest::CardRegister, device->registration);
    if (device->registration.cardHandle == 0) {
        return Fail(device, kCardInUseText, "the CardRegister request gave no card handle: the card is in use");
    }
    if (!DetectSpaces(*device, registered)) {
        return Fail(device, kMissingItemsText, "the card registered lacks the items of a 9050 board");
    }
    *place = device;
    return true;
}

void Close(BridgeDevice* device) {
    // Unregistering needs the link, so it comes before the link is closed, and the record that
    // holds the handle is freed last. The device must not be null.
    if (device->registration.cardHandle != 0) {
        driver::Request(device->link, driver::DriverRequest::CardUnregister, device->registration);
    }
    driver::CloseDriver(device->link);
    delete device;
}

void Forget(BridgeDevice* device) { delete device; }

void CloseAsInUse(BridgeDevice* device) {
    platform::log::NoteCause("the driver granted a card that the board still holds");
    Close(device);
    std::snprintf(lastErrorText, sizeof lastErrorText, "%s", kCardInUseText);
}

}  // namespace galvor::bridge
