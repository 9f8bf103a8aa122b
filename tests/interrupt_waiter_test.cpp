// The interrupt wait thread of one opened card: started and stopped through
// the driver, one function call per interrupt, and what it does when the
// driver misbehaves.
#include <atomic>
#include <thread>

#include "bridge/bridge_device.h"
#include "bridge/interrupt_control.h"
#include "bridge/interrupt_waiter.h"
#include "sim_fixture.h"
#include "test_support.h"

namespace galvor::testing {
namespace {

struct Calls {
    std::atomic<int> count{0};
    std::atomic<bool> block{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    std::thread::id thread;
};

void Count(void* raw) {
    auto* calls = static_cast<Calls*>(raw);
    calls->thread = std::this_thread::get_id();
    calls->inside = true;
    while (calls->block) std::this_thread::yield();
    calls->returned = true;
    ++calls->count;
}

// What an ordinary stop from an application thread waits for at most; the
// test of a driver that never ends the wait shortens it.
constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(10);

class InterruptWaiter : public SimulatedMachine {
protected:
    void SetUp() override {
        SimulatedMachine::SetUp();
        card = &machine.AddBoard();
        ASSERT_TRUE(bridge::Open(&device, GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, card->location(), 1)) << bridge::lastErrorText;
        threadsBefore = LibraryThreads();
    }
    void TearDown() override {
        if (device != nullptr && waiter == nullptr) bridge::Close(device);
    }
    bool Start() { return bridge::IntEnable(*device, waiter, Count, &calls); }
    // The whole stop: the request, the wait for the end, the release.
    bridge::WaitEnd Stop(std::chrono::milliseconds limit = kLimit) {
        bridge::RequestStop(*waiter);
        bridge::WaiterEnd wait{waiter, nullptr, bridge::WaitEnd::Ended};
        bridge::WaitForEnds({&wait, 1}, limit);
        if (wait.end == bridge::WaitEnd::Ended) bridge::Release(waiter);
        return wait.end;
    }
    void RaiseWhenWaiting() {
        ASSERT_TRUE(Eventually([this] { return machine.PendingWaits() == 1; }));
        card->RaiseInterrupt();
    }

    sim::PciCard* card = nullptr;
    bridge::BridgeDevice* device = nullptr;
    bridge::InterruptWaiter* waiter = nullptr;
    Calls calls;
    int threadsBefore = 0;
};

TEST_F(InterruptWaiter, CallsTheFunctionOncePerInterruptOnItsOwnThread) {
    ASSERT_TRUE(Start());
    ASSERT_NE(waiter, nullptr);
    for (int i = 1; i <= 3; ++i) {
        RaiseWhenWaiting();
        ASSERT_TRUE(Eventually([&] { return calls.count == i; }));
    }
    EXPECT_NE(calls.thread, std::this_thread::get_id());
    EXPECT_EQ(Stop(), bridge::WaitEnd::Ended);
    EXPECT_EQ(waiter, nullptr);
    EXPECT_EQ(machine.PendingWaits(), 0);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
    EXPECT_EQ(calls.count, 3);
    EXPECT_TRUE(Eventually([&] { return LibraryThreads() == threadsBefore; }));
}

TEST_F(InterruptWaiter, RefusedEnableStartsNoThread) {
    machine.SetEnableOk(false);
    EXPECT_FALSE(Start());
    EXPECT_EQ(waiter, nullptr);
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_INTERRUPT_WAIT).size(), 0u);
    EXPECT_EQ(LibraryThreads(), threadsBefore);
}

TEST_F(InterruptWaiter, StopWaitsForARunningFunction) {
    ASSERT_TRUE(Start());
    calls.block = true;
    RaiseWhenWaiting();
    ASSERT_TRUE(Eventually([&] { return calls.inside.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(Stop(), bridge::WaitEnd::Ended);
        EXPECT_TRUE(calls.returned);  // the function had ended before the stop did
        stopped = true;
    });
    ASSERT_TRUE(Eventually([&] { return machine.Requests(GALVOR_REQUEST_INTERRUPT_DISABLE).size() == 1; }));
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "the stop waits for the running function",
                         [&] { return !stopped; }));
    calls.block = false;
    stopper.join();
    EXPECT_EQ(calls.count, 1);  // the disable came before the next wait: no further call
}

TEST_F(InterruptWaiter, AFailingWaitIsNoInterruptAndEndsTheThread) {
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_WAIT, sim::Serving::FalseSuccess);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Eventually([&] { return LibraryThreads() == threadsBefore; }));
    EXPECT_EQ(calls.count, 0);
    EXPECT_EQ(Stop(), bridge::WaitEnd::Ended);
}

TEST_F(InterruptWaiter, ADisableTheDriverDoesNotServeIsGivenUpWithoutFreeingTheWaiter) {
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Eventually([this] { return machine.PendingWaits() == 1; }));
    EXPECT_EQ(Stop(std::chrono::milliseconds(50)), bridge::WaitEnd::TimedOut);
    ASSERT_NE(waiter, nullptr);
    EXPECT_FALSE(bridge::Ended(*waiter));
    EXPECT_EQ(machine.PendingWaits(), 1);  // the thread is still blocked in the driver
    card->RaiseInterrupt();  // the wait returns at last, and the thread ends without a call
    EXPECT_TRUE(Eventually([&] { return LibraryThreads() == threadsBefore; }));
    EXPECT_EQ(calls.count, 0);
    EXPECT_EQ(Stop(), bridge::WaitEnd::Ended);  // a later stop completes
    EXPECT_EQ(waiter, nullptr);
}

// A wait the driver answers without counting an interrupt is none: no call,
// and the thread does not spin on such answers.
TEST_F(InterruptWaiter, AWaitAnsweredWithoutAnInterruptCallsNothing) {
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_WAIT, sim::Serving::NotServed);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Eventually([&] { return machine.Requests(GALVOR_REQUEST_INTERRUPT_WAIT).size() >= 3; }));
    const size_t waits = machine.Requests(GALVOR_REQUEST_INTERRUPT_WAIT).size();
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(300), "no call without an interrupt",
                         [&] { return calls.count == 0; }));
    // Pauses that grow to a tenth of a second: a few waits, not thousands.
    EXPECT_LT(machine.Requests(GALVOR_REQUEST_INTERRUPT_WAIT).size(), waits + 20);
    EXPECT_EQ(Stop(), bridge::WaitEnd::Ended);
    EXPECT_EQ(calls.count, 0);
}

}  // namespace
}  // namespace galvor::testing
