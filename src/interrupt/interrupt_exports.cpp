// The interrupt control exports: install callbacks, enable and disable a
// board's interrupt, remove all callbacks.
#include "board/export_log.h"
#include "board/library.h"
#include "bridge/interrupt_control.h"
#include "interrupt/board_interrupt.h"
#include "platform/debug_log.h"

using namespace galvor;
using namespace galvor::interrupt;
using board::Board;
using board::BoardOf;

namespace {

namespace log = platform::log;

std::int16_t InstallCallBack(std::uint32_t board, std::uint32_t mode, GalvorBoardCallback callback) {
    Board* record = BoardOf(board);
    std::unique_lock<std::mutex> lock;
    if (record != nullptr) {
        lock = std::unique_lock(record->lock);
        // Before the arguments are checked: a refused install masks the
        // board's interrupt all the same.
        if (bridge::BridgeDevice* device = board::LiveDevice(*record)) {
            bridge::WriteInterruptControl(*device, bridge::ControlWrite::InstallMask, 0);
        }
    }
    if (mode == 0 || mode > 2) return GALVOR_InvalidIntMode;
    if (record == nullptr) log::NoteCause("board number not among 1 to 8");
    if (callback == nullptr) log::NoteCause("the callback is NULL");
    if (record == nullptr || callback == nullptr) return GALVOR_IntError;
    record->interrupt.mode.store(static_cast<std::uint8_t>(mode));
    record->interrupt.installed = true;
    record->interrupt.callback.store(callback);
    return GALVOR_NoError;
}

std::int16_t EnableInt(std::uint32_t board) {
    Board* record = BoardOf(board);
    if (record == nullptr) {
        log::NoteCause("board number not among 1 to 8");
        return GALVOR_IntError;
    }
    std::unique_lock lock(record->lock);
    // Enabled, or still stopping, or closing: nothing changes.
    if (record->interrupt.session || record->closes != 0) {
        log::NoteCause(record->closes != 0 ? "a close of the board is under way"
                                           : "the interrupt is enabled already, or its stop has not completed");
        return GALVOR_IntError;
    }
    if (!record->interrupt.installed) {
        log::NoteCause("no callback is installed (GALVOR_InstallCallBackFunc), or a disable or remove-all forgot it");
        return GALVOR_IntError;
    }
    if (EnablingValue(record->interrupt.mode.load()) == 0) return GALVOR_InvalidIntMode;
    if (board::LiveDevice(*record) == nullptr) {
        log::NoteCause("the board is not open");
        return GALVOR_IntError;
    }
    return StartInterrupt(*record, lock) ? GALVOR_NoError : GALVOR_IntError;
}

std::int16_t DisableInt(std::uint32_t board) {
    Board* record = BoardOf(board);
    if (record == nullptr) return GALVOR_NoError;
    // It cannot wait for the thread it runs on: nothing changes.
    if (InOwnCallback(*record)) {
        log::NoteCause("called from the board's own callback, whose thread it would wait for");
        return GALVOR_IntStopTimeout;
    }
    std::unique_lock lock(record->lock);
    record->interrupt.installed = false;
    if (!record->interrupt.session) {
        if (bridge::BridgeDevice* device = board::LiveDevice(*record)) {
            bridge::WriteInterruptControl(*device, bridge::ControlWrite::Disable, 0);
        }
        return GALVOR_NoError;
    }
    return StopInterrupt(*record, lock) == StopEnd::Ended ? GALVOR_NoError : GALVOR_IntStopTimeout;
}

}  // namespace

extern "C" {

GALVOR_API int16_t GALVOR_CALL GALVOR_InstallCallBackFunc(uint32_t board, uint32_t mode,
                                                          GalvorBoardCallback callback) {
    board::BeginExport(board);
    return board::Returned(InstallCallBack(board, mode, callback), "GALVOR_InstallCallBackFunc(%u, %u, %p)", board,
                           mode, reinterpret_cast<void*>(callback));
}

GALVOR_API int16_t GALVOR_CALL GALVOR_RemoveAllCallBackFunc(void) {
    board::BeginExport(0);
    {
        board::AllLocks locks;
        for (Board& record : board::library.boards) ForgetInstall(record);
    }
    return board::Returned(int16_t{GALVOR_NoError}, "%s()", "GALVOR_RemoveAllCallBackFunc");
}

GALVOR_API int16_t GALVOR_CALL GALVOR_EnableInt(uint32_t board) {
    board::BeginExport(board);
    return board::Returned(EnableInt(board), "GALVOR_EnableInt(%u)", board);
}

GALVOR_API int16_t GALVOR_CALL GALVOR_DisableInt(uint32_t board) {
    board::BeginExport(board);
    return board::Returned(DisableInt(board), "GALVOR_DisableInt(%u)", board);
}

}
