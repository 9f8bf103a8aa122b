// The register exports: bytes and words in the board's register window,
// dwords in the bridge's register window, one access each.
//
// The fast path takes no lock. The thread names the board in its access
// slot (platform/access_guard.h), loads the published window's count of
// start offsets for the unit, and when the offset is below it, makes the
// access at the mapped address (in a port window, the driver transfer)
// before it clears the slot. A close first takes the window out of reach,
// then waits until no slot names the board, and only then releases the
// device. Everything else takes the slow path under the board's lock, which
// finds the exact result: a board out of reach, an offset past the end, a
// window the board lacks, a null out pointer, and a thread's first access,
// which gives the thread its slot. The slow path alone writes the debug
// log's lines: at level 3 no window is published (UpdateWindows), so that
// every access comes here and the fast path never tests the level.
#include <cstdio>

#include "board/export_log.h"
#include "board/library.h"
#include "bridge/space_access.h"
#include "platform/access_guard.h"
#include "platform/debug_log.h"

using namespace galvor;
using namespace galvor::board;

namespace {

namespace log = platform::log;

template <typename Unit>
constexpr std::uint32_t kUnitIndex = sizeof(Unit) == 1 ? 0 : sizeof(Unit) == 2 ? 1 : 2;

template <typename Unit, bool kRead>
constexpr const char* kExportName = sizeof(Unit) == 1   ? (kRead ? "GALVOR_ReadByte" : "GALVOR_WriteByte")
                                    : sizeof(Unit) == 2 ? (kRead ? "GALVOR_ReadWord" : "GALVOR_WriteWord")
                                                        : (kRead ? "GALVOR_ReadPciDword" : "GALVOR_WritePciDword");

// An access's line in the debug log: at level 3 each access, at level 1 a
// failed one with its cause, kept as the thread's last failure. `value` is
// the value written, or the value read once the read succeeded.
[[gnu::noinline, gnu::cold]] void ReportAccess(const char* name, bool read, std::uint32_t board,
                                               std::uint32_t offset, std::uint32_t value, std::int32_t result) {
    log::SetBoard(board);
    char call[96];
    if (read) {
        std::snprintf(call, sizeof call, "%s(%u, 0x%x)", name, board, offset);
    } else {
        std::snprintf(call, sizeof call, "%s(%u, 0x%x, 0x%x)", name, board, offset, value);
    }
    if (result != GALVOR_NoError) {
        log::ExportFailed(call, result);
    } else if (read) {
        log::Write(log::Level::Accesses, "%s = 0 GALVOR_NoError, read 0x%x", call, value);
    } else {
        log::Write(log::Level::Accesses, "%s = 0 GALVOR_NoError", call);
    }
}

// The checks every register export makes, in this order, under the board's
// lock; on success the board's open device.
[[gnu::noinline]] int32_t SlowPathChecks(std::uint32_t board, std::unique_lock<std::mutex>& lock,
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

// What the fast path leaves to a call. A published port window is still
// reached without a lock: its transfer is made while the thread's slot
// names the board. Every other access takes the board's lock and the exact
// checks; a thread without a slot is given one there, for its next call.
// `access` makes the access on a device; `possible` is false for a read
// into a null pointer.
template <typename Unit, WindowIndex kWindow, typename Access>
int32_t SlowPath(std::uint32_t board, std::uint32_t offset, bool possible, Access access) {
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
    if (const int32_t refused = SlowPathChecks(board, lock, device)) return refused;
    if (!possible) log::NoteCause("the pointer for the value read is NULL");
    return possible && access(*device) ? GALVOR_NoError : GALVOR_AccessFailed;
}

// With the export's own signature, so that the export reaches it by a jump
// and keeps to a few registers.
template <typename Unit, WindowIndex kWindow, std::uint32_t kSpace>
[[gnu::noinline]] int32_t GALVOR_CALL ReadSlowPath(std::uint32_t board, std::uint32_t offset, Unit* out) {
    BeginExport(board);
    const int32_t result = SlowPath<Unit, kWindow>(board, offset, out != nullptr, [&](bridge::BridgeDevice& device) {
        return bridge::ReadSpace(device, kSpace, offset, *out);
    });
    if (result != GALVOR_NoError || log::On(log::Level::Accesses)) {
        ReportAccess(kExportName<Unit, true>, true, board, offset, result == GALVOR_NoError ? *out : 0, result);
    }
    return result;
}

template <typename Unit, WindowIndex kWindow, std::uint32_t kSpace>
[[gnu::noinline]] int32_t GALVOR_CALL WriteSlowPath(std::uint32_t board, std::uint32_t offset, std::uint32_t value) {
    BeginExport(board);
    const int32_t result = SlowPath<Unit, kWindow>(board, offset, true, [&](bridge::BridgeDevice& device) {
        return bridge::WriteSpace(device, kSpace, offset, static_cast<Unit>(value));
    });
    if (result != GALVOR_NoError || log::On(log::Level::Accesses)) {
        ReportAccess(kExportName<Unit, false>, false, board, offset, value, result);
    }
    return result;
}

// The fast path: a published memory window, reached without a lock. False
// when the access is not for it. `access` makes the access at the mapped
// address.
template <typename Unit, WindowIndex kWindow, typename Access>
inline bool FastPath(std::uint32_t board, std::uint32_t offset, Access access) {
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
    if (out != nullptr && FastPath<Unit, kWindow>(board, offset, [out](std::uintptr_t address) {
            *out = bridge::detail::LoadRegister<Unit>(address);
        })) {
        return GALVOR_NoError;
    }
    return ReadSlowPath<Unit, kWindow, kSpace>(board, offset, out);
}

template <typename Unit, WindowIndex kWindow, std::uint32_t kSpace>
inline int32_t WriteRegister(std::uint32_t board, std::uint32_t offset, std::uint32_t value) {
    if (FastPath<Unit, kWindow>(board, offset, [value](std::uintptr_t address) {
            bridge::detail::StoreRegister<Unit>(address, static_cast<Unit>(value));
        })) {
        return GALVOR_NoError;
    }
    return WriteSlowPath<Unit, kWindow, kSpace>(board, offset, value);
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
