// Register accesses made while other threads use the same board or change
// the library's board table: callbacks calling exports, the interrupt
// service's own accesses beside the application's. Under ThreadSanitizer
// every unordered shared access is a failure.
#include <atomic>
#include <thread>

#include "galvor_bridge.h"
#include "sim_fixture.h"
#include "test_support.h"

namespace galvor::testing {
namespace {


sim::PciCard* card = nullptr;
std::atomic<int> callbacks{0};

// Results of the callback's reads outside those a read may give while the
// application detects, closes or checks the driver.
std::atomic<int> unexpectedResults{0};

bool Expected(int32_t result) {
    return result == GALVOR_NoError || result == GALVOR_BoardNotOpen || result == GALVOR_BoardOutOfRange;
}

// Acknowledges the board's input, then reads the board's registers: after
// the acknowledge, so that nothing orders the reads with the application.
void GALVOR_CALL AcknowledgeAndRead() {
    card->SetLocalInterrupt(false);
    for (int i = 0; i < 20; ++i) {
        uint16_t word = 0;
        uint32_t dword = 0;
        if (!Expected(GALVOR_ReadWord(1, 0, &word))) ++unexpectedResults;
        if (!Expected(GALVOR_ReadPciDword(1, GALVOR_BRIDGE_INTERRUPT_CONTROL, &dword))) ++unexpectedResults;
    }
    ++callbacks;
}

class ConcurrentAccess : public SimulatedMachine {
protected:
    // Board 1, open with its interrupt enabled; `boards` boards in all.
    void EnableFirst(int boards = 1) {
        card = &machine.AddBoard();
        for (int i = 1; i < boards; ++i) machine.AddBoard();
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), static_cast<uint32_t>(boards));
        ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
        ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, AcknowledgeAndRead), GALVOR_NoError);
        ASSERT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
    }
    // Raises board 1's input once the board is re-armed; gives the number of
    // callbacks before.
    static int Raise() {
        const int before = callbacks;
        EXPECT_TRUE(Eventually([] { return (card->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL) & GALVOR_BRIDGE_LOCAL1_PASSED) == GALVOR_BRIDGE_LOCAL1_PASSED; }))
            << "not re-armed";
        card->SetLocalInterrupt(true);
        return before;
    }
    static void AwaitCallback(int before) {
        ASSERT_TRUE(Eventually([&] { return callbacks > before; })) << "no callback";
    }
    void TearDown() override {
        GALVOR_DisableInt(1);
        GALVOR_CloseAll();
    }
};

// Callbacks read registers while the application changes the board table.
// Detection forgets the open board 1 (its reads return 16, then 19 after the
// close-all), whose interrupt goes on until it is disabled; the close-all
// closes board 2.
TEST_F(ConcurrentAccess, CallbackReadsWhileTheApplicationChangesTheBoardTable) {
    EnableFirst(2);
    for (int i = 0; i < 30; ++i) {
        const int before = Raise();
        EXPECT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        EXPECT_EQ(GALVOR_DetectBoards(), 2u);
        EXPECT_EQ(GALVOR_OpenBoard(2, 0), GALVOR_NoError);
        EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
        AwaitCallback(before);
    }
    EXPECT_EQ(unexpectedResults, 0);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(machine.Registrations(), 1);  // board 1's, out of reach
}

// The dword at 0x4D shares bytes with the interrupt register at 0x4C, which
// the interrupt service stores while the application's accesses go on.
TEST_F(ConcurrentAccess, UnalignedBridgeDwordBesideTheInterruptRegister) {
    EnableFirst();
    std::atomic<bool> stop{false};
    std::atomic<int> accesses{0};
    std::thread application([&] {
        while (!stop) {
            uint32_t value = 0;
            EXPECT_EQ(GALVOR_ReadPciDword(1, 0x4D, &value), GALVOR_NoError);
            EXPECT_EQ(GALVOR_WritePciDword(1, 0x4D, 0), GALVOR_NoError);
            ++accesses;
        }
    });
    ASSERT_TRUE(Eventually([&] { return accesses > 0; }));
    for (int i = 0; i < 50 && !HasFatalFailure(); ++i) AwaitCallback(Raise());
    stop = true;
    application.join();
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

}  // namespace
}  // namespace galvor::testing
