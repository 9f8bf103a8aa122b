// Waiting in tests: for something that should come, and through a spell in
// which something should not happen.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace galvor::testing {

// How often a wait looks again: short against the simulator's round trips,
// long enough to leave the cores to the threads under test.
inline constexpr auto kPollInterval = std::chrono::microseconds(200);

// Waits for a condition with a generous deadline; true when it came.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Checks that a condition holds throughout a spell: how a test shows that
// something does not happen. The reason says what is being shown.
::testing::AssertionResult HoldsFor(std::chrono::milliseconds spell, const char* reason,
                                    const std::function<bool()>& condition);

// The threads of this process right now.
int ProcessThreads();

}  // namespace galvor::testing
