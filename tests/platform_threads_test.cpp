// The platform layer's count of the library's threads, which the tests
// compare with 0 to know that no library thread runs.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace galvor::platform {
namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

void PassGate(void* raw) {
    auto* gate = static_cast<Gate*>(raw);
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [gate] { return gate->open; });
}

TEST(PlatformThreads, AThreadCountsFromItsStartUntilItsBodyHasReturned) {
    EXPECT_EQ(RunningThreads(), 0);
    Gate gate;
    Thread* waitedFor = StartThread(PassGate, &gate, StackSize::Default);
    Thread* releasedEarly = StartThread(PassGate, &gate, StackSize::Small);
    ASSERT_TRUE(waitedFor != nullptr && releasedEarly != nullptr);
    ReleaseThread(releasedEarly);
    EXPECT_EQ(RunningThreads(), 2);  // both wait at the gate
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    EXPECT_TRUE(WaitForThread(waitedFor, 30000));
    ReleaseThread(waitedFor);
    EXPECT_TRUE(testing::Eventually([] { return RunningThreads() == 0; })) << RunningThreads() << " still counted";
}

}  // namespace
}  // namespace galvor::platform
