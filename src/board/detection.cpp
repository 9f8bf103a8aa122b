// Driver check, board detection and board identifiers.
#include "board/detection.h"

#include "board/board_state.h"
#include "platform/whole_value.h"

namespace galvor::board {
namespace {

bool IsBoard(const driver::DriverLink& link, const PciSlot& slot) {
    // Both ids are read for every card, whatever the first one gave.
    const std::uint32_t subsystemVendorId = ReadPciConfig(link, slot, GALVOR_PCI_SUBSYSTEM_VENDOR_ID, 2);
    const std::uint32_t subsystemId = ReadPciConfig(link, slot, GALVOR_PCI_SUBSYSTEM_ID, 2);
    return subsystemVendorId == GALVOR_BOARD_SUBSYSTEM_VENDOR_ID && subsystemId == GALVOR_BOARD_SUBSYSTEM_ID;
}

}  // namespace

bool OpenRecentDriver(driver::DriverLink& link) {
    if (!driver::OpenDriver(link)) return false;
    if (driver::IsRecentDriver(link)) return true;
    driver::CloseDriver(link);
    return false;
}

std::uint32_t ReadPciConfig(const driver::DriverLink& link, const PciSlot& slot, std::uint32_t offset,
                            std::uint32_t width) {
    if (width < 1 || width > 4) return 0;
    const std::uint32_t dword = driver::ReadConfig(link, slot, offset & ~3u) >> (8 * (offset % 4));
    return width == 4 ? dword : dword & ((1u << (8 * width)) - 1);
}

}  // namespace galvor::board

using namespace galvor;
using namespace galvor::board;
using galvor::platform::LoadWhole;
using galvor::platform::StoreWhole;

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_DriverInit(void) {
    driver::DriverLink link;
    if (!driver::OpenDriver(link)) return GALVOR_DriverOpenError;
    driver::CloseDriver(link);
    StoreWhole<std::uint32_t>(boardTable.driverReady, 1);
    return GALVOR_NoError;
}

GALVOR_API uint32_t GALVOR_CALL GALVOR_DetectBoards(void) {
    StoreWhole<std::uint32_t>(boardTable.boardCount, 0);
    driver::DriverLink link;
    if (!OpenRecentDriver(link)) return 0;
    for (std::uint32_t index = 0; index < GALVOR_MAX_BOARDS; ++index) {
        StoreWhole<std::uint8_t>(boardTable.openFlags[index], 0);
        BoardIdRecord& ids = boardTable.boardIds[index];
        StoreWhole(ids.vendorId, GALVOR_BOARD_VENDOR_ID);
        StoreWhole(ids.deviceId, GALVOR_BOARD_DEVICE_ID);
        StoreWhole(ids.subsystemVendorId, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID);
        StoreWhole(ids.subsystemId, GALVOR_BOARD_SUBSYSTEM_ID);
    }
    const PciScanRecord scan = driver::ScanPci(link, GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID);
    std::uint32_t count = 0;
    for (std::uint32_t card = 0; card < scan.cardCount; ++card) {
        if (!IsBoard(link, scan.cardSlots[card])) continue;
        if (count < GALVOR_MAX_BOARDS) boardTable.boardSlots[count] = scan.cardSlots[card];
        ++count;
    }
    driver::CloseDriver(link);
    StoreWhole(boardTable.boardCount, count);
    return count;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardId(uint32_t board, uint32_t* vendorId, uint32_t* deviceId,
                                                  uint32_t* subsystemVendorId, uint32_t* subsystemId) {
    if (LoadWhole(boardTable.driverReady) == 0) return GALVOR_DriverNotInit;
    if (board == 0) return GALVOR_BoardNumberZero;
    const auto index = BoardIndex(board);
    if (board > LoadWhole(boardTable.boardCount) || !index) return GALVOR_BoardOutOfRange;
    BoardIdRecord& ids = boardTable.boardIds[*index];
    if (vendorId != nullptr) *vendorId = LoadWhole(ids.vendorId);
    if (deviceId != nullptr) *deviceId = LoadWhole(ids.deviceId);
    if (subsystemVendorId != nullptr) *subsystemVendorId = LoadWhole(ids.subsystemVendorId);
    if (subsystemId != nullptr) *subsystemId = LoadWhole(ids.subsystemId);
    return GALVOR_NoError;
}

}
