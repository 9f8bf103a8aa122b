// The register exports: bytes and words in the board's register window,
// dwords in the bridge's register window, one access each.
//
// The way taken almost always reads the board's published window without a
// lock: the thread names the board in its access slot, finds the window's
// count of start offsets for the unit, and accesses the mapped address (or,
// in a port window, makes the driver transfer) before it clears the slot. A
// close takes the window out of reach and waits until no slot names the
// board before it releases anything. Everything else (a board out of reach,
// an offset past the end, no window, a null out pointer, a thread's first
// access) takes the board's lock and finds its precise answer there.
#include "board/library.h"
#include "bridge/space_access.h"
#include "platform/access_guard.h"

using namespace galvor;
using namespace galvor::board;

namespace {

struct WindowOf {
    WindowIndex index;
    std::uint32_t space;
};
constexpr WindowOf kBoardRegisters{BoardWindow, bridge::BoardRegisterSpace};
constexpr WindowOf kBridgeRegisters{BridgeWindow, bridge::BridgeRegisterSpace};

template <typename Unit>
constexpr std::uint32_t kUnitIndex = sizeof(Unit) == 1 ? 0 : sizeof(Unit) == 2 ? 1 : 2;

// The tests every register export makes, in order, under the board's lock;
// on success the board's open device.
[[gnu::noinline]] int32_t Refusal(std::uint32_t board, std::unique_lock<std::mutex>& lock,
                                  bridge::BridgeDevice*& device) {
    if (!library.driverReady.load()) return GALVOR_DriverNotInit;
    if (board == 0) return GALVOR_BoardNumberZero;
    Board* record = BoardOf(board);
    if (board > library.boardCount.load() || record == nullptr) return GALVOR_BoardOutOfRange;
    lock = std::unique_lock(record->lock);
    if (board > library.boardCount.load()) return GALVOR_BoardOutOfRange;
    device = LiveDevice(*record);
    if (!record->open.load() || device == nullptr) return GALVOR_BoardNotOpen;
    return GALVOR_NoError;
}

// The locked way; it gives the thread its access slot for the next call.
template <typename Unit>
[[gnu::noinline]] int32_t ReadLocked(std::uint32_t board, WindowOf window, std::uint32_t offset, Unit* out) {
    if (platform::CurrentAccessSlot() == nullptr) platform::TakeAccessSlot();
    std::unique_lock<std::mutex> lock;
    bridge::BridgeDevice* device = nullptr;
    if (const int32_t refused = Refusal(board, lock, device)) return refused;
    return out != nullptr && bridge::ReadSpace(*device, window.space, offset, *out) ? GALVOR_NoError
                                                                                   : GALVOR_AccessFailed;
}

template <typename Unit>
[[gnu::noinline]] int32_t WriteLocked(std::uint32_t board, WindowOf window, std::uint32_t offset, Unit value) {
    if (platform::CurrentAccessSlot() == nullptr) platform::TakeAccessSlot();
    std::unique_lock<std::mutex> lock;
    bridge::BridgeDevice* device = nullptr;
    if (const int32_t refused = Refusal(board, lock, device)) return refused;
    return bridge::WriteSpace(*device, window.space, offset, value) ? GALVOR_NoError : GALVOR_AccessFailed;
}

// A port window's transfer, made while the thread's slot names the board.
template <typename Unit>
[[gnu::noinline]] int32_t ReadPort(const Board& board, WindowOf window, std::uint32_t offset, Unit* out) {
    return bridge::ReadSpace(*LiveDevice(board), window.space, offset, *out) ? GALVOR_NoError : GALVOR_AccessFailed;
}

template <typename Unit>
[[gnu::noinline]] int32_t WritePort(const Board& board, WindowOf window, std::uint32_t offset, Unit value) {
    return bridge::WriteSpace(*LiveDevice(board), window.space, offset, value) ? GALVOR_NoError
                                                                              : GALVOR_AccessFailed;
}

template <typename Unit>
int32_t ReadRegister(std::uint32_t board, WindowOf window, std::uint32_t offset, Unit* out) {
    platform::AccessSlot* slot = platform::CurrentAccessSlot();
    if (board - 1 < GALVOR_MAX_BOARDS && slot != nullptr && out != nullptr) {
        const Board& record = library.boards[board - 1];
        const RegisterWindow& published = record.windows[window.index];
        platform::EnterAccess(*slot, board);
        if (offset < published.starts[kUnitIndex<Unit>].load(std::memory_order_acquire)) {
            const std::uintptr_t address = published.address.load(std::memory_order_relaxed);
            int32_t result = GALVOR_NoError;
            if (address != 0) {
                *out = bridge::detail::LoadRegister<Unit>(address + offset);
            } else {
                result = ReadPort(record, window, offset, out);
            }
            platform::LeaveAccess(*slot);
            return result;
        }
        platform::LeaveAccess(*slot);
    }
    return ReadLocked(board, window, offset, out);
}

template <typename Unit>
int32_t WriteRegister(std::uint32_t board, WindowOf window, std::uint32_t offset, Unit value) {
    platform::AccessSlot* slot = platform::CurrentAccessSlot();
    if (board - 1 < GALVOR_MAX_BOARDS && slot != nullptr) {
        const Board& record = library.boards[board - 1];
        const RegisterWindow& published = record.windows[window.index];
        platform::EnterAccess(*slot, board);
        if (offset < published.starts[kUnitIndex<Unit>].load(std::memory_order_acquire)) {
            const std::uintptr_t address = published.address.load(std::memory_order_relaxed);
            int32_t result = GALVOR_NoError;
            if (address != 0) {
                bridge::detail::StoreRegister<Unit>(address + offset, value);
            } else {
                result = WritePort(record, window, offset, value);
            }
            platform::LeaveAccess(*slot);
            return result;
        }
        platform::LeaveAccess(*slot);
    }
    return WriteLocked(board, window, offset, value);
}

}  // namespace

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_WriteByte(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister(board, kBoardRegisters, offset, static_cast<uint8_t>(value));
}

GALVOR_API int32_t GALVOR_CALL GALVOR_WriteWord(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister(board, kBoardRegisters, offset, static_cast<uint16_t>(value));
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadByte(uint32_t board, uint32_t offset, uint8_t* value) {
    return ReadRegister(board, kBoardRegisters, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadWord(uint32_t board, uint32_t offset, uint16_t* value) {
    return ReadRegister(board, kBoardRegisters, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_WritePciDword(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister(board, kBridgeRegisters, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadPciDword(uint32_t board, uint32_t offset, uint32_t* value) {
    return ReadRegister(board, kBridgeRegisters, offset, value);
}

}
