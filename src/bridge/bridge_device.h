// One opened PCI card with a 9050 bridge, as the driver shows it: its link,
// its registration, its location, its address spaces and its interrupt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "driver/driver_link.h"
#include "galvor_bridge.h"
#include "galvor_pci.h"

namespace galvor::bridge {

struct BridgeDevice;

// The address spaces the system uses: the bridge's registers through its
// memory window and its I/O window, and the board's register window.
enum SpaceIndex : std::uint32_t {
    BridgeRegisterSpace = GALVOR_BRIDGE_REGISTER_SPACE,
    BridgeRegisterIoSpace = GALVOR_BRIDGE_IO_REGISTER_SPACE,
    BoardRegisterSpace = GALVOR_BOARD_REGISTER_SPACE,
};
// Spaces 0 to 5 stand for the base address registers, space 6 for the
// expansion ROM base (galvor_pci.h).

struct AddressSpaceDesc {
    std::uint32_t itemIndex;  // the space's item in the registration's resources
    bool memory;              // memory-mapped, else a port range
    bool active;              // the card has a range for this space
};

// What an access needs of an active space, copied from its item when the
// spaces are detected, so that the register path is one load away from the
// device: the mapped address (memory spaces) and the length, which never
// exceeds the length the open registered.
struct SpaceWindow {
    std::uintptr_t mappedAddress;
    std::uint32_t length;
};

// The fields are the bridge layer's own: everything else reaches a device
// through the functions below and those of the bridge's other headers.
struct BridgeDevice {
    driver::DriverLink link;
    bool interruptWanted;
    InterruptRecord interruptRecord;
    TransferRecord killCommand;  // what the driver does on each interrupt, while it is enabled
    PciSlot slot;
    std::array<AddressSpaceDesc, GALVOR_PCI_ADDRESS_SPACES> spaces;
    CardRegistrationRecord registration;
    std::array<SpaceWindow, GALVOR_PCI_ADDRESS_SPACES> windows;
};

// The text of the calling thread's last failed Open; empty after a
// successful one. No export hands it out: it tells a debugger, or a test,
// which step of the open failed. Each thread has its own, since opens of
// different boards may run at the same time.
inline constexpr std::size_t kLastErrorTextBytes = 1024;
extern thread_local char lastErrorText[kLastErrorTextBytes];

// Opens the card at `slot`, found again among the cards that the driver
// lists with the vendor and device id, and registers it (with its interrupt
// when bit 0 of interruptWanted is set). On true the new device is in the
// place; on false the place is untouched, nothing stays open or registered
// and lastErrorText says why: a card no longer listed is out of range of the
// available cards.
bool Open(BridgeDevice** place, std::uint32_t vendor, std::uint32_t device, const PciSlot& slot,
          std::uint32_t interruptWanted);

// Unregisters the card, closes the link and releases the device, whose
// interrupt is stopped: no wait thread uses its interrupt record any more.
void Close(BridgeDevice* device);

// Releases the memory of a device whose link and registration belong to a
// driver device that is gone: nothing is sent.
void Forget(BridgeDevice* device);

// Releases a device opened while another device of its card is still held
// (a driver that granted the card twice), with the text of a card in use.
void CloseAsInUse(BridgeDevice* device);

// False for space indexes beyond the seven.
inline bool IsSpaceActive(const BridgeDevice& device, std::uint32_t space) {
    return space < GALVOR_PCI_ADDRESS_SPACES && device.spaces[space].active;
}

// What detection found for one of the seven spaces.
inline const AddressSpaceDesc& Space(const BridgeDevice& device, std::uint32_t space) {
    return device.spaces[space];
}

// An active space's item in the registration's resources.
inline const CardItem& SpaceItem(const BridgeDevice& device, std::uint32_t space) {
    return device.registration.resources.items[device.spaces[space].itemIndex];
}

// An active space's window, as accesses use it.
inline const SpaceWindow& Window(const BridgeDevice& device, std::uint32_t space) { return device.windows[space]; }

}  // namespace galvor::bridge
