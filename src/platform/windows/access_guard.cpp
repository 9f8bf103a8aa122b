// The access slots' system part on Windows: the slot in a thread-local
// storage index that the thread environment block holds directly, its owner
// by a handle of the thread, and FlushProcessWriteBuffers as the fence.
#include <windows.h>

#include "platform/access_guard.h"

namespace galvor::platform {
namespace {

// The index once the system gave none the environment block holds.
constexpr std::uint32_t kSlotsUnavailable = kNoSlotIndex + 1;

}  // namespace

bool SetCurrentAccessSlot(AccessSlot& slot) {
    std::uint32_t index = accessSlotIndex.load(std::memory_order_relaxed);
    if (index == kNoSlotIndex) {
        index = TlsAlloc();
        // Indexes past the directly held ones live elsewhere: slots are not
        // used then, and every access takes the slow path.
        if (index == TLS_OUT_OF_INDEXES || index >= kNoSlotIndex) {
            if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
            accessSlotIndex.store(kSlotsUnavailable, std::memory_order_relaxed);
            return false;
        }
        accessSlotIndex.store(index, std::memory_order_relaxed);
    }
    if (index == kSlotsUnavailable) return false;
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE,
                         0)) {
        return false;
    }
    slot.owner = reinterpret_cast<std::uintptr_t>(self);
    TlsSetValue(index, &slot);
    return true;
}

void ReleaseOwner(AccessSlot& slot) { CloseHandle(reinterpret_cast<HANDLE>(slot.owner)); }

bool OwnerRuns(const AccessSlot& slot) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(slot.owner), 0) == WAIT_TIMEOUT;
}

void FenceAllThreads() { FlushProcessWriteBuffers(); }

}  // namespace galvor::platform
