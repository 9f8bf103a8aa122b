// Interrupts end to end: the exports, the trampoline and the re-arm thread,
// driven through the simulated bridge's interrupt logic.
#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "interrupt_fixture.h"

namespace galvor::testing {
namespace {

// Interrupts three times from the test's own thread and checks that the callback saw a different
// thread id. The disable both masks the bridge and drops the callback, so a further enable needs a
// new install first.
TEST_F(Interrupts, CallbackRunsOnTheWaitThreadAndTheBridgeIsReArmed) {
    Open();
    Enable(1);
    EXPECT_EQ(Control(1), 0x43);
    for (int i = 0; i < 3; ++i) Interrupt(1);
    EXPECT_NE(boards[0].thread.load(), std::this_thread::get_id());
    // Polled for, because the re-arm is done by another thread after the callback has returned and
    // may lag behind the last interrupt.
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x43; }));
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(Control(1), 0x00);
    ExpectNothingRunning();
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // disable uninstalled the callback
}

// The two modes differ in the value the enable leaves in the control register: 0x43 for high and
// 0x41 for low. The rest looks into the record handed to the driver, whose one command is the
// write that masks the bridge when an interrupt comes.
TEST_F(Interrupts, EnableWritesTheModesValueAndTheKillCommandIsRegistered) {
    Open(2, {.bridgePortsOnly = true});
    Enable(1, GALVOR_InterruptModeHigh);
    Enable(2, GALVOR_InterruptModeLow);
    EXPECT_EQ(Control(1), 0x43);
    EXPECT_EQ(Control(2), 0x41);
    const auto enables = machine.Requests(GALVOR_REQUEST_INTERRUPT_ENABLE);
    ASSERT_EQ(enables.size(), 2u);
    const auto record = enables[0].As<GalvorInterruptRecord>();
    EXPECT_EQ(record.options, GALVOR_INTERRUPT_OPTIONS);
    EXPECT_EQ(record.commandCount, 1u);
    EXPECT_NE(record.interruptHandle, 0u);
    // The record carries its command list as an integer address, so the command is read in place.
    // It therefore has to outlive the GALVOR_EnableInt call that passed it.
    const auto kill = *reinterpret_cast<const GalvorTransferRecord*>(static_cast<uintptr_t>(record.commandList));
    EXPECT_EQ(kill.command, static_cast<uint32_t>(GALVOR_PORT_WRITE_IMM32));
    EXPECT_EQ(kill.address & 0xFF, GALVOR_BRIDGE_INTERRUPT_CONTROL);  // the bridge's I/O window, at the control register
    EXPECT_EQ(kill.byteCount, 0u);
    EXPECT_EQ(kill.autoIncrement, 0u);
    EXPECT_EQ(kill.options, 0u);
    EXPECT_EQ(GalvorAddress{kill.data}, 0u);
}

// The card is built by hand with memory ranges 0 and 1 and no port range, so the masking command
// has to be a memory write. Since Open is not used, the card is entered in boards[0] here.
TEST_F(Interrupts, MemoryMappedSecondWindowGetsAMemoryKillCommand) {
    sim::PciCard& card = machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID);
    card.AddMemoryRange(0, 128);
    const uint32_t secondWindow = card.AddMemoryRange(1, 128);
    card.AddInterrupt();
    boards[0].card = &card;
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    ASSERT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
    // With no enable logged, at(0) throws and the test fails, where an index would read past the
    // end.
    const auto record = machine.Requests(GALVOR_REQUEST_INTERRUPT_ENABLE).at(0).As<GalvorInterruptRecord>();
    const auto kill = *reinterpret_cast<const GalvorTransferRecord*>(static_cast<uintptr_t>(record.commandList));
    EXPECT_EQ(kill.command, static_cast<uint32_t>(GALVOR_MEM_WRITE_IMM32));
    // The driver-transfer address of the window, not its physical base.
    EXPECT_NE(kill.address, card.Bar(1) + GALVOR_BRIDGE_INTERRUPT_CONTROL);
    EXPECT_EQ(GalvorAddress{kill.data}, 0u);
    // A known non-zero value goes in first, so that the zero polled for below has to come from a
    // later write.
    card.RangeBytes(secondWindow)[GALVOR_BRIDGE_INTERRUPT_CONTROL] = 0x43;
    // The interrupt is raised once the driver holds a wait that it can complete.
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));
    card.RaiseInterrupt();  // the driver performs the kill command in the second window
    EXPECT_TRUE(Eventually([&] { return card.RangeBytes(secondWindow)[GALVOR_BRIDGE_INTERRUPT_CONTROL] == 0; }));
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

// The mode is read when the callback has returned and the board is marked pending, not when the
// interrupt arrived. Enabled with high (0x43), then installed with low during the held callback,
// the board is re-armed with 0x41.
TEST_F(Interrupts, ReEnablingValueFollowsTheModeTakenWithThePendingFlag) {
    Open();
    Enable(1, GALVOR_InterruptModeHigh);
    HoldInCallback(1);
    // A new install while the callback runs: the re-arm after it takes mode 2.
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeLow, kCallbacks[0]), GALVOR_NoError);
    boards[0].hold = false;
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x41; }));
    // Shows that the board re-armed with the new value still delivers, not just that the register
    // holds it.
    Interrupt(1);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    ExpectNothingRunning();
}

TEST_F(Interrupts, ReEnablingValueIsTheModeTakenEvenWhenTheModeChangesWhilePending) {
    Open(1, {.bridgePortsOnly = true});
    Enable(1, GALVOR_InterruptModeHigh);
    boards[0].acknowledge = false;
    Interrupt(1);
    AwaitRegisterReads(1, 2);  // the enable's read, then the re-arm path's with the mode taken
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeLow, kCallbacks[0]), GALVOR_NoError);
    boards[0].acknowledge = true;
    boards[0].card->SetLocalInterrupt(false);
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x43; }));  // the pending interrupt's mode
    Interrupt(1);
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x41; }));  // the new mode from the next one on
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

// A register read the driver fails gives all ones, as a read of nothing on
// the bus does: the input looks active and nothing is re-armed.
TEST_F(Interrupts, ARegisterReadThatCannotBeMadeReArmsNothing) {
    // Static, so that the hook below can read it without a capture.
    static std::atomic<bool> failReads{true};
    trace.onRead = [](uint32_t, int) { return failReads ? sim::Serving::FalseSuccess : sim::Serving::Normal; };
    Open(1, {.bridgePortsOnly = true});
    Enable(1);
    Interrupt(1);
    // The one enabling write counted is that of the enable itself; a re-arm would make it two.
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "an unreadable register keeps the board masked",
                         [this] { return Control(1) == 0x00 && trace.EnablingWrites(1) == 1; }));
    // No new interrupt is needed from here: the re-arm thread keeps reading the register and
    // re-arms once a read shows the input inactive.
    failReads = false;
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x43; }));
    Interrupt(1);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

TEST_F(Interrupts, InputLeftActiveKeepsTheBoardPendingWithoutFurtherCallbacks) {
    Open();
    Enable(1);
    boards[0].acknowledge = false;
    Interrupt(1);
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "no callback and no re-arm while the input stays active",
                         [] { return boards[0].count == 1 && Control(1) == 0x00; }));
    boards[0].acknowledge = true;
    boards[0].card->SetLocalInterrupt(false);
    EXPECT_TRUE(Eventually([] { return Control(1) == 0x43; }));
    Interrupt(1);
    EXPECT_EQ(boards[0].count, 2);
}

TEST_F(Interrupts, StopWhileTheInputStaysActiveEndsWithoutReEnabling) {
    Open(1, {.bridgePortsOnly = true});
    Enable(1);
    boards[0].acknowledge = false;
    Interrupt(1);
    AwaitRegisterReads(1, 2);  // the re-arm path has seen the input active
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(Control(1), 0x00);
    boards[0].card->SetLocalInterrupt(false);
    ExpectNothingRunning();
    EXPECT_EQ(Control(1), 0x00);
}

// Board 2 gets five interrupts through while board 1's callback is held, so the boards cannot
// share a thread for their callbacks. The count rises as a callback finishes, hence 0 for board 1
// until it is released.
TEST_F(Interrupts, ACallbackThatDoesNotReturnHoldsBackOnlyItsOwnBoard) {
    Open(2);
    Enable(1);
    Enable(2);
    HoldInCallback(1);
    for (int i = 0; i < 5; ++i) Interrupt(2);
    EXPECT_EQ(boards[0].count, 0);
    boards[0].hold = false;
    EXPECT_TRUE(Eventually([] { return boards[0].count == 1; }));
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_DisableInt(2), GALVOR_NoError);
    ExpectNothingRunning();
}

// An install on an enabled board masks its interrupt before it checks its
// arguments: accepted or refused, no callback comes until the board is
// disabled, installed and enabled again.
TEST_F(Interrupts, InstallOnAnEnabledBoardLeavesItsInterruptDisabledAcceptedOrNot) {
    const struct {
        const char* name;
        uint32_t mode;
        GalvorBoardCallback callback;
        int16_t result;
    } cases[] = {
        {"accepted", GALVOR_InterruptModeHigh, kCallbacks[0], GALVOR_NoError},
        {"mode refused", 0, kCallbacks[0], GALVOR_InvalidIntMode},
        {"null callback refused", GALVOR_InterruptModeHigh, nullptr, GALVOR_IntError},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Enable(1);
        const int before = boards[0].count;
        ASSERT_EQ(GALVOR_InstallCallBackFunc(1, c.mode, c.callback), c.result);
        EXPECT_EQ(Control(1), 0x00);
        boards[0].card->SetLocalInterrupt(true);
        EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "the install masked the enabled board",
                             [&] { return boards[0].count == before; }));
        boards[0].card->SetLocalInterrupt(false);
        EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    }
    Enable(1);
    Interrupt(1);
}

// The enable leaves the bridge passing the interrupt with the installed
// mode's polarity, whatever the application wrote to it after the install.
TEST_F(Interrupts, EnableEndsWithTheModesValueWhateverTheBridgeHeld) {
    const struct {
        uint32_t mode;
        uint32_t written;
        uint8_t enabled;
    } cases[] = {
        {GALVOR_InterruptModeLow, 0x43, 0x41},   // passed active high: made active low
        {GALVOR_InterruptModeHigh, 0x41, 0x43},  // and the other way round
        {GALVOR_InterruptModeLow, 0x41, 0x41},   // passed in the mode already: left as it is
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", bridge at " << std::hex << c.written);
        ASSERT_EQ(GALVOR_InstallCallBackFunc(1, c.mode, kCallbacks[0]), GALVOR_NoError);
        ASSERT_EQ(GALVOR_WritePciDword(1, GALVOR_BRIDGE_INTERRUPT_CONTROL, c.written), GALVOR_NoError);
        ASSERT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
        EXPECT_EQ(Control(1), c.enabled);
        EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    }
}

// A disable of an open board whose interrupt is not enabled still disables
// the bridge's interrupt, one the application enabled itself included.
TEST_F(Interrupts, DisableOfABoardNotEnabledClearsTheBridgesInterrupt) {
    Open();
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "callback installed" : "nothing installed");
        if (installed) {
            ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
        }
        ASSERT_EQ(GALVOR_WritePciDword(1, GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x43), GALVOR_NoError);
        EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
        EXPECT_EQ(Control(1), 0x00);
    }
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // the disable uninstalled the callback
}

// A remove-all while board 1's callback runs and board 2 waits: no enabling
// write follows the remove-all's disabling one on either board, once the
// callback has returned too, and no interrupt calls a removed callback, not
// even one the application lets through by enabling the bridge itself. The
// boards' threads run on until the interrupts are disabled.
TEST_F(Interrupts, RemoveAllWhileACallbackRunsLeavesEveryBoardSilent) {
    Open(2, {.bridgePortsOnly = true});
    Enable(1);
    Enable(2);
    HoldInCallback(1);
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));  // board 2's wait
    const int running = LibraryThreads();
    trace.Clear();
    ASSERT_EQ(GALVOR_RemoveAllCallBackFunc(), GALVOR_NoError);
    boards[0].hold = false;
    // Board 1's wait thread is back in the driver: its callback has returned.
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 2; }));
    for (uint32_t board : {1u, 2u}) boards[board - 1].card->SetLocalInterrupt(true);
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "no enabling write after the remove-all, no callback", [this] {
        return trace.EnablingWrites(1) == 0 && trace.EnablingWrites(2) == 0 && Control(1) == 0x00 &&
               Control(2) == 0x00 && boards[0].count == 1 && boards[1].count == 0;
    }));
    for (uint32_t board : {1u, 2u}) {
        SCOPED_TRACE(board);
        const size_t before = machine.Requests(GALVOR_REQUEST_INTERRUPT_WAIT).size();
        ASSERT_EQ(GALVOR_WritePciDword(board, GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x43), GALVOR_NoError);
        // The interrupt came and was delivered: the wait thread waits again.
        ASSERT_TRUE(Eventually([&] { return machine.Requests(GALVOR_REQUEST_INTERRUPT_WAIT).size() > before; }));
        EXPECT_EQ(boards[board - 1].count, board == 1 ? 1 : 0);
        EXPECT_EQ(Control(board), 0x00);  // masked by the driver, and not re-armed
    }
    EXPECT_EQ(LibraryThreads(), running);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // still enabled, until the disable
    for (uint32_t board : {1u, 2u}) {
        EXPECT_EQ(GALVOR_DisableInt(board), GALVOR_NoError);
        boards[board - 1].card->SetLocalInterrupt(false);
    }
    ExpectNothingRunning();
    Enable(1);  // a new install and enable bring the callback back
    Interrupt(1);
}

TEST_F(Interrupts, RemoveAllWritesOnlyBoardsWithACallbackInstalled) {
    Open(2, {.bridgePortsOnly = true});
    ASSERT_EQ(GALVOR_InstallCallBackFunc(2, GALVOR_InterruptModeHigh, kCallbacks[1]), GALVOR_NoError);
    // The install made a transfer of its own, which must not be counted with those of the removal.
    machine.ClearLog();
    EXPECT_EQ(GALVOR_RemoveAllCallBackFunc(), GALVOR_NoError);
    const auto transfers = machine.Requests(GALVOR_REQUEST_TRANSFER);
    // Two boards are open but one write is made, for board 2. It is a 32-bit write, unlike the
    // 8-bit one an install makes.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].As<GalvorTransferRecord>().command, static_cast<uint32_t>(GALVOR_PORT_WRITE_BUF32));
    machine.ClearLog();
    EXPECT_EQ(GALVOR_RemoveAllCallBackFunc(), GALVOR_NoError);
    // The first removal emptied the slots, so a second one finds no board to write to.
    EXPECT_TRUE(machine.Requests().empty());
}

// The table fixes the order of steps in an install. Board 1 with mode 3 is refused and yet makes
// one write, so the write comes before the mode test. Board 9 with mode 5 answers
// GALVOR_InvalidIntMode and not GALVOR_IntError, so the mode is tested before the board.
TEST_F(Interrupts, InstallWritesTheIoWindowFirstAndTestsModeBeforeBoard) {
    Open(1, {.bridgePortsOnly = true});
    const struct {
        uint32_t board, mode;
        int16_t result;
        // Driver transfers expected from the one install; 0 where the number names no board.
        size_t writes;
    } cases[] = {
        {1, 0, GALVOR_InvalidIntMode, 1},  {1, 3, GALVOR_InvalidIntMode, 1},
        {1, 0xFFFFFFFF, GALVOR_InvalidIntMode, 1},
        {9, 1, GALVOR_IntError, 0},        {9, 5, GALVOR_InvalidIntMode, 0},
        {0, 1, GALVOR_IntError, 0},        {1, 2, GALVOR_NoError, 1},
    };
    for (const auto& c : cases) {
        machine.ClearLog();
        EXPECT_EQ(GALVOR_InstallCallBackFunc(c.board, c.mode, kCallbacks[0]), c.result) << c.board << "/" << c.mode;
        const auto transfers = machine.Requests(GALVOR_REQUEST_TRANSFER);
        // Stops the test on a wrong count, so that transfers[0] below is not read from an empty
        // list.
        ASSERT_EQ(transfers.size(), c.writes) << c.board << "/" << c.mode;
        if (c.writes == 1) {
            const auto write = transfers[0].As<GalvorTransferRecord>();
            EXPECT_EQ(write.command, static_cast<uint32_t>(GALVOR_PORT_WRITE_BUF8));
            EXPECT_EQ(write.address & 0xFF, GALVOR_BRIDGE_INTERRUPT_CONTROL);
        }
    }
}

TEST_F(Interrupts, RefusedSetUpsReturnTheirCodes) {
    Open();
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // nothing installed
    EXPECT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, nullptr), GALVOR_IntError);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // a null callback is not stored
    // Enabling a number that names no board is an error, but disabling it is not: there is nothing
    // to stop.
    for (uint32_t board : {0u, 9u, 0xFFFFFFFFu}) {
        EXPECT_EQ(GALVOR_EnableInt(board), GALVOR_IntError);
        EXPECT_EQ(GALVOR_DisableInt(board), GALVOR_NoError);
    }
    Enable(1);
    const int running = LibraryThreads();
    // The refusal must leave the running interrupt alone, so the thread count is compared and one
    // more interrupt is sent through.
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);  // enabled already: nothing changes
    EXPECT_EQ(LibraryThreads(), running);
    Interrupt(1);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);  // never enabled now: at once
    ExpectNothingRunning();
}

// An interrupt wish of 0 does not hinder the install, which still succeeds. The enable is what
// refuses, before any request goes to the driver.
TEST_F(Interrupts, BoardOpenedWithoutInterruptWishCannotEnable) {
    machine.AddBoard();
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    const int before = LibraryThreads();
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);
    EXPECT_EQ(LibraryThreads(), before);
    EXPECT_TRUE(machine.Requests(GALVOR_REQUEST_INTERRUPT_ENABLE).empty());
}

TEST_F(Interrupts, RefusedDriverEnableStartsNothing) {
    Open();
    machine.SetEnableOk(false);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);
    // Compared once, without polling: whatever the enable started must be gone by the time it
    // returns its error.
    EXPECT_EQ(LibraryThreads(), threadsBefore);
}

// This card has ranges 0 and 2 but no range 1, the window the masking command is aimed at. Without
// it the enable is refused before the driver is asked.
TEST_F(Interrupts, ABoardWithoutBridgeIoWindowCannotEnable) {
    sim::PciCard& card = machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID);
    card.AddMemoryRange(0, 128);
    card.AddMemoryRange(2, 256);
    card.AddInterrupt();
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);
    EXPECT_TRUE(machine.Requests(GALVOR_REQUEST_INTERRUPT_ENABLE).empty());
}

// Slots take a callback even when no device is behind them, so installs succeed while enables
// fail. Board 1 was never opened and board 2 was closed again, which covers both ways of having no
// device.
TEST_F(Interrupts, BoardsWithoutALiveDeviceSkipTheDeviceSteps) {
    for (int i = 0; i < 2; ++i) boards[i].card = &machine.AddBoard({.bridgePortsOnly = true});
    ASSERT_EQ(GALVOR_DetectBoards(), 2u);
    ASSERT_EQ(GALVOR_OpenBoard(2, 1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_CloseBoard(2), GALVOR_NoError);
    // Detection, open and close talk to the driver; from here on, nothing may.
    machine.ClearLog();
    for (uint32_t board : {1u, 2u}) {  // never opened; closed
        EXPECT_EQ(GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, kCallbacks[board - 1]), GALVOR_NoError);
        EXPECT_EQ(GALVOR_EnableInt(board), GALVOR_IntError);
        // A refused enable does not block the slot: the same install is accepted again.
        EXPECT_EQ(GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, kCallbacks[board - 1]), GALVOR_NoError);
    }
    EXPECT_EQ(GALVOR_RemoveAllCallBackFunc(), GALVOR_NoError);
    for (uint32_t board : {1u, 2u}) EXPECT_EQ(GALVOR_DisableInt(board), GALVOR_NoError);
    EXPECT_TRUE(machine.Requests().empty());
}

TEST_F(Interrupts, DetectionKeepsTheOpenDeviceLiveForTheInterruptExports) {
    Open();
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);  // the open flag is cleared, the device is not closed
    // Works without a new GALVOR_OpenBoard, since the enable goes by the live device and not by
    // the open flag.
    Enable(1);
    Interrupt(1);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
}

// Board 1 is closed on its own and board 2 through GALVOR_CloseAll, neither with a disable before
// it. Both ways have to end the threads before they give up the driver's registration and handles.
TEST_F(Interrupts, ClosingABoardWithItsInterruptEnabledStopsItFirst) {
    Open(2);
    Enable(1);
    Enable(2);
    Interrupt(1);
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    ExpectNothingRunning();
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.OpenHandles(), 0);
    // The slots keep their callbacks: after a new open the interrupt enables again.
    ASSERT_EQ(GALVOR_DetectBoards(), 2u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    // Called directly, because the Enable helper would install a callback again and hide whether
    // the old one was kept.
    ASSERT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
    Interrupt(1);
}

// After the removal the slot has no callback and its state is idle, though the threads still run.
// A close that judged by either of these would leave the threads behind on a released device.
TEST_F(Interrupts, CloseAfterRemoveAllStillEndsTheReArmThread) {
    Open();
    Enable(1);
    ASSERT_EQ(GALVOR_RemoveAllCallBackFunc(), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    ExpectNothingRunning();
}

// A callback calling the exports that would wait for its own thread, also
// from the first callback while GALVOR_EnableInt still runs: the input is
// active before it, and the enable's enabling write brings the interrupt as
// it reaches the bridge. The own-board stops return without the board's
// lock, so that write is held in the driver until they have returned;
// GALVOR_CloseAll, which takes every board's lock, comes once the enable is
// done.
TEST_F(Interrupts, OwnBoardCallsFromTheCallbackNeitherDeadlockNorRelease) {
    const struct {
        const char* name;
        int32_t (*call)(uint32_t);
        int32_t result;
        bool answersDuringTheEnable;
    } cases[] = {
        {"DisableInt", [](uint32_t b) -> int32_t { return GALVOR_DisableInt(b); }, GALVOR_IntStopTimeout, true},
        {"CloseBoard", [](uint32_t b) { return GALVOR_CloseBoard(b); }, GALVOR_IntStopTimeout, true},
        {"CloseAll", [](uint32_t) { return GALVOR_CloseAll(); }, GALVOR_NoError, false},
    };
    static std::atomic<bool> enabling{false};
    trace.onWrite = [](uint32_t, uint32_t value) {
        if (enabling && value == 0x43) {
            boards[0].card->SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x43);
            while (boards[0].ownCallResult == -1) std::this_thread::yield();
        }
        return sim::Serving::Normal;
    };
    Open(1, {.bridgePortsOnly = true});
    for (const auto& c : cases) {
        for (const bool whileEnabling : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (whileEnabling ? ", first callback while enabling" : ""));
            boards[0].ownCallResult = -1;
            const int callbacksBefore = boards[0].count;
            if (whileEnabling) {
                boards[0].ownCall = c.call;
                boards[0].card->SetLocalInterrupt(true);
                ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
                enabling = c.answersDuringTheEnable;
                EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
                enabling = false;
                // The callback has returned, not only made its call.
                ASSERT_TRUE(Eventually([&] { return boards[0].count > callbacksBefore; }));
            } else {
                Enable(1);
                boards[0].ownCall = c.call;
                Interrupt(1);
            }
            boards[0].ownCall = nullptr;
            EXPECT_EQ(boards[0].ownCallResult, c.result);
            EXPECT_EQ(GALVOR_ReadBoardStatus(1), 1);  // left open
            Interrupt(1);                             // and still interrupting
            // From the application's thread the board stops and closes.
            EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
            EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
            ExpectNothingRunning();
            EXPECT_EQ(machine.Registrations(), 0);
            ASSERT_EQ(GALVOR_DetectBoards(), 1u);
            ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
        }
    }
}

// With the bridge enabled beforehand and the input active, the first
// callback can come while the application's GALVOR_EnableInt still runs: an
// enable of the same board from it returns 4 and starts no second wait, and
// the one raise brings one callback. The enable leaves such a bridge as it
// is (its enabling write could come after the driver masked the interrupt
// and bring it again); the callback's re-arm makes the one enabling write.
TEST_F(Interrupts, AnEnableFromTheFirstCallbackWhileTheApplicationEnablesStartsNothing) {
    Open(1, {.bridgePortsOnly = true});
    boards[0].ownCall = [](uint32_t b) -> int32_t { return GALVOR_EnableInt(b); };
    boards[0].card->SetLocalInterrupt(true);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    boards[0].card->SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x43);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
    // The first callback has returned: it counts itself after its own call.
    ASSERT_TRUE(Eventually([] { return boards[0].count >= 1; }));
    EXPECT_EQ(boards[0].ownCallResult, GALVOR_IntError);
    boards[0].ownCall = nullptr;
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_INTERRUPT_ENABLE).size(), 1u);
    EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "one raise, one callback",
                         [] { return boards[0].count == 1; }));
    EXPECT_EQ(trace.EnablingWrites(1), 1);
    Interrupt(1);
    EXPECT_EQ(boards[0].count, 2);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    ExpectNothingRunning();
}

// Any non-zero interrupt wish makes the interrupt usable, as 1 does.
TEST_F(Interrupts, EveryNonZeroInterruptWishMakesTheInterruptUsable) {
    Open();
    // Closed first, so that the opens in the loop are the ones that set the wish.
    ASSERT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    // The values would slip through narrower tests: 2 has bit 0 clear, 0x100 has a low byte of
    // zero, and -2 is not above zero.
    for (const int32_t wish : {1, 2, 0x100, -2}) {
        SCOPED_TRACE(wish);
        ASSERT_EQ(GALVOR_OpenBoard(1, wish), GALVOR_NoError);
        Enable(1);
        Interrupt(1);
        EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
        EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    }
}

// An enable after an enable and a disable whose driver request goes
// unanswered: the earlier enable's answer does not pass for this one's.
TEST_F(Interrupts, ASecondEnableTheDriverDoesNotAnswerStartsNothing) {
    Open();
    Enable(1);
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    ExpectNothingRunning();
    // Set after a full enable and disable, so that a successful answer already exists which a
    // reused record could still show.
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_ENABLE, sim::Serving::NotServed);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]), GALVOR_NoError);
    EXPECT_EQ(GALVOR_EnableInt(1), GALVOR_IntError);
    EXPECT_EQ(LibraryThreads(), threadsBefore);
    EXPECT_EQ(machine.PendingWaits(), 0);
}

// Eight boards interrupting at once through repeated enable/disable cycles:
// every interrupt raised after a re-arm reaches its callback exactly once.
TEST_F(Interrupts, EightBoardsUnderLoadDeliverEveryInterruptExactlyOnce) {
    constexpr int kCycles = 3;
    constexpr int kInterruptsPerCycle = 200;
    Open(8);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Mixes the modes: 1 + board % 2 gives mode 2 to odd boards and mode 1 to even ones.
        for (uint32_t board = 1; board <= 8; ++board) Enable(board, 1 + board % 2);
        std::array<std::thread, 8> drivers;
        for (uint32_t board = 1; board <= 8; ++board) {
            // The board number is captured by value, as the loop goes on changing its variable
            // while the threads run.
            drivers[board - 1] = std::thread([board] {
                for (int i = 0; i < kInterruptsPerCycle; ++i) Interrupt(board);
            });
        }
        // All interrupts have to be delivered before the counts are read and the boards are
        // disabled.
        for (auto& driver : drivers) driver.join();
        for (uint32_t board = 1; board <= 8; ++board) {
            // Counts run on across cycles, so 200, 400 and then 600 are expected. A lost interrupt
            // leaves the count short and a doubled one puts it over.
            EXPECT_EQ(boards[board - 1].count, (cycle + 1) * kInterruptsPerCycle) << "board " << board;
            EXPECT_EQ(GALVOR_DisableInt(board), GALVOR_NoError);
            EXPECT_EQ(Control(board), 0x00);
        }
        // The next cycle enables the same boards again and must not meet threads of this one.
        ExpectNothingRunning();
    }
}

}  // namespace
}  // namespace galvor::testing
