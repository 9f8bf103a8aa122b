// Opening, closing and the open status of boards.
#include "board/board_state.h"
#include "bridge/bridge_device.h"
#include "interrupt/board_interrupt.h"
#include "platform/platform.h"

using namespace galvor;
using namespace galvor::board;

namespace {

// Board n's table index when n is counted by detection and names one of the
// eight entries. Board 0 wraps to the largest index and is refused too.
std::optional<std::uint32_t> CountedBoardIndex(std::uint32_t board) {
    const std::uint32_t index = board - 1;
    if (index >= boardTable.boardCount || index >= kBoardSlots) return std::nullopt;
    return index;
}

// Closes an open board's device, its interrupt service stopped first so that
// no thread is left using a released device. False, with the board left
// open, when the service cannot be stopped.
bool CloseOpenBoard(std::uint32_t index) {
    if (!interrupt::StopBeforeClose(index)) return false;
    bridge::Close(boardTable.devices[index]);
    boardTable.deviceLive[index] = 0;
    boardTable.openFlags[index] = 0;
    return true;
}

}  // namespace

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_OpenBoard(uint32_t board, int32_t interruptWish) {
    const auto index = CountedBoardIndex(board);
    if (!index) return GALVOR_BoardOutOfRange;
    const BoardIdRecord& ids = boardTable.boardIds[*index];
    bridge::BridgeDevice* device = nullptr;
    if (!bridge::Open(&device, ids.vendorId, ids.deviceId, *index, interruptWish != 0 ? 1 : 0)) {
        return GALVOR_OpenFailed;
    }
    // The board's re-arm thread loads the pointer at each access.
    platform::StoreWhole(boardTable.devices[*index], device);
    boardTable.deviceLive[*index] = 1;
    boardTable.openFlags[*index] = 1;
    return GALVOR_NoError;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardStatus(uint32_t board) {
    const auto index = BoardIndex(board);
    return index ? boardTable.openFlags[*index] : 0;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_CloseBoard(uint32_t board) {
    const auto index = CountedBoardIndex(board);
    if (!index) return GALVOR_BoardOutOfRange;
    if (boardTable.openFlags[*index] == 0) return GALVOR_BoardNotOpen;
    return CloseOpenBoard(*index) ? GALVOR_NoError : GALVOR_IntStopTimeout;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_CloseAll(void) {
    bool leftOpen = false;
    for (std::uint32_t index = 0; index < boardTable.boardCount && index < kBoardSlots; ++index) {
        if (boardTable.openFlags[index] != 0 && !CloseOpenBoard(index)) {
            leftOpen = true;
            continue;
        }
        boardTable.openFlags[index] = 0;
    }
    // A board left open stays within reach, to be closed later.
    if (!leftOpen) boardTable.boardCount = 0;
    return GALVOR_NoError;
}

}
