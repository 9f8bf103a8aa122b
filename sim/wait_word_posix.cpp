// The system's futex, directly: libstdc++'s atomic wait yields the processor
// while it spins first, which on a busy machine hands it to another process
// for a whole time slice before the waiter sleeps.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wait_word.h"

namespace galvor::sim {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

void WaitWhileEqual(const std::atomic<int>& word, int value) {
    while (word.load(std::memory_order_acquire) == value) {
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
    }
}

void WakeOneWaiter(std::atomic<int>& word) { syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace galvor::sim
