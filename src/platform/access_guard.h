// Register accesses without a lock against a racing close: the asymmetric
// fence of userspace RCU's membarrier flavour, with per-thread hazard slots.
// A reader names the board in its thread's access slot with one plain store
// (a compiler barrier, no processor fence), reads the board's published
// window and makes the access, then clears the slot. A close, which is
// rare, takes the window out of reach, runs a process-wide barrier that
// makes every running thread execute a full fence (membarrier on Linux,
// FlushProcessWriteBuffers on Windows), and waits until no slot names the
// board; only then is the window released.
// The invariant: when the close's wait finds no slot naming the board, every
// reader either has left its access or will find the window out of reach.
// The barrier orders each reader's slot store before its window load against
// the close's withdrawal before its slot loads, so that at least one side
// sees the other's store. The reader pays two plain stores: no lock, no
// read-modify-write, no call.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#elif defined(_WIN32)
#error "the access slots read the 32-bit thread environment block"
#endif

namespace galvor::platform {

struct AccessSlot {
    // The board whose window the owning thread is in, 0 for none.
    std::atomic<std::uint32_t> inside{0};
    // Every slot ever made, newest first; slots are reused, never freed.
    AccessSlot* next = nullptr;
    // Whether a thread owns the slot, and which (as the system names it).
    bool taken = false;
    std::uintptr_t owner = 0;
};

#if defined(_WIN32)
// The thread-local storage index of the slots; kNoSlotIndex until the first
// slot is taken, and for good when the system gave none that the thread
// environment block holds directly.
inline constexpr std::uint32_t kNoSlotIndex = 64;
inline std::atomic<std::uint32_t> accessSlotIndex{kNoSlotIndex};

// The calling thread's slot: what TlsGetValue reads from the thread
// environment block, without the call.
inline AccessSlot* CurrentAccessSlot() {
    constexpr std::uint32_t kTlsSlotsOffset = 0xE10;
    const std::uint32_t index = accessSlotIndex.load(std::memory_order_relaxed);
    if (index >= kNoSlotIndex) return nullptr;
    AccessSlot* slot;
    __asm__("movl %%fs:(%1), %0" : "=r"(slot) : "r"(kTlsSlotsOffset + 4 * index));
    return slot;
}
#else
// Initial-exec: one load relative to the thread pointer, no call.
[[gnu::tls_model("initial-exec")]] inline thread_local AccessSlot* currentAccessSlot = nullptr;

inline AccessSlot* CurrentAccessSlot() { return currentAccessSlot; }
#endif

// Gives the calling thread its slot: one a thread that has ended left
// behind, or a new one. nullptr when none can be had.
AccessSlot* TakeAccessSlot();

inline void EnterAccess(AccessSlot& slot, std::uint32_t board) {
    slot.inside.store(board, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void LeaveAccess(AccessSlot& slot) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.inside.store(0, std::memory_order_release);
}

// Called once a board's windows are out of reach: returns when no thread is
// inside an access of the board that may have found them.
void WaitUntilNoAccessInside(std::uint32_t board);

// The platform's part: the slot the calling thread reads, its owner's name
// and whether that owner still runs, and the fence.
bool SetCurrentAccessSlot(AccessSlot& slot);
void ReleaseOwner(AccessSlot& slot);
bool OwnerRuns(const AccessSlot& slot);
void FenceAllThreads();

}  // namespace galvor::platform
