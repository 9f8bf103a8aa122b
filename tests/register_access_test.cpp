// The register exports: the order of their tests, exactly one access of the
// unit's width, and the failures they report.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/space_access.h"
#include "galvor_bridge.h"
#include "library_reset.h"
#include "sim_fixture.h"

namespace galvor::testing {
namespace {


// Nonzero in each of its four bytes, so a store of one or two bytes leaves the rest recognisable:
// a byte read of 0x32 turns it into 0xA5A5A532.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

// The six exports behind one signature: a write passes `value`, a read stores
// through a 32-bit slot of which it may change only its unit's bytes.
struct Export {
    // Printed with a failed check, since the tests loop over the table and the line number alone
    // would not tell which export failed.
    const char* name;
    int32_t (*call)(uint32_t board, uint32_t offset, uint32_t value, uint32_t* out);
};
// Lambdas without captures convert to the plain function pointer in `call`. The narrow reads get
// the address of the 32-bit slot itself, so on a little-endian machine they store into its
// low-order bytes.
const Export kExports[] = {
    {"WriteByte", [](uint32_t b, uint32_t o, uint32_t v, uint32_t*) { return GALVOR_WriteByte(b, o, v); }},
    {"WriteWord", [](uint32_t b, uint32_t o, uint32_t v, uint32_t*) { return GALVOR_WriteWord(b, o, v); }},
    {"WritePciDword", [](uint32_t b, uint32_t o, uint32_t v, uint32_t*) { return GALVOR_WritePciDword(b, o, v); }},
    {"ReadByte",
     [](uint32_t b, uint32_t o, uint32_t, uint32_t* out) { return GALVOR_ReadByte(b, o, reinterpret_cast<uint8_t*>(out)); }},
    {"ReadWord",
     [](uint32_t b, uint32_t o, uint32_t, uint32_t* out) { return GALVOR_ReadWord(b, o, reinterpret_cast<uint16_t*>(out)); }},
    {"ReadPciDword", [](uint32_t b, uint32_t o, uint32_t, uint32_t* out) { return GALVOR_ReadPciDword(b, o, out); }},
};

// Boards are numbered from 1 in the exports but from 0 in `cards`, so board 1 is checked against
// `cards[0]`.
class RegisterAccess : public SimulatedMachine {
protected:
    // Detects `boards` boards built with `options` and opens the first.
    void OpenFirst(const sim::BoardOptions& options = {}, int boards = 1) {
        // The boards must exist before detection runs, because its count is compared with `boards`
        // below.
        for (int i = 0; i < boards; ++i) cards.push_back(&machine.AddBoard(options));
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), static_cast<uint32_t>(boards));
        ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
        // Start-up makes driver requests of its own. Dropping them here lets a test index and
        // count just the requests it causes.
        machine.ClearLog();
    }
    // GoogleTest runs this even after a fatal assertion has left the test body early, so an opened
    // board does not stay open for the next test.
    void TearDown() override { GALVOR_CloseAll(); }
    // The simulator's side of board 1's window. Tests fill and inspect it directly, so a wrong
    // export cannot hide its own error. It needs a card in `cards`, which OpenFirst puts there.
    uint8_t* Window() { return cards[0]->BoardWindow(); }
    std::vector<sim::PciCard*> cards;
};

// Runs the same table twice, before and after GALVOR_DriverInit. In the first pass even boards 0
// and 11 report the missing initialisation, which shows that readiness is tested ahead of the
// board number.
TEST_F(RegisterAccess, TestsReadinessBoardZeroCountAndOpenInThatOrder) {
    // Ten boards separate the two upper limits: 9 is within the detected count but past the table
    // of eight, while 11 is past both.
    for (int i = 0; i < 10; ++i) machine.AddBoard();
    const struct {
        uint32_t board;
        // The code expected from all six exports in the first pass and in the second.
        int32_t beforeInit, afterInit;
    } cases[] = {
        {0, GALVOR_DriverNotInit, GALVOR_BoardNumberZero},
        {1, GALVOR_DriverNotInit, GALVOR_BoardNotOpen},
        {8, GALVOR_DriverNotInit, GALVOR_BoardNotOpen},
        {9, GALVOR_DriverNotInit, GALVOR_BoardOutOfRange},  // counted, beyond the eight entries
        {11, GALVOR_DriverNotInit, GALVOR_BoardOutOfRange},
    };
    // Detection comes before GALVOR_DriverInit on purpose: the count is already 10 in the first
    // pass, so it cannot be what makes the calls fail.
    ASSERT_EQ(GALVOR_DetectBoards(), 10u);
    // The order matters, as nothing in the loop undoes the initialisation: the pass without it has
    // to come first.
    for (bool ready : {false, true}) {
        if (ready) {
            ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        }
        for (const auto& c : cases) {
            for (const Export& e : kExports) {
                uint32_t out = kUntouched;
                EXPECT_EQ(e.call(c.board, 0, 0x12, &out), ready ? c.afterInit : c.beforeInit)
                    << e.name << " board " << c.board;
                // A refused read must leave the caller's variable as it was. For the write rows
                // this holds trivially, as their lambdas ignore `out`.
                EXPECT_EQ(out, kUntouched) << e.name;
            }
        }
    }
    // Refusal happens inside the library: none of the calls in either pass got as far as a
    // transfer request.
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_TRANSFER).size(), 0u);
}

// Nothing has been detected here, so the count is 0 and board 0 would fail a count test as well.
// Getting GALVOR_BoardNumberZero shows which test comes first, and board 1 then shows the empty
// count.
TEST_F(RegisterAccess, BoardZeroIsTestedBeforeTheCount) {
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    uint32_t out = kUntouched;
    for (const Export& e : kExports) EXPECT_EQ(e.call(0, 0, 0, &out), GALVOR_BoardNumberZero) << e.name;
    for (const Export& e : kExports) EXPECT_EQ(e.call(1, 0, 0, &out), GALVOR_BoardOutOfRange) << e.name;
}

TEST_F(RegisterAccess, MemoryWritesChangeExactlyTheUnitsBytes) {
    OpenFirst();
    // A uniform background makes a write that spills into a neighbouring byte visible.
    std::memset(Window(), 0x11, cards[0]->BoardWindowBytes());
    // 0x1A5 does not fit a byte: the low eight bits, 0xA5, are stored and the ninth must not reach
    // offset 6.
    ASSERT_EQ(GALVOR_WriteByte(1, 5, 0x1A5), GALVOR_NoError);
    EXPECT_EQ(Window()[4], 0x11);
    EXPECT_EQ(Window()[5], 0xA5);
    EXPECT_EQ(Window()[6], 0x11);

    ASSERT_EQ(GALVOR_WriteWord(1, 9, 0xBEEF1234), GALVOR_NoError);  // odd offset, high bits dropped
    EXPECT_EQ(Window()[8], 0x11);
    EXPECT_EQ(Window()[9], 0x34);
    EXPECT_EQ(Window()[10], 0x12);
    EXPECT_EQ(Window()[11], 0x11);
    EXPECT_TRUE(machine.Requests().empty());  // no driver request on a mapped window
}

TEST_F(RegisterAccess, MemoryReadsStoreExactlyTheUnitsBytes) {
    OpenFirst();
    // Byte i holds 0x30 + i, so a value read back tells which offsets it came from.
    for (uint32_t i = 0; i < 8; ++i) Window()[i] = static_cast<uint8_t>(0x30 + i);
    uint32_t out = kUntouched;
    ASSERT_EQ(GALVOR_ReadByte(1, 2, reinterpret_cast<uint8_t*>(&out)), GALVOR_NoError);
    EXPECT_EQ(out, 0xA5A5A532u);
    out = kUntouched;
    ASSERT_EQ(GALVOR_ReadWord(1, 3, reinterpret_cast<uint16_t*>(&out)), GALVOR_NoError);
    EXPECT_EQ(out, 0xA5A53433u);  // one 16-bit access at offset 3, little-endian
    EXPECT_TRUE(machine.Requests().empty());
}

// The write and the read use different registers, 0x54 and 0x50, and the simulator's own view
// supplies the other half of each check. A value merely remembered from the write would not pass.
TEST_F(RegisterAccess, BridgeDwordsGoThroughTheBridgeWindow) {
    OpenFirst();
    ASSERT_EQ(GALVOR_WritePciDword(1, 0x54, 0x12345678), GALVOR_NoError);
    EXPECT_EQ(cards[0]->BridgeRegister(0x54), 0x12345678u);
    cards[0]->SetBridgeRegister(0x50, 0xCAFEF00D);
    uint32_t out = 0;
    ASSERT_EQ(GALVOR_ReadPciDword(1, 0x50, &out), GALVOR_NoError);
    EXPECT_EQ(out, 0xCAFEF00Du);
}

TEST_F(RegisterAccess, PortWindowAccessIsOneTransferOfTheUnit) {
    OpenFirst({.boardWindow = sim::WindowKind::Io});
    // Low byte first: 0x78 at offset 3 and 0x56 at offset 4 must come back as the word 0x5678.
    Window()[3] = 0x78;
    Window()[4] = 0x56;
    uint16_t word = 0;
    ASSERT_EQ(GALVOR_ReadWord(1, 3, &word), GALVOR_NoError);
    EXPECT_EQ(word, 0x5678);
    ASSERT_EQ(GALVOR_WriteByte(1, 7, 0x1C3), GALVOR_NoError);
    EXPECT_EQ(Window()[7], 0xC3);

    // Requests are logged in call order, so entry 0 is the word read and entry 1 the byte write. A
    // word split into two byte transfers would make the size 3.
    const auto transfers = machine.Requests(GALVOR_REQUEST_TRANSFER);
    ASSERT_EQ(transfers.size(), 2u);
    const auto read = transfers[0].As<GalvorTransferRecord>();
    const auto write = transfers[1].As<GalvorTransferRecord>();
    EXPECT_EQ(read.command, static_cast<uint32_t>(GALVOR_PORT_READ_BUF16));
    EXPECT_EQ(read.byteCount, 2u);
    EXPECT_EQ(write.command, static_cast<uint32_t>(GALVOR_PORT_WRITE_BUF8));
    EXPECT_EQ(write.byteCount, 1u);
    // Offsets 7 and 3 differ by 4, which checks the address arithmetic without knowing where the
    // simulator placed the ports.
    EXPECT_EQ(write.address - read.address, 4u);  // port base plus the offset
    for (const auto& r : {read, write}) {
        EXPECT_EQ(r.autoIncrement, 1u);
        EXPECT_EQ(r.options, 0u);
        EXPECT_NE(GalvorAddress{r.data}, 0u);  // a copy: the packed field is unaligned
    }
    // The request carries the whole record, including the fields a single-unit transfer has little
    // use for.
    EXPECT_EQ(transfers[0].size, sizeof(GalvorTransferRecord));
}

// The same export as on a mapped bridge window, but here it must issue one 32-bit port command of
// 4 bytes, not several narrower ones.
TEST_F(RegisterAccess, BridgeDwordThroughPortsIsOneDwordTransfer) {
    OpenFirst({.bridgePortsOnly = true});
    ASSERT_EQ(GALVOR_WritePciDword(1, GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x41), GALVOR_NoError);
    const auto transfers = machine.Requests(GALVOR_REQUEST_TRANSFER);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].As<GalvorTransferRecord>().command, static_cast<uint32_t>(GALVOR_PORT_WRITE_BUF32));
    EXPECT_EQ(transfers[0].As<GalvorTransferRecord>().byteCount, 4u);
    EXPECT_EQ(cards[0]->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL) & 0xFFFFFFFBu, 0x41u);  // the status bit is the board's
}

// What the register exports report when no access can be made, on both kinds of window.
TEST_F(RegisterAccess, AccessesThatCannotBeMadeReportFailureAndTouchNothing) {
    for (sim::WindowKind kind : {sim::WindowKind::Memory, sim::WindowKind::Io}) {
        SCOPED_TRACE(kind == sim::WindowKind::Memory ? "memory" : "port");
        // Each kind of window gets a fresh machine, so neither the window's bytes nor the request
        // log carries over from the first pass.
        sim::Machine& board = ReplaceMachine();
        sim::PciCard& card = board.AddBoard({.boardWindow = kind, .boardWindowBytes = 16});
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), 1u);
        ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
        std::memset(card.BoardWindow(), 0x11, 16);
        board.ClearLog();
        // The window is 16 bytes long, so a word fits last at offset 14 and a byte at 15. The
        // offset 0xFFFFFFFF catches a bounds check that adds the width in 32 bits: 0xFFFFFFFF + 1
        // wraps to 0 and would seem to fit.
        const struct {
            uint32_t offset;
            int32_t byte, word;
        } cases[] = {
            {14, GALVOR_NoError, GALVOR_NoError},
            {15, GALVOR_NoError, GALVOR_AccessFailed},  // the word's second byte lies beyond the end
            {16, GALVOR_AccessFailed, GALVOR_AccessFailed},
            {0xFFFFFFFF, GALVOR_AccessFailed, GALVOR_AccessFailed},
        };
        for (const auto& c : cases) {
            // Both variables restart from a marker for each offset, so a store made by a failing
            // read shows up below.
            uint8_t byte = 0x5A;
            uint16_t word = 0x5A5A;
            EXPECT_EQ(GALVOR_ReadByte(1, c.offset, &byte), c.byte) << c.offset;
            EXPECT_EQ(GALVOR_ReadWord(1, c.offset, &word), c.word) << c.offset;
            if (c.byte != GALVOR_NoError) {
                EXPECT_EQ(byte, 0x5A);
            }
            if (c.word != GALVOR_NoError) {
                EXPECT_EQ(word, 0x5A5A);
            }
            // A byte write must succeed at exactly the offsets where a byte read does, so the
            // read's expected code serves for both.
            EXPECT_EQ(GALVOR_WriteByte(1, c.offset, 0x77) == GALVOR_NoError, c.byte == GALVOR_NoError);
        }
        // The byte writes at 14 and 15 landed, and the refused ones at 16 and 0xFFFFFFFF did not
        // wrap round to the start or reach any other byte.
        EXPECT_EQ(std::vector<uint8_t>(card.BoardWindow(), card.BoardWindow() + 16),
                  std::vector<uint8_t>({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                        0x11, 0x11, 0x77, 0x77}));
        // Only the accesses that fit reached the port window.
        if (kind == sim::WindowKind::Io) {
            // Offset 14 gives three transfers (byte read, word read, byte write) and offset 15
            // gives two, as its word is refused. The other two offsets give none.
            EXPECT_EQ(board.Requests(GALVOR_REQUEST_TRANSFER).size(), 5u);
        }

        // Offset 0 is valid for these reads, so the null destination alone is the reason for the
        // failure.
        EXPECT_EQ(GALVOR_ReadByte(1, 0, nullptr), GALVOR_AccessFailed);
        EXPECT_EQ(GALVOR_ReadWord(1, 0, nullptr), GALVOR_AccessFailed);
        EXPECT_EQ(GALVOR_ReadPciDword(1, 0, nullptr), GALVOR_AccessFailed);
        // Closes the board before the next pass replaces the machine it was opened on.
        EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    }
}

TEST_F(RegisterAccess, FailedTransfersAreReportedAndReadsStoreNothing) {
    OpenFirst({.boardWindow = sim::WindowKind::Io});
    // Set after the board is open, so that the start-up requests are served normally and just the
    // accesses below are affected.
    machine.SetServing(GALVOR_REQUEST_TRANSFER, sim::Serving::FalseSuccess);
    uint16_t word = 0x5A5A;
    EXPECT_EQ(GALVOR_ReadWord(1, 0, &word), GALVOR_AccessFailed);
    // The marker survives: the result is checked before anything is stored through the caller's
    // pointer.
    EXPECT_EQ(word, 0x5A5A);
    EXPECT_EQ(GALVOR_WriteWord(1, 0, 1), GALVOR_AccessFailed);
}

// Installation needs a function to install. The test that uses it does not enable the interrupt,
// so the body can stay empty.
void GALVOR_CALL NoCallback() {}

// Both bridge windows are port ranges on 256-byte boundaries here, so only
// the whole address tells BAR1's window from BAR0's.
TEST_F(RegisterAccess, InstallClearsTheInterruptRegisterThroughBar1sPorts) {
    OpenFirst({.bridgePortsOnly = true});
    // Starting from a nonzero value makes the clear observable. From 0, the last check would pass
    // even if nothing were written.
    cards[0]->SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x43);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, NoCallback), GALVOR_NoError);
    const auto transfers = machine.Requests(GALVOR_REQUEST_TRANSFER);
    ASSERT_EQ(transfers.size(), 1u);
    const auto write = transfers[0].As<GalvorTransferRecord>();
    EXPECT_EQ(write.command, static_cast<uint32_t>(GALVOR_PORT_WRITE_BUF8));
    // The low two bits of an I/O BAR are flags, not address, so they are masked off to get the
    // port base.
    EXPECT_EQ(write.address, (cards[0]->Bar(1) & ~3u) + GALVOR_BRIDGE_INTERRUPT_CONTROL);
    EXPECT_NE(write.address, (cards[0]->Bar(0) & ~3u) + GALVOR_BRIDGE_INTERRUPT_CONTROL);
    // The clear is a byte write, so just the low byte is compared, and 0xFB leaves out bit 2, the
    // status bit that follows the input.
    EXPECT_EQ(cards[0]->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL) & 0xFBu, 0u);
}

// A transfer the driver leaves untouched while it flags success moved nothing:
// the read gives all ones, as a PCI read of nothing does.
TEST_F(RegisterAccess, UnservedPortReadsGiveAllOnes) {
    OpenFirst({.boardWindow = sim::WindowKind::Io, .bridgePortsOnly = true}, 2);
    // If a read did reach the window it would return 0x11 bytes, which cannot be mistaken for all
    // ones.
    std::memset(Window(), 0x11, cards[0]->BoardWindowBytes());
    machine.SetServing(GALVOR_REQUEST_TRANSFER, sim::Serving::NotServed);
    // The results start at 0, so the all-ones values below must have been stored by the calls.
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    EXPECT_EQ(GALVOR_ReadByte(1, 1, &byte), GALVOR_NoError);
    EXPECT_EQ(GALVOR_ReadWord(1, 2, &word), GALVOR_NoError);
    EXPECT_EQ(GALVOR_ReadPciDword(1, 0x50, &dword), GALVOR_NoError);
    EXPECT_EQ(byte, 0xFFu);
    EXPECT_EQ(word, 0xFFFFu);
    EXPECT_EQ(dword, 0xFFFFFFFFu);

    // The device layer's plain reads, on the second card.
    bridge::BridgeDevice* device = nullptr;
    // Opening still works here, because the changed serving applies to transfer requests alone.
    // The card is picked by its location, as both cards have the same ids.
    ASSERT_TRUE(bridge::Open(&device, GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, cards[1]->location(), 0)) << bridge::lastErrorText;
    EXPECT_EQ(bridge::ReadDword(*device, bridge::BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL), 0xFFFFFFFFu);
    EXPECT_EQ(bridge::ReadDword(*device, bridge::BridgeRegisterIoSpace, 0x50), 0xFFFFFFFFu);
    // Three reads through the exports and two through the device layer, one transfer for each.
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_TRANSFER).size(), 5u);
    bridge::Close(device);
}

TEST_F(RegisterAccess, ABoardWithoutARegisterWindowRefusesItsAccesses) {
    // Built by hand with the board's ids, so detection counts it, but with a single memory range
    // and therefore no window for the board's own registers.
    sim::PciCard& card = machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID);
    card.AddMemoryRange(0, 128);  // the bridge's registers only
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    uint8_t byte = 0x5A;
    EXPECT_EQ(GALVOR_ReadByte(1, 0, &byte), GALVOR_AccessFailed);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(GALVOR_WriteByte(1, 0, 1), GALVOR_AccessFailed);
    // The missing window is noticed before any request goes to the driver.
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_TRANSFER).size(), 0u);
    uint32_t dword = 0;
    // The last dword that fits: 124 + 4 is exactly the 128 bytes of the range, while 125 + 4 goes
    // one byte past it.
    EXPECT_EQ(GALVOR_ReadPciDword(1, 124, &dword), GALVOR_NoError);
    EXPECT_EQ(GALVOR_ReadPciDword(1, 125, &dword), GALVOR_AccessFailed);
}

// Detection forgets an open board: every register export on it returns
// GALVOR_BoardNotOpen (16) and makes no access, on memory and on port
// windows, from a thread that reached the board while it was open and from
// a new thread, on its first call (the slow path) and on later ones (the
// fast path).
TEST_F(RegisterAccess, AForgottenBoardRefusesEveryAccessAndMakesNone) {
    const sim::BoardOptions layouts[] = {{}, {.boardWindow = sim::WindowKind::Io, .bridgePortsOnly = true}};
    for (const sim::BoardOptions& layout : layouts) {
        SCOPED_TRACE(layout.bridgePortsOnly ? "port windows" : "memory windows");
        sim::Machine& bus = ReplaceMachine();
        sim::PciCard& card = bus.AddBoard(layout);
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), 1u);
        ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
        for (const Export& e : kExports) {
            uint32_t out = 0;
            ASSERT_EQ(e.call(1, 0, 0x5A, &out), GALVOR_NoError) << e.name;
        }
        ASSERT_EQ(GALVOR_DetectBoards(), 1u);
        std::memset(card.BoardWindow(), 0x11, card.BoardWindowBytes());
        card.SetBridgeRegister(0, 0x11111111);
        bus.ClearLog();
        const auto everyExportRefuses = [] {
            for (int call = 1; call <= 3; ++call) {
                for (const Export& e : kExports) {
                    uint32_t out = kUntouched;
                    EXPECT_EQ(e.call(1, 0, 0x5A, &out), GALVOR_BoardNotOpen) << e.name << ", call " << call;
                    EXPECT_EQ(out, kUntouched) << e.name;
                }
            }
        };
        everyExportRefuses();
        std::thread(everyExportRefuses).join();
        EXPECT_TRUE(bus.Requests(GALVOR_REQUEST_TRANSFER).empty());
        EXPECT_TRUE(std::all_of(card.BoardWindow(), card.BoardWindow() + card.BoardWindowBytes(),
                                [](uint8_t byte) { return byte == 0x11; }));
        EXPECT_EQ(card.BridgeRegister(0), 0x11111111u);
        ResetLibrary();  // which closes the forgotten board
        EXPECT_EQ(bus.Registrations(), 0);
    }
}

// A driver device in front of the simulator that rewrites the memory items
// of every registration it answers, as a faulty driver might.
class RewritingDevice {
public:
    using Rewrite = void (*)(GalvorCardItem& item);
    RewritingDevice(GalvorDevice inner, Rewrite rewrite) : inner_(inner), rewrite_(rewrite) {}
    GalvorDevice Table() { return GalvorDevice{this, Open, Control, Close}; }

private:
    static int32_t Open(void* context) {
        const auto& self = *static_cast<RewritingDevice*>(context);
        return self.inner_.open(self.inner_.context);
    }
    static int32_t Control(void* context, int32_t handle, uint32_t code, void* record, uint32_t size) {
        const auto& self = *static_cast<RewritingDevice*>(context);
        const int32_t served = self.inner_.control(self.inner_.context, handle, code, record, size);
        if (code == GALVOR_REQUEST_CARD_REGISTER && size == sizeof(GalvorCardRegistrationRecord)) {
            GalvorCardRegistrationRecord registration;
            std::memcpy(&registration, record, sizeof registration);
            for (GalvorCardItem& item : registration.resources.items) {
                if (item.type == GALVOR_ITEM_MEMORY) self.rewrite_(item);
            }
            std::memcpy(record, &registration, sizeof registration);
        }
        return served;
    }
    static void Close(void* context, int32_t handle) {
        const auto& self = *static_cast<RewritingDevice*>(context);
        self.inner_.close(self.inner_.context, handle);
    }

    GalvorDevice inner_;
    Rewrite rewrite_;
};

// A registration answered with memory items the driver did not map (user
// address 0), or with lengths beyond the items the open registered: the
// register exports reach no byte outside what the driver mapped, and
// report GALVOR_AccessFailed (24) for what they cannot reach.
TEST_F(RegisterAccess, MemoryItemsTheDriverDidNotMapAreNeverReached) {
    const struct {
        const char* name;
        RewritingDevice::Rewrite rewrite;
        uint32_t boardOffset, bridgeOffset;
        int32_t result;
    } cases[] = {
        {"no mapping", [](GalvorCardItem& item) { item.userAddress = 0; }, 0, 0, GALVOR_AccessFailed},
        {"longer, beyond the end", [](GalvorCardItem& item) { item.length = 0x1000000; }, 0x100, 0x80,
         GALVOR_AccessFailed},
        {"longer, inside", [](GalvorCardItem& item) { item.length = 0x1000000; }, 0xFF, 0x7C, GALVOR_NoError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine& bus = ReplaceMachine();
        bus.AddBoard();
        RewritingDevice device(bus.Device(), c.rewrite);
        const GalvorDevice table = device.Table();
        GalvorInstallDevice(&table);
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), 1u);
        ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
        uint8_t byte = 0;
        uint32_t dword = 0;
        EXPECT_EQ(GALVOR_ReadByte(1, c.boardOffset, &byte), c.result);
        EXPECT_EQ(GALVOR_WriteByte(1, c.boardOffset, 0x5A), c.result);
        EXPECT_EQ(GALVOR_ReadPciDword(1, c.bridgeOffset, &dword), c.result);
        EXPECT_EQ(GALVOR_WritePciDword(1, c.bridgeOffset, 0), c.result);
        EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
        EXPECT_EQ(bus.Registrations(), 0);
        bus.Install();
    }
}

}  // namespace
}  // namespace galvor::testing
