// The access slots' system part on Linux: the slot in thread-local storage,
// its owner by thread id, and the process-wide barrier of membarrier.
#include <errno.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "platform/access_guard.h"

namespace galvor::platform {
namespace {

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// Changing the protection of a page the process has touched makes the
// kernel interrupt every processor running one of its threads, which then
// drains its stores: the fence where membarrier is not to be had.
void FenceByProtectionChange() {
    static std::mutex mutex;
    static void* const page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::lock_guard lock(mutex);
    *static_cast<volatile char*>(page) = 1;
    mprotect(page, 4096, PROT_READ);
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
}

}  // namespace

bool SetCurrentAccessSlot(AccessSlot& slot) {
    slot.owner = static_cast<std::uintptr_t>(syscall(SYS_gettid));
    currentAccessSlot = &slot;
    return true;
}

void ReleaseOwner(AccessSlot&) {}

// A thread id names a running thread of this process, or a new one that was
// given the same id: either way the slot is not taken from it.
bool OwnerRuns(const AccessSlot& slot) {
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(slot.owner), 0) == 0 || errno != ESRCH;
}

void FenceAllThreads() {
    static const bool registered = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    if (!registered || Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) FenceByProtectionChange();
}

}  // namespace galvor::platform
