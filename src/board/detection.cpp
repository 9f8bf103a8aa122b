// Driver check, board detection and board identifiers.
#include "board/detection.h"

#include "board/export_log.h"
#include "board/library.h"
#include "platform/debug_log.h"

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
    // The driver did open but is too old. Callers return on false without closing, so the link has
    // to be closed here.
    driver::CloseDriver(link);
    return false;
}

std::uint32_t ReadPciConfig(const driver::DriverLink& link, const PciSlot& slot, std::uint32_t offset,
                            std::uint32_t width) {
    if (width < 1 || width > 4) return 0;
    // The offset is rounded down to its dword and the wanted byte shifted to the bottom: offset
    // 0x2E reads the dword at 0x2C and shifts it right by 16.
    const std::uint32_t dword = driver::ReadConfig(link, slot, offset & ~3u) >> (8 * (offset % 4));
    // Width 2 gives the mask 0xFFFF. Width 4 skips the mask, since shifting a 32-bit value by 32
    // is undefined.
    return width == 4 ? dword : dword & ((1u << (8 * width)) - 1);
}

namespace {

std::uint32_t DetectBoards() {
    AllLocks locks;
    ++library.detections;
    library.boardCount.store(0);
    for (Board& board : library.boards) UpdateWindows(board);
    driver::DriverLink link;
    if (!OpenRecentDriver(link)) {
        if (platform::log::On(platform::log::Level::Failures)) {
            platform::log::Write(platform::log::Level::Failures, "GALVOR_DetectBoards() counts no board: %s",
                                 platform::log::Cause());
        }
        return 0;
    }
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

std::int32_t ReadBoardId(std::uint32_t board, std::uint32_t* vendorId, std::uint32_t* deviceId,
                         std::uint32_t* subsystemVendorId, std::uint32_t* subsystemId) {
    if (!library.driverReady.load()) return GALVOR_DriverNotInit;
    if (board == 0) return GALVOR_BoardNumberZero;
    if (board > library.boardCount.load() || BoardOf(board) == nullptr) return GALVOR_BoardOutOfRange;
    if (vendorId != nullptr) *vendorId = GALVOR_BOARD_VENDOR_ID;
    if (deviceId != nullptr) *deviceId = GALVOR_BOARD_DEVICE_ID;
    if (subsystemVendorId != nullptr) *subsystemVendorId = GALVOR_BOARD_SUBSYSTEM_VENDOR_ID;
    if (subsystemId != nullptr) *subsystemId = GALVOR_BOARD_SUBSYSTEM_ID;
    return GALVOR_NoError;
}

}  // namespace

}  // namespace galvor::board

using namespace galvor;
using namespace galvor::board;

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_DriverInit(void) {
    BeginExport(0);
    driver::DriverLink link;
    if (!driver::OpenDriver(link)) return Returned(int32_t{GALVOR_DriverOpenError}, "%s()", "GALVOR_DriverInit");
    driver::CloseDriver(link);
    AllLocks locks;
    library.driverReady.store(true);
    for (Board& board : library.boards) UpdateWindows(board);
    return Returned(int32_t{GALVOR_NoError}, "%s()", "GALVOR_DriverInit");
}

// A driver that cannot be opened, or is too old, counts no board: a set-up
// problem, which the log reports at level 1.
GALVOR_API uint32_t GALVOR_CALL GALVOR_DetectBoards(void) {
    BeginExport(0);
    const uint32_t count = DetectBoards();
    ReportCall("GALVOR_DetectBoards() = %u", count);
    return count;
}

// Every board has the ids of its kind: detection counts only those.
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardId(uint32_t board, uint32_t* vendorId, uint32_t* deviceId,
                                                  uint32_t* subsystemVendorId, uint32_t* subsystemId) {
    BeginExport(board);
    return Returned(ReadBoardId(board, vendorId, deviceId, subsystemVendorId, subsystemId),
                    "GALVOR_ReadBoardId(%u, %p, %p, %p, %p)", board, static_cast<void*>(vendorId),
                    static_cast<void*>(deviceId), static_cast<void*>(subsystemVendorId),
                    static_cast<void*>(subsystemId));
}

}
