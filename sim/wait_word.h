// Blocking on a word until another thread changes it and wakes the waiter,
// as a kernel driver completes a request. libstdc++'s std::atomic wait can
// lose a wake-up where the system has no futex (MinGW), so each system
// provides its own.
#pragma once

#include <atomic>

namespace galvor::sim {

// Returns once the word no longer holds the value.
void WaitWhileEqual(const std::atomic<int>& word, int value);
// Wakes one thread waiting on the word, after the word was changed.
void WakeOneWaiter(std::atomic<int>& word);

}  // namespace galvor::sim
