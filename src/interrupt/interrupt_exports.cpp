// The interrupt control exports: install callbacks, enable and disable a
// board's interrupt, remove all callbacks.
#include "board/board_state.h"
#include "bridge/interrupt_control.h"
#include "bridge/space_access.h"
#include "interrupt/board_interrupt.h"
#include "interrupt/interrupt_service.h"
#include "interrupt/interrupt_slots.h"
#include "platform/whole_value.h"

using namespace galvor;
using namespace galvor::interrupt;
using board::BoardIndex;
using board::LiveDevice;
using platform::LoadWhole;
using platform::StoreWhole;

extern "C" {

GALVOR_API int16_t GALVOR_CALL GALVOR_InstallCallBackFunc(uint32_t board, uint32_t mode, GalvorBoardCallback callback) {
    const auto index = BoardIndex(board);
    if (index) WriteControlByte(LiveDevice(*index), bridge::BridgeRegisterIoSpace, 0);
    if (mode == 0 || mode > 2) return GALVOR_InvalidIntMode;
    if (!index || callback == nullptr) return GALVOR_IntError;
    BoardInterruptSlot& slot = interruptSlots[*index];
    StoreWhole(slot.mode, static_cast<std::uint8_t>(mode));
    StoreWhole<std::uint8_t>(slot.installed, 1);
    StoreWhole(slot.callback, callback);
    return GALVOR_NoError;
}

GALVOR_API int16_t GALVOR_CALL GALVOR_RemoveAllCallBackFunc(void) {
    for (std::uint32_t index = 0; index < GALVOR_MAX_BOARDS; ++index) {
        bridge::BridgeDevice* device = LiveDevice(index);
        if (LoadWhole(interruptSlots[index].installed) != 0 && device != nullptr) {
            bridge::WriteDword(*device, bridge::BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL, 0);
        }
    }
    ResetInterruptSlots();
    return GALVOR_NoError;
}

GALVOR_API int16_t GALVOR_CALL GALVOR_EnableInt(uint32_t board) {
    const auto index = BoardIndex(board);
    // A board whose re-arm thread still runs keeps its flags: clearing them
    // could cancel a stop or drop a due re-enable.
    if (!index || RearmThreadAlive(*index)) return GALVOR_IntError;
    BoardInterruptSlot& slot = interruptSlots[*index];
    ClearStop(*index);
    StoreWhole<std::uint16_t>(slot.pending, 0);
    if (LoadWhole(slot.installed) == 0) return GALVOR_IntError;
    if (EnablingValue(LoadWhole(slot.mode)) == 0) return GALVOR_InvalidIntMode;
    bridge::BridgeDevice* device = LiveDevice(*index);
    if (device == nullptr || bridge::IntIsEnabled(*device)) return GALVOR_IntError;
    // The handshake below waits for the new thread's first state.
    StoreWhole<std::uint16_t>(slot.rearmState, RearmIdle);
    if (!PrepareService(*index, *device)) return GALVOR_IntError;
    if (!bridge::IntEnable(*device, BoardInterruptTrampoline(*index))) {
        ReleaseService(*index);
        return GALVOR_IntError;
    }

    const bool armed = StartRearmThread(*index) &&
                       PollUntil([&slot] { return LoadWhole(slot.rearmState) != RearmIdle; });
    if (!armed) {
        RequestStop(*index);
        WriteControlByte(device, bridge::BridgeRegisterSpace, 0);
        if (bridge::IntDisable(*device) && !RearmThreadAlive(*index)) ReleaseService(*index);
        return GALVOR_IntError;
    }
    WriteControlByte(device, bridge::BridgeRegisterSpace, EnablingValue(LoadWhole(slot.mode)));
    return GALVOR_NoError;
}

GALVOR_API int16_t GALVOR_CALL GALVOR_DisableInt(uint32_t board) {
    const auto index = BoardIndex(board);
    if (!index) return GALVOR_NoError;
    if (InOwnCallback(*index)) return GALVOR_IntStopTimeout;
    StoreWhole<std::uint8_t>(interruptSlots[*index].installed, 0);
    return StopBoardInterrupt(*index) == StopResult::Stopped ? GALVOR_NoError : GALVOR_IntStopTimeout;
}

}
