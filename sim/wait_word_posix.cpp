#include "wait_word.h"

namespace galvor::sim {

void WaitWhileEqual(const std::atomic<int>& word, int value) { word.wait(value, std::memory_order_acquire); }

void WakeOneWaiter(std::atomic<int>& word) { word.notify_one(); }

}  // namespace galvor::sim
