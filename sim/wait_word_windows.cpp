// The system's address wait: a wake that comes between the test of the word
// and the wait is not lost.
#include <windows.h>

#include "wait_word.h"

namespace galvor::sim {

void WaitWhileEqual(const std::atomic<int>& word, int value) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    auto* address = const_cast<std::atomic<int>*>(&word);
    while (word.load(std::memory_order_acquire) == value) WaitOnAddress(address, &value, sizeof value, INFINITE);
}

void WakeOneWaiter(std::atomic<int>& word) { WakeByAddressSingle(&word); }

}  // namespace galvor::sim
