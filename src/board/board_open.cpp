// Opening, closing and the open status of boards.
#include "board/board_state.h"
#include "bridge/bridge_device.h"
#include "interrupt/board_interrupt.h"
#include "platform/whole_value.h"

using namespace galvor;
using namespace galvor::board;
using galvor::platform::LoadWhole;
using galvor::platform::StoreWhole;

namespace {

// Board n's table index when n is counted by detection and names one of the
// eight entries. Board 0 wraps to the largest index and is refused too.
std::optional<std::uint32_t> CountedBoardIndex(std::uint32_t board) {
    const std::uint32_t index = board - 1;
    if (index >= LoadWhole(boardTable.boardCount) || index >= GALVOR_MAX_BOARDS) return std::nullopt;
    return index;
}

// Closes an open board's device, its interrupt service stopped first so that
// no thread is left using a released device. False, with the board left
// open, when the service cannot be stopped.
bool CloseOpenBoard(std::uint32_t index) {
    if (!interrupt::StopBeforeClose(index)) return false;
    StoreWhole<std::uint8_t>(boardTable.openFlags[index], 0);
    StoreWhole(boardTable.deviceLive[index], false);
    bridge::Close(LoadWhole(boardTable.devices[index]));
    return true;
}

}  // namespace

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_OpenBoard(uint32_t board, int32_t interruptWish) {
    const auto index = CountedBoardIndex(board);
    if (!index) return GALVOR_BoardOutOfRange;
    BoardIdRecord& ids = boardTable.boardIds[*index];
    bridge::BridgeDevice* device = nullptr;
    if (!bridge::Open(&device, LoadWhole(ids.vendorId), LoadWhole(ids.deviceId), boardTable.boardSlots[*index],
                      interruptWish != 0 ? 1 : 0)) {
        return GALVOR_OpenFailed;
    }
    // Callbacks of other boards and the re-arm thread may look at the entry
    // meanwhile: the device is stored before the flags that make it reachable.
    StoreWhole(boardTable.devices[*index], device);
    StoreWhole(boardTable.deviceLive[*index], true);
    StoreWhole<std::uint8_t>(boardTable.openFlags[*index], 1);
    return GALVOR_NoError;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardStatus(uint32_t board) {
    const auto index = BoardIndex(board);
    return index ? LoadWhole(boardTable.openFlags[*index]) : 0;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_CloseBoard(uint32_t board) {
    const auto index = CountedBoardIndex(board);
    if (!index) return GALVOR_BoardOutOfRange;
    if (LoadWhole(boardTable.openFlags[*index]) == 0) return GALVOR_BoardNotOpen;
    return CloseOpenBoard(*index) ? GALVOR_NoError : GALVOR_IntStopTimeout;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_CloseAll(void) {
    bool leftOpen = false;
    const std::uint32_t count = LoadWhole(boardTable.boardCount);
    for (std::uint32_t index = 0; index < count && index < GALVOR_MAX_BOARDS; ++index) {
        if (LoadWhole(boardTable.openFlags[index]) != 0 && !CloseOpenBoard(index)) {
            leftOpen = true;
            continue;
        }
        StoreWhole<std::uint8_t>(boardTable.openFlags[index], 0);
    }
    // A board left open stays within reach, to be closed later.
    if (!leftOpen) StoreWhole<std::uint32_t>(boardTable.boardCount, 0);
    return GALVOR_NoError;
}

}
