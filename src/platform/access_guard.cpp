#include "platform/access_guard.h"

#include <mutex>
#include <new>

#include "platform/platform.h"

namespace galvor::platform {
namespace {

// Guards the list and the slots' ownership; a register access never takes it.
std::mutex slotsMutex;
AccessSlot* slots = nullptr;

AccessSlot* FreeSlot() {
    for (AccessSlot* slot = slots; slot != nullptr; slot = slot->next) {
        if (!slot->taken) return slot;
    }
    return nullptr;
}

// Slots of threads that have ended go back to the free ones. An ended thread
// is inside no access, even one it never left.
void ReclaimSlotsOfEndedThreads() {
    for (AccessSlot* slot = slots; slot != nullptr; slot = slot->next) {
        if (!slot->taken || OwnerRuns(*slot)) continue;
        ReleaseOwner(*slot);
        slot->taken = false;
        slot->inside.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

AccessSlot* TakeAccessSlot() {
    std::lock_guard lock(slotsMutex);
    AccessSlot* slot = FreeSlot();
    if (slot == nullptr) {
        ReclaimSlotsOfEndedThreads();
        slot = FreeSlot();
    }
    if (slot == nullptr) {
        slot = new (std::nothrow) AccessSlot;
        if (slot == nullptr) return nullptr;
        slot->next = slots;
        slots = slot;
    }
    if (!SetCurrentAccessSlot(*slot)) return nullptr;
    slot->taken = true;
    return slot;
}

void WaitUntilNoAccessInside(std::uint32_t board) {
    FenceAllThreads();
    std::lock_guard lock(slotsMutex);
    for (AccessSlot* slot = slots; slot != nullptr; slot = slot->next) {
        while (slot->inside.load(std::memory_order_acquire) == board && OwnerRuns(*slot)) YieldTimeSlice();
    }
}

}  // namespace galvor::platform
