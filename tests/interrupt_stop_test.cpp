// Stopping a board's interrupt: disable and close return only once both of
// the board's threads have ended, leave the bridge disabled, and hold when
// they are called from callbacks, from the first one on, or when a thread
// does not end.
#include <atomic>
#include <future>
#include <thread>

#include "interrupt_fixture.h"

namespace galvor::testing {
namespace {

using Stops = Interrupts;

// Holds the register reads of board 1, from the given one on, until released.
struct HeldReads {
    static inline std::atomic<bool> hold{false};
    static inline std::atomic<int> held{0};
    static inline std::atomic<int> from{1};
    static sim::Serving OnRead(uint32_t, int read) {
        if (read < from) return sim::Serving::Normal;
        ++held;
        while (hold) std::this_thread::yield();
        return sim::Serving::Normal;
    }
};

// The re-arm path is held inside its register read while the stop runs:
// the stop waits for that thread's end, makes no enabling write after the
// driver's disable, and writes the disabling value once more at the end.
TEST_F(Stops, DisableAndCloseWaitForTheReArmPathAndLeaveTheBridgeDisabled) {
    const struct {
        const char* name;
        int32_t (*stop)(uint32_t);
    } cases[] = {
        {"DisableInt", [](uint32_t b) -> int32_t { return GALVOR_DisableInt(b); }},
        {"CloseBoard", [](uint32_t b) { return GALVOR_CloseBoard(b); }},
    };
    trace.onRead = HeldReads::OnRead;
    Open(1, {.bridgePortsOnly = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Enable(1);
        trace.Clear();
        HeldReads::held = 0;
        HeldReads::hold = true;
        boards[0].acknowledge = false;
        boards[0].card->SetLocalInterrupt(true);
        ASSERT_TRUE(Eventually([] { return HeldReads::held > 0; }));
        auto stopped = std::async(std::launch::async, c.stop, 1u);
        // Seconds, not milliseconds: a re-arm path that takes a few hundred
        // of them is waited for.
        EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(300), "the stop waits while the re-arm path runs",
                             [&] { return stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }));
        boards[0].card->SetLocalInterrupt(false);  // a held read that goes on now finds the input inactive
        HeldReads::hold = false;
        EXPECT_EQ(stopped.get(), GALVOR_NoError);
        EXPECT_EQ(trace.EnablingWritesAfterDisable(1), 0);
        EXPECT_EQ(Control(1), 0x00);
        const auto events = trace.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, BridgeTrace::Event::Write);
        EXPECT_EQ(events.back().value, 0u);
        EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(50), "nothing of the board runs after the stop",
                             [&] { return trace.Events().size() == events.size(); }));
        ExpectNothingRunning();
        if (GALVOR_ReadBoardStatus(1) == 0) {
            ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
        }
        boards[0].acknowledge = true;
    }
}

TEST_F(Stops, ACallbackThatTakesAWhileIsWaitedFor) {
    Open();
    Enable(1);
    boards[0].hold = true;
    boards[0].card->SetLocalInterrupt(true);
    ASSERT_TRUE(Eventually([] { return boards[0].inside.load(); }));
    auto disabled = std::async(std::launch::async, [] { return GALVOR_DisableInt(1); });
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(300), "the disable waits for the running callback",
                         [&] { return disabled.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }));
    boards[0].hold = false;
    EXPECT_EQ(disabled.get(), GALVOR_NoError);
    EXPECT_EQ(boards[0].count, 1);
    ExpectNothingRunning();
}

TEST_F(Stops, DisableFromTheOwnCallbackChangesNothing) {
    Open();
    Enable(1, GALVOR_InterruptModeLow);
    boards[0].ownCall = [](uint32_t b) -> int32_t { return GALVOR_DisableInt(b); };
    Interrupt(1);
    EXPECT_EQ(boards[0].ownCallResult, GALVOR_IntStopTimeout);
    {
        board::Board& record = *board::BoardOf(1);
        std::lock_guard lock(record.lock);
        EXPECT_TRUE(record.interrupt.installed);
        EXPECT_EQ(record.interrupt.mode.load(), GALVOR_InterruptModeLow);
        EXPECT_EQ(record.interrupt.callback.load(), kCallbacks[0]);
    }
    boards[0].ownCall = nullptr;
    Interrupt(1);  // still enabled
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

// A driver that never ends the wait: the stop is reported as not done, the
// board stays open and registered, and so does a later close, until the
// wait has ended.
TEST_F(Stops, AWaitTheDriverNeverEndsIsReportedAndTheBoardKept) {
    Open();
    Enable(1);
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_IntStopTimeout);
    EXPECT_EQ(Control(1), 0x00);
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 1);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // its old wait still blocks
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_IntStopTimeout);
    EXPECT_EQ(machine.Registrations(), 1);
    EXPECT_EQ(machine.PendingWaits(), 1);

    boards[0].card->RaiseInterrupt();  // the driver ends the wait at last
    EXPECT_TRUE(Eventually([&] { return machine.PendingWaits() == 0; }));
    EXPECT_EQ(boards[0].count, 0);  // a wait that returns during a stop calls nothing
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    ExpectNothingRunning();
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.OpenHandles(), 0);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
}

// Two callbacks that stop each other's boards: neither waits for the other
// (from a callback, a wait for another callback could last for ever), so
// both finish at once. The stop limit is far beyond the test's deadline: a
// stop that waited out a bound would fail it.
TEST_F(Stops, CallbacksStoppingEachOthersBoardsNeitherWaitsForTheOther) {
    board::SetStopLimit(std::chrono::hours(1));
    Open(2);
    boards[0].ownCall = [](uint32_t) -> int32_t {
        while (boards[1].entries == 0) std::this_thread::yield();
        return GALVOR_DisableInt(2);
    };
    boards[1].ownCall = [](uint32_t) -> int32_t {
        while (boards[0].entries == 0) std::this_thread::yield();
        return GALVOR_DisableInt(1);
    };
    Enable(1);
    Enable(2);
    boards[0].card->SetLocalInterrupt(true);
    boards[1].card->SetLocalInterrupt(true);
    ASSERT_TRUE(Eventually([] { return boards[0].count == 1 && boards[1].count == 1; }));
    // The first to stop finds the other's callback running: 23, and that
    // board's stop goes on once its callback returns.
    const int32_t results[] = {boards[0].ownCallResult, boards[1].ownCallResult};
    EXPECT_TRUE(results[0] == GALVOR_IntStopTimeout || results[1] == GALVOR_IntStopTimeout);
    for (int32_t result : results) EXPECT_TRUE(result == GALVOR_IntStopTimeout || result == GALVOR_NoError) << result;
    boards[0].ownCall = boards[1].ownCall = nullptr;
    boards[0].card->SetLocalInterrupt(true);
    boards[1].card->SetLocalInterrupt(true);
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "both boards are stopped",
                         [] { return boards[0].count == 1 && boards[1].count == 1; }));
    // From the application the stops complete.
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_DisableInt(2), GALVOR_NoError);
    ExpectNothingRunning();
}

// Removing all callbacks resets the slots' stop requests; a stop under way
// still ends the re-arm thread, which makes no enabling write.
TEST_F(Stops, RemovingAllCallbacksDuringAStopDoesNotCancelIt) {
    trace.onRead = HeldReads::OnRead;
    Open(1, {.bridgePortsOnly = true});
    Enable(1);
    // The first read after the callback finds the input active; the re-arm
    // thread's next one is held.
    HeldReads::from = 2;
    HeldReads::hold = true;
    boards[0].acknowledge = false;
    boards[0].card->SetLocalInterrupt(true);
    ASSERT_TRUE(Eventually([] { return HeldReads::held > 0; }));
    auto disabled = std::async(std::launch::async, [] { return GALVOR_DisableInt(1); });
    ASSERT_TRUE(Eventually([&] { return machine.Requests(GALVOR_REQUEST_INTERRUPT_DISABLE).size() == 1; }));
    EXPECT_EQ(GALVOR_RemoveAllCallBackFunc(), GALVOR_NoError);
    boards[0].card->SetLocalInterrupt(false);
    HeldReads::hold = false;
    EXPECT_EQ(disabled.get(), GALVOR_NoError);
    EXPECT_EQ(trace.EnablingWritesAfterDisable(1), 0);
    EXPECT_EQ(Control(1), 0x00);
    ExpectNothingRunning();
}

}  // namespace
}  // namespace galvor::testing
