// Register accesses made while other threads use the same board or change
// the library's board table: callbacks calling exports, the interrupt
// service's own accesses beside the application's. Under ThreadSanitizer
// every unordered shared access is a failure.
#include <atomic>
#include <thread>

#include "sim_fixture.h"
#include "test_support.h"

namespace galvor::testing {
namespace {

constexpr uint32_t kControl = 0x4C;
constexpr uint8_t kEnabled = 0x41;

sim::PciCard* card = nullptr;
std::atomic<int> callbacks{0};
std::atomic<int> callbackReads{0};

// Acknowledges the board's input, then reads the board's registers.
void GALVOR_CALL AcknowledgeAndRead() {
    card->SetLocalInterrupt(false);
    uint16_t word = 0;
    uint32_t dword = 0;
    if (GALVOR_ReadWord(1, 0, &word) == GALVOR_NoError) ++callbackReads;
    if (GALVOR_ReadPciDword(1, kControl, &dword) == GALVOR_NoError) ++callbackReads;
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
    // Raises board 1's input `count` times, each once the board is re-armed,
    // and waits for every callback.
    static void Interrupt(int count) {
        for (int i = 0; i < count; ++i) {
            const int before = callbacks;
            ASSERT_TRUE(Eventually([] { return (card->BridgeRegister(kControl) & kEnabled) == kEnabled; }))
                << "not re-armed";
            card->SetLocalInterrupt(true);
            ASSERT_TRUE(Eventually([&] { return callbacks > before; })) << "no callback";
        }
    }
    void TearDown() override {
        GALVOR_DisableInt(1);
        GALVOR_CloseAll();
    }
};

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
    Interrupt(50);
    stop = true;
    application.join();
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

}  // namespace
}  // namespace galvor::testing
