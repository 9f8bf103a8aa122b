// The library-wide board state: the board table and the version. All of it
// is static, zero at load and never freed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "galvor.h"
#include "galvor_pci.h"
#include "driver/driver_records.h"
#include "platform/whole_value.h"

namespace galvor::bridge {
struct BridgeDevice;
}

namespace galvor::board {

inline constexpr std::uint32_t kLibraryVersionNumber = 0x102;

// The four ids that GALVOR_ReadBoardId reports: nothing needs a fifth field.
struct BoardIdRecord {
    std::uint32_t vendorId;
    std::uint32_t deviceId;
    std::uint32_t subsystemVendorId;
    std::uint32_t subsystemId;
};

// Callbacks and the library's threads read the table while an application
// thread may change it: every field but boardSlots is only loaded and stored
// whole (platform::LoadWhole / StoreWhole), which costs the register path
// nothing. boardSlots is used by detection and opens alone, which never run
// at the same time.
struct BoardTable {
    std::array<BoardIdRecord, GALVOR_MAX_BOARDS> boardIds;
    // Where detection found the card of board n: the open looks for it there.
    std::array<PciSlot, GALVOR_MAX_BOARDS> boardSlots;
    std::uint32_t boardCount;  // not capped at eight: board numbers above eight are refused separately
    std::uint32_t driverReady;
    std::array<bridge::BridgeDevice*, GALVOR_MAX_BOARDS> devices;
    std::array<std::uint8_t, GALVOR_MAX_BOARDS> openFlags;
    // Board n's device is live: from a successful open to its close, whatever
    // the open flag says (detection clears the flag without closing).
    std::array<bool, GALVOR_MAX_BOARDS> deviceLive;
};

// Hidden from the shared library's exports, so that the code reaches the
// state directly rather than through the global offset table.
#pragma GCC visibility push(hidden)
extern BoardTable boardTable;
extern std::uint32_t LibraryVersion;
#pragma GCC visibility pop

// Run when a process attaches the library; the load entry points call it.
void ProcessAttach();

// The live device of a board index, or none.
inline bridge::BridgeDevice* LiveDevice(std::uint32_t index) {
    return platform::LoadWhole(boardTable.deviceLive[index]) ? platform::LoadWhole(boardTable.devices[index]) : nullptr;
}

// The table index of a board number, when it names one of the eight boards.
inline std::optional<std::uint32_t> BoardIndex(std::uint32_t board) {
    if (board == 0 || board > GALVOR_MAX_BOARDS) return std::nullopt;
    return board - 1;
}

}  // namespace galvor::board
