// Opening, closing and the open status of boards.
#include <bitset>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "board/export_log.h"
#include "board/library.h"
#include "bridge/bridge_device.h"
#include "platform/debug_log.h"

using namespace galvor;
using namespace galvor::board;

namespace {

// Board n's record when n is counted by detection and names one of the
// eight. Board 0 is refused too.
Board* CountedBoard(std::uint32_t board) {
    return board <= library.boardCount.load() ? BoardOf(board) : nullptr;
}

// Closes an open board, its interrupt stopped first so that no thread is
// left using a released device. The lock is let go while the close waits for
// the interrupt's threads. False, with the board left open, when its
// interrupt could not be stopped.
bool CloseOpenBoard(Board& board, std::unique_lock<std::mutex>& lock) {
    bridge::BridgeDevice* const device = LiveDevice(board);
    ++board.closes;
    bool stopped = true;
    while (stopped && board.interrupt.session) {
        stopped = interrupt::StopInterrupt(board, lock) == interrupt::StopEnd::Ended;
    }
    --board.closes;
    if (!stopped) return false;
    // Another close may have released it meanwhile.
    if (LiveDevice(board) == device && device != nullptr) ReleaseDevice(board);
    return true;
}

std::int32_t OpenBoard(std::uint32_t board, std::int32_t interruptWish) {
    Board* record = CountedBoard(board);
    if (record == nullptr) return GALVOR_BoardOutOfRange;
    std::lock_guard lock(record->lock);
    if (board > library.boardCount.load()) return GALVOR_BoardOutOfRange;
    bridge::BridgeDevice* device = nullptr;
    if (!bridge::Open(&device, GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, record->location,
                      interruptWish != 0 ? 1 : 0)) {
        return GALVOR_OpenFailed;
    }
    // The board keeps the device it holds, open or forgotten by detection.
    if (LiveDevice(*record) != nullptr) {
        bridge::CloseAsInUse(device);
        return GALVOR_OpenFailed;
    }
    record->device.store(device);
    record->open.store(true);
    UpdateWindows(*record);
    return GALVOR_NoError;
}

std::int32_t CloseBoard(std::uint32_t board) {
    Board* record = CountedBoard(board);
    if (record == nullptr) return GALVOR_BoardOutOfRange;
    if (!record->open.load()) return GALVOR_BoardNotOpen;
    // It cannot wait for the thread it runs on.
    if (interrupt::InOwnCallback(*record)) {
        platform::log::NoteCause("called from the board's own callback, whose thread it would wait for");
        return GALVOR_IntStopTimeout;
    }
    std::unique_lock lock(record->lock);
    if (!record->open.load()) return GALVOR_BoardNotOpen;
    return CloseOpenBoard(*record, lock) ? GALVOR_NoError : GALVOR_IntStopTimeout;
}

// Rounds until nothing is left to close: each asks every open board's
// interrupt to stop, waits for all of them together without the locks, then
// releases the boards whose interrupts stopped. A board it cannot stop (its
// own callback's, one whose callback runs while another callback asks, one
// whose wait the driver does not end) stays open and reachable, and so does
// the board count. A detection made while the locks are let go counts the
// boards afresh and forgets the open ones: the close-all still releases
// those it was stopping, and then ends with the detection's count, as if it
// had run whole before the detection.
std::int32_t CloseAll() {
    std::bitset<GALVOR_MAX_BOARDS> leftOpen;
    std::optional<std::uint32_t> detectionsAtStart;
    for (;;) {
        std::vector<Board*> stopping;
        std::vector<bridge::BridgeDevice*> devices;
        std::vector<std::shared_ptr<interrupt::Session>> sessions;
        {
            AllLocks locks;
            if (!detectionsAtStart) detectionsAtStart = library.detections;
            const std::uint32_t count = library.boardCount.load();
            for (Board& board : library.boards) {
                const std::uint32_t number = NumberOf(board);
                if (number > count || !board.open.load() || leftOpen[number - 1]) continue;
                if (interrupt::InOwnCallback(board)) {
                    leftOpen.set(number - 1);
                } else if (auto session = interrupt::RequestStop(board)) {
                    ++board.closes;
                    stopping.push_back(&board);
                    devices.push_back(LiveDevice(board));
                    sessions.push_back(std::move(session));
                } else {
                    ReleaseDevice(board);
                }
            }
            if (sessions.empty()) {
                if (leftOpen.none()) {
                    library.boardCount.store(0);
                    for (Board& board : library.boards) UpdateWindows(board);
                }
                return GALVOR_NoError;
            }
        }
        const std::vector<interrupt::StopEnd> ends = interrupt::WaitForStops(sessions);
        AllLocks locks;
        for (std::size_t i = 0; i < stopping.size(); ++i) {
            Board& board = *stopping[i];
            --board.closes;
            if (ends[i] != interrupt::StopEnd::Ended) {
                leftOpen.set(NumberOf(board) - 1);
                continue;
            }
            interrupt::FinishStop(board, sessions[i]);
            // Released whether or not a detection forgot the board meanwhile;
            // a device another close released already is not touched.
            if (!board.interrupt.session && LiveDevice(board) == devices[i]) ReleaseDevice(board);
        }
        if (library.detections != *detectionsAtStart) return GALVOR_NoError;
    }
}

}  // namespace

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_OpenBoard(uint32_t board, int32_t interruptWish) {
    BeginExport(board);
    return Returned(OpenBoard(board, interruptWish), "GALVOR_OpenBoard(%u, %d)", board, interruptWish);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardStatus(uint32_t board) {
    BeginExport(board);
    const Board* record = BoardOf(board);
    const int32_t open = record != nullptr && record->open.load() ? 1 : 0;
    ReportCall("GALVOR_ReadBoardStatus(%u) = %d", board, open);
    return open;
}

GALVOR_API int32_t GALVOR_CALL GALVOR_CloseBoard(uint32_t board) {
    BeginExport(board);
    return Returned(CloseBoard(board), "GALVOR_CloseBoard(%u)", board);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_CloseAll(void) {
    BeginExport(0);
    return Returned(CloseAll(), "%s()", "GALVOR_CloseAll");
}

}
