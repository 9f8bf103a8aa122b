// The sleeping re-arm path: the callback's own thread re-arms an inactive
// input at once; an input still active goes to the re-arm thread, which
// reads the register without pause for a moment, then between sleeps that
// grow to a millisecond, and which a stop wakes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "interrupt/interrupt_session.h"
#include "interrupt_fixture.h"

namespace galvor::testing {
namespace {

class SleepingRearm : public Interrupts {
protected:
    void SetUp() override {
        Interrupts::SetUp();
        board::SetRearmPath(interrupt::RearmPath::Sleeping);
    }
    // Enables board 1 (ports only) and gives it an interrupt whose callback
    // leaves the input active, until the re-arm thread reads the register.
    void HandOff() {
        Enable(1);
        boards[0].acknowledge = false;
        Interrupt(1);
        ASSERT_TRUE(Eventually([this] { return RearmThreadReads() >= 1; }));
    }
    // The re-arm thread's reads (the first two are the enable's and, after
    // the callback, the callback thread's own).
    int RearmThreadReads() const { return trace.Reads(1) - 2; }
};

TEST_F(SleepingRearm, TheCallbacksThreadReArmsAnInactiveInputItself) {
    Open(1, {.bridgePortsOnly = true});
    Enable(1);
    for (int i = 0; i < 3; ++i) Interrupt(1);
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x43; }));
    EXPECT_EQ(trace.Reads(1), 4);  // the enable's, then one per interrupt
    EXPECT_EQ(trace.EnablingWrites(1), 4);  // the enable's, then one per interrupt
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

TEST_F(SleepingRearm, AnInputThatDropsDuringTheSpinIsReArmedOnce) {
    trace.onRead = [](uint32_t, int read) {
        // The enable's read, the callback thread's, then the re-arm thread's first.
        if (read == 3) boards[0].card->SetLocalInterrupt(false);
        return sim::Serving::Normal;
    };
    Open(1, {.bridgePortsOnly = true});
    Enable(1);
    boards[0].acknowledge = false;
    Interrupt(1);
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x43; }));
    EXPECT_EQ(trace.Reads(1), 3);
    EXPECT_EQ(trace.EnablingWrites(1), 2);
    boards[0].acknowledge = true;
    Interrupt(1);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

TEST_F(SleepingRearm, AnInputThatDropsAfterTheLongestSleepIsReArmedOnce) {
    Open(1, {.bridgePortsOnly = true});
    HandOff();
    // Sleeps of 10, 20, ... 640 microseconds lie behind after a few more
    // reads than the spin's.
    ASSERT_TRUE(Eventually([this] { return RearmThreadReads() >= 40; }));
    EXPECT_EQ(Control(1), 0x00);
    boards[0].card->SetLocalInterrupt(false);
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x43; }));
    EXPECT_EQ(trace.EnablingWrites(1), 2);
    boards[0].acknowledge = true;
    Interrupt(1);
    EXPECT_EQ(boards[0].count, 2);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    ExpectNothingRunning();
}

// Once the back-off sleeps its longest, it stays there: an input that
// drops after any hold is re-armed within about a millisecond (the
// interrupt benchmark times re-arms; this shows the bound without a clock).
TEST(RearmBackoff, SleepsDoubleFromTenMicrosecondsAndStayAtAMillisecond) {
    std::vector<uint32_t> sleeps;
    for (uint32_t sleptUs = 0; sleeps.size() < 12;) sleeps.push_back(sleptUs = interrupt::NextRearmSleepUs(sleptUs));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000, 1000}));
}

TEST_F(SleepingRearm, AStopWakesTheSleepingThreadWhichMakesNoEnablingWrite) {
    Open(1, {.bridgePortsOnly = true});
    HandOff();
    ASSERT_TRUE(Eventually([this] { return RearmThreadReads() >= 40; }));
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    boards[0].card->SetLocalInterrupt(false);
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(50), "no enabling write after the stop",
                         [this] { return trace.EnablingWritesAfterDisable(1) == 0 && Control(1) == 0x00; }));
    ExpectNothingRunning();
}

// The disable comes while the callback's thread hands an input over: the
// bridge stays disabled and nothing is left running, however the two meet.
TEST_F(SleepingRearm, AHandOffRacingADisableLeavesTheBridgeDisabled) {
    Open(1, {.bridgePortsOnly = true});
    boards[0].acknowledge = false;
    for (int round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
        ASSERT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
        trace.Clear();
        const int before = boards[0].count;
        boards[0].card->SetLocalInterrupt(true);
        while (boards[0].count == before) std::this_thread::yield();
        EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
        EXPECT_EQ(Control(1), 0x00);
        EXPECT_EQ(trace.EnablingWritesAfterDisable(1), 0);
        boards[0].card->SetLocalInterrupt(false);
        ExpectNothingRunning();
    }
}

// Eight inputs held active for a while: each board waits in the back-off,
// reading its register far less often than a spinning thread would, and
// every board is re-armed once its input drops.
TEST_F(SleepingRearm, EightInputsHeldActiveCostFewReadsAndAreAllReArmed) {
    Open(8, {.bridgePortsOnly = true});
    for (uint32_t board = 1; board <= 8; ++board) {
        Enable(board);
        boards[board - 1].acknowledge = false;
        boards[board - 1].card->SetLocalInterrupt(true);
    }
    ASSERT_TRUE(Eventually([] {
        for (uint32_t board = 1; board <= 8; ++board) {
            if (boards[board - 1].count != 1) return false;
        }
        return true;
    }));
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(200), "held inputs keep their boards masked", [] {
        for (uint32_t board = 1; board <= 8; ++board) {
            if (Control(board) != 0x00) return false;
        }
        return true;
    }));
    // At most one read a millisecond once the sleeps are long: a few
    // hundred over the spell, where a spinning thread makes tens of thousands.
    for (uint32_t board = 1; board <= 8; ++board) EXPECT_LT(trace.Reads(board), 1000) << "board " << board;
    for (uint32_t board = 1; board <= 8; ++board) {
        boards[board - 1].acknowledge = true;
        boards[board - 1].card->SetLocalInterrupt(false);
    }
    for (uint32_t board = 1; board <= 8; ++board) {
        Interrupt(board);
        EXPECT_EQ(boards[board - 1].count, 2);
        EXPECT_EQ(GALVOR_DisableInt(board), GALVOR_NoError);
    }
    ExpectNothingRunning();
}

}  // namespace
}  // namespace galvor::testing
