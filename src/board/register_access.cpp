// The register exports: bytes and words in the board's register window,
// dwords in the bridge's register window, one access each.
#include "board/board_state.h"
#include "bridge/space_access.h"
#include "platform/whole_value.h"

using namespace galvor;
using namespace galvor::board;
using galvor::platform::LoadWhole;

namespace {

// The tests every register export makes, in order; on success the board's
// open device, found without opening anything.
int32_t FindOpenDevice(uint32_t board, bridge::BridgeDevice*& device) {
    if (LoadWhole(boardTable.driverReady) == 0) return GALVOR_DriverNotInit;
    if (board == 0) return GALVOR_BoardNumberZero;
    if (board > LoadWhole(boardTable.boardCount) || board > GALVOR_MAX_BOARDS) return GALVOR_BoardOutOfRange;
    // The open flag is stored after the device: a device seen open is whole.
    if (LoadWhole(boardTable.openFlags[board - 1]) == 0) return GALVOR_BoardNotOpen;
    device = LoadWhole(boardTable.devices[board - 1]);
    return GALVOR_NoError;
}

template <typename Unit>
int32_t WriteRegister(uint32_t board, uint32_t space, uint32_t offset, uint32_t value) {
    bridge::BridgeDevice* device = nullptr;
    if (const int32_t refused = FindOpenDevice(board, device)) return refused;
    return bridge::WriteSpace(*device, space, offset, static_cast<Unit>(value)) ? GALVOR_NoError
                                                                                : GALVOR_AccessFailed;
}

template <typename Unit>
int32_t ReadRegister(uint32_t board, uint32_t space, uint32_t offset, Unit* out) {
    bridge::BridgeDevice* device = nullptr;
    if (const int32_t refused = FindOpenDevice(board, device)) return refused;
    // The read stores through `out` once, and only when it succeeds.
    return out != nullptr && bridge::ReadSpace(*device, space, offset, *out) ? GALVOR_NoError : GALVOR_AccessFailed;
}

}  // namespace

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_WriteByte(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister<uint8_t>(board, bridge::BoardRegisterSpace, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_WriteWord(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister<uint16_t>(board, bridge::BoardRegisterSpace, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadByte(uint32_t board, uint32_t offset, uint8_t* value) {
    return ReadRegister(board, bridge::BoardRegisterSpace, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadWord(uint32_t board, uint32_t offset, uint16_t* value) {
    return ReadRegister(board, bridge::BoardRegisterSpace, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_WritePciDword(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister<uint32_t>(board, bridge::BridgeRegisterSpace, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadPciDword(uint32_t board, uint32_t offset, uint32_t* value) {
    return ReadRegister(board, bridge::BridgeRegisterSpace, offset, value);
}

}
