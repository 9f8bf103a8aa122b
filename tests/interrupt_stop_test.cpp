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

// Enough for a stop that ends, on a loaded machine, and short enough that a
// stop that cannot end is not waited out.
constexpr std::chrono::milliseconds kShortStopLimit{200};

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
    HoldInCallback(1);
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
    board::SetStopLimit(kShortStopLimit);
    Open();
    Enable(1);
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));  // the wait the driver will keep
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
    ExpectNothingRunning();
    EXPECT_EQ(boards[0].count, 0);  // a wait that returns during a stop calls nothing
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.OpenHandles(), 0);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
}

// Two callbacks that stop each other's boards: neither waits for the other
// (from a callback, a wait for another callback could last for ever), so
// both finish at once. The stop limit (an hour) and the ten seconds shipped
// are far beyond the test's deadline: a stop that waited out a bound fails.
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
    ASSERT_TRUE(Eventually([] { return boards[0].count == 1 && boards[1].count == 1; }, std::chrono::seconds(5)));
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

// Removing all callbacks while the interrupt is being disabled: the disable
// still ends the re-arm thread, which makes no enabling write.
TEST_F(Stops, RemovingAllCallbacksDuringAStopDoesNotCancelIt) {
    trace.onRead = HeldReads::OnRead;
    Open(1, {.bridgePortsOnly = true});
    Enable(1);
    // After the enable's read, the first read after the callback finds the
    // input active; the re-arm thread's next one is held.
    HeldReads::from = 3;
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

// Board 2's callback disables board 1 while board 1's callback runs: it
// cannot wait (23), and board 1's stop goes on. An install and an enable of
// board 1 meanwhile change nothing (the enable returns 4): once board 1's
// callback returns, its bridge stays disabled and no callback comes, until
// the application's disable completes the stop.
TEST_F(Stops, AStopACallbackCouldNotWaitForHoldsThroughARefusedEnable) {
    Open(2);
    Enable(1);
    Enable(2);
    HoldInCallback(1);
    boards[1].ownCall = [](uint32_t) -> int32_t { return GALVOR_DisableInt(1); };
    Interrupt(2);
    EXPECT_EQ(boards[1].ownCallResult, GALVOR_IntStopTimeout);
    boards[1].ownCall = nullptr;
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);
    boards[0].hold = false;
    ASSERT_TRUE(Eventually([] { return boards[0].count == 1; }));
    boards[0].card->SetLocalInterrupt(true);
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "board 1 stays stopped once its callback returned",
                         [] { return Control(1) == 0x00 && boards[0].count == 1; }));
    boards[0].card->SetLocalInterrupt(false);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    Enable(1);
    Interrupt(1);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_DisableInt(2), GALVOR_NoError);
    ExpectNothingRunning();
}

// From a callback, GALVOR_CloseAll closes what it can at once and waits for
// no other callback: the boards whose callbacks run stay open with their
// stops under way, the caller's own board stays open, and so does the count.
// The wait for its result is far shorter than a stop limit (here an hour).
TEST_F(Stops, CloseAllFromACallbackWaitsForNoOtherCallback) {
    board::SetStopLimit(std::chrono::hours(1));
    Open(4);
    for (uint32_t board : {1u, 2u, 3u}) Enable(board);
    HoldInCallback(1);
    HoldInCallback(3);
    boards[1].ownCall = [](uint32_t) { return GALVOR_CloseAll(); };
    boards[1].card->SetLocalInterrupt(true);
    ASSERT_TRUE(Eventually([] { return boards[1].ownCallResult != -1; }, std::chrono::seconds(5)));
    EXPECT_EQ(boards[1].ownCallResult, GALVOR_NoError);
    boards[1].ownCall = nullptr;
    for (uint32_t board : {1u, 2u, 3u}) EXPECT_EQ(GALVOR_ReadBoardStatus(board), 1) << board;
    EXPECT_EQ(GALVOR_ReadBoardStatus(4), 0);
    EXPECT_EQ(machine.Registrations(), 3);
    boards[0].hold = boards[2].hold = false;
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    for (uint32_t board = 1; board <= 4; ++board) EXPECT_EQ(GALVOR_ReadBoardStatus(board), 0);
    EXPECT_EQ(machine.Registrations(), 0);
    ExpectNothingRunning();
}

// A detection made while a close-all waits for a running callback: the
// close-all still closes the board it was stopping and ends as if it had run
// whole before the detection. Nothing stays registered, and the detection's
// count stands, so that both boards open again.
TEST_F(Stops, ADetectionDuringACloseAllLeavesNoBoardUnreachable) {
    Open(2);
    Enable(1);
    HoldInCallback(1);
    auto closed = std::async(std::launch::async, [] { return GALVOR_CloseAll(); });
    // Board 2 is released; board 1's interrupt is asked to stop.
    ASSERT_TRUE(Eventually([&] {
        return machine.Registrations() == 1 && machine.Requests(GALVOR_REQUEST_INTERRUPT_DISABLE).size() == 1;
    }));
    EXPECT_EQ(GALVOR_DetectBoards(), 2u);
    boards[0].hold = false;
    EXPECT_EQ(closed.get(), GALVOR_NoError);
    EXPECT_EQ(machine.Registrations(), 0);
    ExpectNothingRunning();
    for (uint32_t board = 1; board <= 2; ++board) EXPECT_EQ(GALVOR_OpenBoard(board, 1), GALVOR_NoError) << board;
}

// Boards whose waits the driver never ends: a close-all stops them all
// together, so it returns after about one stop limit however many there
// are, called from another board's callback and from an application thread
// alike.
TEST_F(Stops, ACloseAllOfBoardsTheDriverHoldsTakesAboutOneLimit) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kLimit{1000};
    board::SetStopLimit(kLimit);
    Open(4);
    for (uint32_t board = 1; board <= 4; ++board) Enable(board);
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 4; }));
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed);
    static std::atomic<Clock::rep> fromCallback{0};
    // Board 4's callback: boards 1 to 3 are held by the driver.
    boards[3].ownCall = [](uint32_t) {
        const Clock::time_point start = Clock::now();
        const int32_t result = GALVOR_CloseAll();
        fromCallback = (Clock::now() - start).count();
        return result;
    };
    boards[3].card->SetLocalInterrupt(true);
    ASSERT_TRUE(Eventually([] { return boards[3].count == 1; }));
    boards[3].ownCall = nullptr;
    EXPECT_EQ(boards[3].ownCallResult, GALVOR_NoError);
    // Board 4's wait thread goes back into the driver's wait after the
    // callback; a stop it saw before that would end it, and close board 4.
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 4; }));
    // From the application: all four are held by the driver.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    const Clock::duration fromApplication = Clock::now() - start;
    for (const Clock::duration took : {Clock::duration(fromCallback.load()), fromApplication}) {
        EXPECT_GE(took, kLimit);
        EXPECT_LT(took, 2 * kLimit);
    }
    EXPECT_EQ(machine.Registrations(), 4);  // all left open, to be closed once the driver lets go
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::Normal);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    EXPECT_EQ(machine.Registrations(), 0);
    ExpectNothingRunning();
}

// A disable that comes while an enabling write after a callback is in the
// driver waits for it: neither its disabling write nor the driver's disable
// goes out before that write completes, and no enabling write follows.
TEST_F(Stops, ADisableWaitsForAnEnablingWriteInFlight) {
    static std::atomic<bool> holdEnabling{false};
    static std::atomic<int> heldWrites{0};
    trace.onWrite = [](uint32_t, uint32_t value) {
        if ((value & GALVOR_BRIDGE_LOCAL1_PASSED) == GALVOR_BRIDGE_LOCAL1_PASSED && holdEnabling) {
            ++heldWrites;
            while (holdEnabling) std::this_thread::yield();
        }
        return sim::Serving::Normal;
    };
    Open(1, {.bridgePortsOnly = true});
    Enable(1);
    holdEnabling = true;
    boards[0].card->SetLocalInterrupt(true);  // the callback drops it; its thread's enabling write is held
    ASSERT_TRUE(Eventually([] { return heldWrites == 1; }));
    trace.Clear();
    auto disabled = std::async(std::launch::async, [] { return GALVOR_DisableInt(1); });
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "the disable waits for the enabling write in flight",
                         [&] { return trace.Events().empty(); }));
    holdEnabling = false;
    EXPECT_EQ(disabled.get(), GALVOR_NoError);
    const auto events = trace.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, BridgeTrace::Event::Write);  // the enabling write, completed first
    EXPECT_EQ(events[0].value, 0x43u);
    EXPECT_EQ(events[1].kind, BridgeTrace::Event::Write);  // then the stop's disabling one
    EXPECT_EQ(events[1].value, 0u);
    EXPECT_EQ(trace.EnablingWritesAfterDisable(1), 0);
    EXPECT_EQ(Control(1), 0x00);
    ExpectNothingRunning();
}

// Reset brings the library back to its state at load, stopping interrupts
// and closing boards as an application thread would.
TEST_F(Stops, ResetStopsAndClosesEverything) {
    Open(2);
    Enable(1);
    Interrupt(1);
    board::Reset();
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.OpenHandles(), 0);
    ExpectNothingRunning();
    for (uint32_t board = 1; board <= 2; ++board) EXPECT_EQ(GALVOR_ReadBoardStatus(board), 0);
    uint32_t id = 0;
    EXPECT_EQ(GALVOR_ReadBoardId(1, &id, &id, &id, &id), GALVOR_DriverNotInit);
    EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_BoardOutOfRange);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // the install is forgotten too
}

// A stop the driver never completes: Reset leaves the device and its wait
// thread to the retired list instead of freeing them under the thread, and a
// later reset releases them once the wait has ended.
TEST_F(Stops, ResetRetiresAStopTheDriverNeverCompletes) {
    board::SetStopLimit(kShortStopLimit);
    Open();
    Enable(1);
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed);
    board::Reset();
    EXPECT_EQ(board::library.retired.size(), 1u);
    EXPECT_EQ(machine.PendingWaits(), 1);
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 0);
    boards[0].card->RaiseInterrupt();  // the driver ends the wait at last
    ExpectNothingRunning();
    EXPECT_EQ(boards[0].count, 0);
    board::Reset();
    EXPECT_TRUE(board::library.retired.empty());
}

}  // namespace
}  // namespace galvor::testing
