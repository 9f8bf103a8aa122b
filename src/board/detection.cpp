// Driver check, board detection and board identifiers.
#include "board/detection.h"

#include "board/library.h"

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

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_DriverInit(void) {
    driver::DriverLink link;
    if (!driver::OpenDriver(link)) return GALVOR_DriverOpenError;
    driver::CloseDriver(link);
    AllLocks locks;
    library.driverReady.store(true);
    for (Board& board : library.boards) UpdateWindows(board);
    return GALVOR_NoError;
}

GALVOR_API uint32_t GALVOR_CALL GALVOR_DetectBoards(void) {
    AllLocks locks;
    ++library.detections;
    library.boardCount.store(0);
    for (Board& board : library.boards) UpdateWindows(board);
    driver::DriverLink link;
    if (!OpenRecentDriver(link)) return 0;
    // Open boards are forgotten, not closed: their devices stay live for
    // the interrupt exports.
    for (Board& board : library.boards) board.open.store(false);
    const PciScanRecord scan = driver::ScanPci(link, GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID);
    std::uint32_t count = 0;
    for (std::uint32_t card = 0; card < scan.cardCount; ++card) {
        if (!IsBoard(link, scan.cardSlots[card])) continue;
        if (count < GALVOR_MAX_BOARDS) library.boards[count].location = scan.cardSlots[card];
        ++count;
    }
    driver::CloseDriver(link);
    library.boardCount.store(count);
    return count;
}

// Every board has the ids of its kind: detection counts only those.
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardId(uint32_t board, uint32_t* vendorId, uint32_t* deviceId,
                                                  uint32_t* subsystemVendorId, uint32_t* subsystemId) {
    if (!library.driverReady.load()) return GALVOR_DriverNotInit;
    if (board == 0) return GALVOR_BoardNumberZero;
    if (board > library.boardCount.load() || BoardOf(board) == nullptr) return GALVOR_BoardOutOfRange;
    if (vendorId != nullptr) *vendorId = GALVOR_BOARD_VENDOR_ID;
    if (deviceId != nullptr) *deviceId = GALVOR_BOARD_DEVICE_ID;
    if (subsystemVendorId != nullptr) *subsystemVendorId = GALVOR_BOARD_SUBSYSTEM_VENDOR_ID;
    if (subsystemId != nullptr) *subsystemId = GALVOR_BOARD_SUBSYSTEM_ID;
    return GALVOR_NoError;
}

}
