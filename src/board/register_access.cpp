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

// Board n's published window, with its thread's slot naming the board.
template <WindowIndex kWindow>
const RegisterWindow& Published(std::uint32_t board) {
    return library.boards[board - 1].windows[kWindow];
}

// Whatever the way taken almost always leaves: a port window's transfer,
// made without a lock while the thread's slot names the board; else the
// locked way, which gives the thread its access slot for the next call and
// finds the exact answer. `access` makes the access on a device; `possible`
// is false for a read into a null pointer.
template <typename Unit, WindowIndex kWindow, typename Access>
int32_t Otherwise(std::uint32_t board, std::uint32_t offset, bool possible, Access access) {
    platform::AccessSlot* slot = platform::CurrentAccessSlot();
    if (board - 1 < GALVOR_MAX_BOARDS && slot != nullptr && possible) {
        platform::EnterAccess(*slot, board);
        if (offset < Published<kWindow>(board).portStarts[kUnitIndex<Unit>].load(std::memory_order_acquire)) {
            const bool made = access(*LiveDevice(library.boards[board - 1]));
            platform::LeaveAccess(*slot);
            return made ? GALVOR_NoError : GALVOR_AccessFailed;
        }
        platform::LeaveAccess(*slot);
    }
    if (slot == nullptr) platform::TakeAccessSlot();
    std::unique_lock<std::mutex> lock;
    bridge::BridgeDevice* device = nullptr;
    if (const int32_t refused = Refusal(board, lock, device)) return refused;
    return possible && access(*device) ? GALVOR_NoError : GALVOR_AccessFailed;
}

// With the export's own signature, so that the export reaches it by a jump
// and keeps to a few registers.
template <typename Unit, WindowIndex kWindow, std::uint32_t kSpace>
[[gnu::noinline]] int32_t GALVOR_CALL ReadOtherwise(std::uint32_t board, std::uint32_t offset, Unit* out) {
    return Otherwise<Unit, kWindow>(board, offset, out != nullptr, [&](bridge::BridgeDevice& device) {
        return bridge::ReadSpace(device, kSpace, offset, *out);
    });
}

template <typename Unit, WindowIndex kWindow, std::uint32_t kSpace>
[[gnu::noinline]] int32_t GALVOR_CALL WriteOtherwise(std::uint32_t board, std::uint32_t offset, std::uint32_t value) {
    return Otherwise<Unit, kWindow>(board, offset, true, [&](bridge::BridgeDevice& device) {
        return bridge::WriteSpace(device, kSpace, offset, static_cast<Unit>(value));
    });
}

// The way taken almost always: a memory window, reached without a lock.
// `access` makes the access at the mapped address.
template <typename Unit, WindowIndex kWindow, typename Access>
inline bool Mapped(std::uint32_t board, std::uint32_t offset, Access access) {
    platform::AccessSlot* slot = platform::CurrentAccessSlot();
    if (board - 1 >= GALVOR_MAX_BOARDS || slot == nullptr) return false;
    const RegisterWindow& published = Published<kWindow>(board);
    platform::EnterAccess(*slot, board);
    const bool inside = offset < published.mappedStarts[kUnitIndex<Unit>].load(std::memory_order_acquire);
    if (inside) access(published.address.load(std::memory_order_relaxed) + offset);
    platform::LeaveAccess(*slot);
    return inside;
}

template <typename Unit, WindowIndex kWindow, std::uint32_t kSpace>
inline int32_t ReadRegister(std::uint32_t board, std::uint32_t offset, Unit* out) {
    if (out != nullptr && Mapped<Unit, kWindow>(board, offset, [out](std::uintptr_t address) {
            *out = bridge::detail::LoadRegister<Unit>(address);
        })) {
        return GALVOR_NoError;
    }
    return ReadOtherwise<Unit, kWindow, kSpace>(board, offset, out);
}

template <typename Unit, WindowIndex kWindow, std::uint32_t kSpace>
inline int32_t WriteRegister(std::uint32_t board, std::uint32_t offset, std::uint32_t value) {
    if (Mapped<Unit, kWindow>(board, offset, [value](std::uintptr_t address) {
            bridge::detail::StoreRegister<Unit>(address, static_cast<Unit>(value));
        })) {
        return GALVOR_NoError;
    }
    return WriteOtherwise<Unit, kWindow, kSpace>(board, offset, value);
}

}  // namespace

extern "C" {

GALVOR_API int32_t GALVOR_CALL GALVOR_WriteByte(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister<uint8_t, BoardWindow, bridge::BoardRegisterSpace>(board, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_WriteWord(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister<uint16_t, BoardWindow, bridge::BoardRegisterSpace>(board, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadByte(uint32_t board, uint32_t offset, uint8_t* value) {
    return ReadRegister<uint8_t, BoardWindow, bridge::BoardRegisterSpace>(board, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadWord(uint32_t board, uint32_t offset, uint16_t* value) {
    return ReadRegister<uint16_t, BoardWindow, bridge::BoardRegisterSpace>(board, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_WritePciDword(uint32_t board, uint32_t offset, uint32_t value) {
    return WriteRegister<uint32_t, BridgeWindow, bridge::BridgeRegisterSpace>(board, offset, value);
}

GALVOR_API int32_t GALVOR_CALL GALVOR_ReadPciDword(uint32_t board, uint32_t offset, uint32_t* value) {
    return ReadRegister<uint32_t, BridgeWindow, bridge::BridgeRegisterSpace>(board, offset, value);
}

}
