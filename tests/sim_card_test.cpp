// The simulated driver's card model: resources, registration, transfers and
// interrupt waits, driven through the device seam.
#include <array>
#include <cstring>
#include <memory>

#include "sim_device.h"

namespace galvor::testing {
namespace {

using sim::BoardOptions;
using sim::WindowKind;

using SimCardInfo = DeviceSeam;

// Each case lists the item types expected in order. The three window items come first, so item i
// also belongs to BAR i, and the interrupt item, which has no BAR, comes last when present.
TEST_F(SimCardInfo, DefaultBoardsListTheirBarsAndInterrupt) {
    const struct {
        const char* name;
        BoardOptions options;
        std::vector<std::uint32_t> types;
    } cases[] = {
        {"default", {}, {GALVOR_ITEM_MEMORY, GALVOR_ITEM_IO, GALVOR_ITEM_MEMORY, GALVOR_ITEM_INTERRUPT}},
        {"board window in I/O", {.boardWindow = WindowKind::Io}, {GALVOR_ITEM_MEMORY, GALVOR_ITEM_IO, GALVOR_ITEM_IO, GALVOR_ITEM_INTERRUPT}},
        {"bridge through ports only", {.bridgePortsOnly = true}, {GALVOR_ITEM_IO, GALVOR_ITEM_IO, GALVOR_ITEM_MEMORY, GALVOR_ITEM_INTERRUPT}},
        {"no interrupt", {.withInterrupt = false}, {GALVOR_ITEM_MEMORY, GALVOR_ITEM_IO, GALVOR_ITEM_MEMORY}},
        {"large window", {.boardWindowBytes = 0x10000}, {GALVOR_ITEM_MEMORY, GALVOR_ITEM_IO, GALVOR_ITEM_MEMORY, GALVOR_ITEM_INTERRUPT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Boards pile up in the one machine from case to case. Taking the slot from the card
        // itself keeps each request on the board just added.
        sim::PciCard& card = machine.AddBoard(c.options);
        GalvorPciCardInfoRecord info{};
        info.slot = card.location();
        ASSERT_TRUE(Send(GALVOR_REQUEST_PCI_CARD_INFO, info));
        // This has to stop the test on a mismatch, because the loop below reads as many items as
        // the case expects, not as many as were reported.
        ASSERT_EQ(info.resources.itemCount, c.types.size());
        for (std::uint32_t i = 0; i < c.types.size(); ++i) {
            const GalvorCardItem& item = info.resources.items[i];
            EXPECT_EQ(item.type, c.types[i]) << "item " << i;
            EXPECT_EQ(item.word2.transferAddress, 0u);  // filled at registration only
            EXPECT_EQ(GalvorAddress{item.userAddress}, 0u);
            if (item.type == GALVOR_ITEM_INTERRUPT) continue;
            // Items match their BAR the way the library matches them.
            const std::uint32_t bar = card.Bar(i);
            const bool io = item.type == GALVOR_ITEM_IO;
            EXPECT_EQ(bar & GALVOR_PCI_BASE_ADDRESS_SPACE_IO, io ? 1u : 0u);
            // The low bits of a BAR are flags and not address: two bits for I/O, four for memory.
            // An I/O BAR of 0xD001 therefore stands for base 0xD000.
            EXPECT_EQ(item.base, bar & (io ? ~3u : ~15u));
            EXPECT_EQ(item.base % 256, 0u);  // never bit 7 on the bridge's windows
        }
        EXPECT_EQ(info.resources.items[0].length, GALVOR_BRIDGE_REGISTER_BYTES);
        EXPECT_EQ(info.resources.items[1].length, GALVOR_BRIDGE_REGISTER_BYTES);
        EXPECT_EQ(info.resources.items[2].length, c.options.boardWindowBytes);
        EXPECT_EQ(card.BoardWindowBytes(), c.options.boardWindowBytes);
        EXPECT_EQ(card.Read8(GALVOR_PCI_REVISION_ID), 1u);
        EXPECT_EQ(card.Read8(GALVOR_PCI_INTERRUPT_PIN), c.options.withInterrupt ? 1u : 0u);
    }
}

// Memory and I/O are separate address spaces, so the same number in both is no overlap and the
// ranges are gathered in two lists. Boards with an even i have a memory window and the odd ones an
// I/O window, which gives twelve ranges in each list.
TEST_F(SimCardInfo, BasesNeverOverlapAcrossBoards) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> memory, ports;
    for (int i = 0; i < 8; ++i) {
        const sim::PciCard& card = machine.AddBoard({.boardWindow = i % 2 ? WindowKind::Io : WindowKind::Memory});
        for (std::uint32_t item = 0; item < 3; ++item) {
            const GalvorCardItem listed = card.Item(item);
            (listed.type == GALVOR_ITEM_IO ? ports : memory).emplace_back(listed.base, listed.base + listed.length);
        }
    }
    // Once the ranges are sorted by start, comparing neighbours is enough. The second value is the
    // first address past a range, so it may equal the next start: 0x100 to 0x180 followed by 0x180
    // is no overlap.
    for (auto* ranges : {&memory, &ports}) {
        std::sort(ranges->begin(), ranges->end());
        for (std::size_t i = 1; i < ranges->size(); ++i) EXPECT_LE((*ranges)[i - 1].second, (*ranges)[i].first);
    }
}

TEST_F(SimCardInfo, UnknownSlotHasNoItemsAndReportedCountsAreFaults) {
    machine.AddBoard();
    GalvorPciCardInfoRecord info{};
    // No board sits at this slot. The request still succeeds, with a count of zero and the slot
    // left as it was sent, so a caller has to look at the count and not just at the result.
    info.slot = GalvorPciSlot{9, 9, 9};
    ASSERT_TRUE(Send(GALVOR_REQUEST_PCI_CARD_INFO, info));
    EXPECT_EQ(info.resources.itemCount, 0u);
    EXPECT_EQ(info.slot.bus, 9u);

    // Only the count is overridden, not the items. The board's four real items stay in entries 0
    // to 3 and entry 4 remains empty, although 25 are claimed. Slot {1, 0, 0} is where the first
    // board added is expected.
    machine.SetReportedItemCount(25);
    info.slot = GalvorPciSlot{1, 0, 0};
    ASSERT_TRUE(Send(GALVOR_REQUEST_PCI_CARD_INFO, info));
    EXPECT_EQ(info.resources.itemCount, 25u);
    EXPECT_EQ(info.resources.items[3].type, GALVOR_ITEM_INTERRUPT);
    EXPECT_EQ(info.resources.items[4].type, GALVOR_ITEM_NONE);
}

TEST_F(SimCardInfo, RawItemsAndRomAreListedAsGiven) {
    sim::PciCard& card = machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, 1, 2);
    // The ROM constant takes the place of a BAR number here, so the base shows up in the ROM
    // address register and, as the last loop checks, in none of the six BARs.
    const std::uint32_t rom = card.AddMemoryRange(GALVOR_PCI_ROM_SPACE, 0x800);
    GalvorCardItem odd{};
    odd.type = GALVOR_ITEM_MEMORY;
    odd.base = 0x12345000;
    odd.length = 64;
    // The same item is added twice on purpose. The card neither merges the two nor moves their
    // bases, and it gives each storage of its own.
    const std::uint32_t first = card.AddItem(odd);
    const std::uint32_t second = card.AddItem(odd);
    EXPECT_EQ(card.Read32(GALVOR_PCI_ROM_ADDRESS), card.Item(rom).base);
    EXPECT_EQ(card.Item(first).base, 0x12345000u);
    EXPECT_EQ(card.Item(second).base, 0x12345000u);
    ASSERT_NE(card.RangeBytes(first), nullptr);
    EXPECT_NE(card.RangeBytes(first), card.RangeBytes(second));  // two items, two storages
    for (std::uint32_t bar = 0; bar < 6; ++bar) EXPECT_EQ(card.Bar(bar), 0u);
}

using SimRegistration = DeviceSeam;

// A refused registration shows as a zero card handle, not as a failed request. The count of
// registrations tells whether the card is really held.
TEST_F(SimRegistration, FillsAddressesAndLocksTheCardUntilUnregistered) {
    sim::PciCard& card = machine.AddBoard();
    GalvorCardRegistrationRecord first = Register(card);
    ASSERT_NE(first.cardHandle, 0u);
    EXPECT_EQ(machine.Registrations(), 1);
    // Items 0 and 2 are the default board's memory windows, item 1 is its port window and item 3
    // its interrupt.
    for (std::uint32_t memory : {0u, 2u}) {
        const GalvorCardItem& item = first.resources.items[memory];
        EXPECT_NE(item.word2.transferAddress, 0u);
        // The transfer address must differ from the physical base, so that code which mixes up the
        // two fails instead of working by luck.
        EXPECT_NE(item.word2.transferAddress, item.base);
        const GalvorAddress userAddress = item.userAddress;
        ASSERT_NE(userAddress, 0u);
        EXPECT_EQ(userAddress % 4096, 0u);
    }
    EXPECT_NE(first.resources.items[3].word2.interruptHandle, 0u);
    EXPECT_EQ(first.resources.items[1].word2.transferAddress, 0u);  // ports get no addresses

    // The card is still held by the first registration, so this one gets no handle and the count
    // stays at 1.
    GalvorCardRegistrationRecord second = Register(card);
    EXPECT_EQ(second.cardHandle, 0u);
    EXPECT_EQ(machine.Registrations(), 1);

    Unregister(first);
    EXPECT_EQ(machine.Registrations(), 0);
    GalvorCardRegistrationRecord again = Register(card);
    EXPECT_NE(again.cardHandle, 0u);
    // A new registration must not reuse the released handle, or a stale record could act on the
    // new one.
    EXPECT_NE(again.cardHandle, first.cardHandle);
    Unregister(again);
    EXPECT_FALSE(Send(GALVOR_REQUEST_CARD_UNREGISTER, again));  // handle released already
}

TEST_F(SimRegistration, UserAddressIsTheBoardsStorage) {
    sim::PciCard& card = machine.AddBoard();
    GalvorCardRegistrationRecord registration = Register(card);
    // The mapping is written through one view and read through the other, in both directions. With
    // volatile, each access really goes to memory and no remembered value is used.
    auto* window = reinterpret_cast<volatile std::uint8_t*>(registration.resources.items[2].userAddress);
    window[5] = 0x5A;
    EXPECT_EQ(card.BoardWindow()[5], 0x5A);
    card.BoardWindow()[255] = 0xC3;
    EXPECT_EQ(window[255], 0xC3);
    Unregister(registration);
}

TEST_F(SimRegistration, WithoutInterruptTheCardHasNoInterruptHandle) {
    sim::PciCard& card = machine.AddBoard();
    // This first registration serves only to obtain a genuine interrupt handle, which is tried
    // again below once the card is registered without its interrupt.
    GalvorCardRegistrationRecord withInterrupt = Register(card);
    GalvorInterruptRecord interrupt{};
    interrupt.interruptHandle = withInterrupt.resources.items[3].word2.interruptHandle;
    Unregister(withInterrupt);

    GalvorCardRegistrationRecord registration = Register(card, false);
    ASSERT_NE(registration.cardHandle, 0u);
    EXPECT_EQ(registration.resources.items[3].type, GALVOR_ITEM_NONE);
    EXPECT_EQ(registration.resources.items[3].word2.interruptHandle, 0u);
    // The request itself fails here because the handle is unknown. That differs from a refused
    // enable, where the request succeeds and only enableOk stays 0.
    EXPECT_FALSE(Send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt));  // the old handle names nothing now
    EXPECT_EQ(interrupt.enableOk, 0u);
}

TEST_F(SimRegistration, ItemsThatNameNoCardAreRefusedUnlessTheyHoldNothing) {
    sim::PciCard& card = machine.AddBoard();
    GalvorPciCardInfoRecord info{};
    info.slot = card.location();
    ASSERT_TRUE(Send(GALVOR_REQUEST_PCI_CARD_INFO, info));

    GalvorCardRegistrationRecord moved{};
    moved.resources = info.resources;
    // With its base shifted by 0x1000 the item no longer matches what the card has, so the request
    // is served but hands out no card handle.
    moved.resources.items[2].base += 0x1000;
    ASSERT_TRUE(Send(GALVOR_REQUEST_CARD_REGISTER, moved));
    EXPECT_EQ(moved.cardHandle, 0u);

    // What a library sends after a card info the driver did not serve.
    GalvorCardRegistrationRecord empty{};
    // A record without items conflicts with no card. It gets a handle and counts as a
    // registration, so it also has to be unregistered.
    ASSERT_TRUE(Send(GALVOR_REQUEST_CARD_REGISTER, empty));
    EXPECT_NE(empty.cardHandle, 0u);
    EXPECT_EQ(machine.Registrations(), 1);
    EXPECT_FALSE(machine.DeviceThreadRunning());  // it locks nothing
    Unregister(empty);
}

TEST_F(SimRegistration, FaultsRefuseOrLeaveTheRecord) {
    sim::PciCard& card = machine.AddBoard();
    machine.RefuseRegistrations(true);
    EXPECT_EQ(Register(card).cardHandle, 0u);
    machine.RefuseRegistrations(false);

    // A request that is not served leaves its record as it was, so the handle stays 0. The setting
    // lasts until it is changed, which is why it goes back to Normal before the real registration
    // below.
    machine.SetServing(GALVOR_REQUEST_CARD_REGISTER, sim::Serving::NotServed);
    EXPECT_EQ(Register(card).cardHandle, 0u);
    machine.SetServing(GALVOR_REQUEST_CARD_REGISTER, sim::Serving::Normal);
    EXPECT_EQ(machine.Registrations(), 0);

    GalvorCardRegistrationRecord registration = Register(card);
    machine.SetServing(GALVOR_REQUEST_CARD_UNREGISTER, sim::Serving::NotServed);
    // The request reports success although nothing was done; only the registration count gives
    // that away.
    EXPECT_TRUE(Send(GALVOR_REQUEST_CARD_UNREGISTER, registration));
    EXPECT_EQ(machine.Registrations(), 1);  // still locked
    // This is the reverse case: the card is released, but the caller is told that the request
    // failed.
    machine.SetServing(GALVOR_REQUEST_CARD_UNREGISTER, sim::Serving::FalseSuccess);
    EXPECT_FALSE(Send(GALVOR_REQUEST_CARD_UNREGISTER, registration));
    EXPECT_EQ(machine.Registrations(), 0);
}

TEST_F(SimRegistration, DeviceThreadRunsOnlyWhileACardIsRegistered) {
    sim::PciCard& card = machine.AddBoard();
    EXPECT_FALSE(machine.DeviceThreadRunning());
    GalvorCardRegistrationRecord registration = Register(card);
    EXPECT_TRUE(machine.DeviceThreadRunning());
    Unregister(registration);
    // The check follows at once, without polling, so the thread must have ended by the time the
    // unregister request returns.
    EXPECT_FALSE(machine.DeviceThreadRunning());
}

using SimRegistrationDeathTest = DeviceSeam;

TEST_F(SimRegistrationDeathTest, UnregisteringUnmapsTheUserAddress) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // death statement, instead of forking from a process that may have threads. The card is thus
    // registered and unregistered in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim::PciCard& card = machine.AddBoard();
    GalvorCardRegistrationRecord registration = Register(card);
    auto* window = reinterpret_cast<volatile std::uint8_t*>(registration.resources.items[2].userAddress);
    Unregister(registration);
    EXPECT_DEATH(window[0] = 1, "");
}

// Two registered boards for transfer tests: one whose board window is memory and one whose board
// window is I/O. The boards are added while the fixture is constructed and registered in SetUp,
// which also copies the items that the tests address.
class SimTransfers : public DeviceSeam {
protected:
    void SetUp() override {
        registration = Register(card);
        registers = registration.resources.items[0];
        registerPorts = registration.resources.items[1];
        // Only the window item of this record is kept. The card handle is dropped, so the tests
        // cannot unregister this board and its ports stay usable throughout.
        windowPorts = Register(ioBoard).resources.items[2];
    }
    sim::PciCard& card = machine.AddBoard();
    sim::PciCard& ioBoard = machine.AddBoard({.boardWindow = WindowKind::Io});
    GalvorCardRegistrationRecord registration;
    GalvorCardItem registers, registerPorts, windowPorts;
};

TEST_F(SimTransfers, PortBufferCommandsMoveUnitsOfTheirWidth) {
    std::uint8_t* window = ioBoard.BoardWindow();
    // Byte i holds 0x10 + i, so a result shows which ports were read. A 16-bit unit at offset 1
    // takes 0x11 and 0x12, which a little-endian machine reads as 0x1211.
    for (std::uint32_t i = 0; i < 8; ++i) window[i] = static_cast<std::uint8_t>(0x10 + i);
    const struct {
        std::uint32_t command, offset, bytes;
        std::uint64_t expected;
    } reads[] = {
        {GALVOR_PORT_READ_BUF8, 3, 1, 0x13},
        {GALVOR_PORT_READ_BUF16, 1, 2, 0x1211},  // an odd offset is still one unit
        {GALVOR_PORT_READ_BUF32, 4, 4, 0x17161514},
        {GALVOR_PORT_READ_BUF16, 0, 8, 0x1716151413121110},
    };
    for (const auto& c : reads) {
        // The buffer is wider than most of the reads and starts at zero, so a transfer that moves
        // more bytes than asked changes the value and fails the comparison.
        std::uint64_t buffer = 0;
        ASSERT_TRUE(Transfer(c.command, windowPorts.base + c.offset, c.bytes, GalvorAddressOf(&buffer))) << c.command;
        EXPECT_EQ(buffer, c.expected) << c.command;
    }
    // The low byte 0xD4 lies first in memory. An 8-bit write therefore stores 0xD4 and a 16-bit
    // write stores 0xD4 and then 0xC3.
    const std::uint32_t word = 0xA1B2C3D4;
    ASSERT_TRUE(Transfer(GALVOR_PORT_WRITE_BUF8, windowPorts.base + 0x20, 1, GalvorAddressOf(&word)));
    ASSERT_TRUE(Transfer(GALVOR_PORT_WRITE_BUF16, windowPorts.base + 0x31, 2, GalvorAddressOf(&word)));
    ASSERT_TRUE(Transfer(GALVOR_PORT_WRITE_BUF32, windowPorts.base + 0x42, 4, GalvorAddressOf(&word)));
    // An immediate command carries the value itself in the data argument, not the address of a
    // buffer, and its byte count is 0.
    ASSERT_TRUE(Transfer(GALVOR_PORT_WRITE_IMM32, windowPorts.base + 0x50, 0, 0x01020304));
    // These bytes border the written units, for example 0x30 and 0x33 around the 16-bit unit at
    // 0x31. They must still be 0, or a write was too wide or misplaced.
    const std::array<std::uint8_t, 5> untouchedAround{window[0x1F], window[0x21], window[0x30], window[0x33], window[0x46]};
    EXPECT_EQ(window[0x20], 0xD4);
    EXPECT_EQ(window[0x31], 0xD4);
    EXPECT_EQ(window[0x32], 0xC3);
    EXPECT_EQ(std::memcmp(window + 0x42, &word, 4), 0);
    EXPECT_EQ(window[0x50], 0x04);
    EXPECT_EQ(window[0x53], 0x01);
    for (std::uint8_t byte : untouchedAround) EXPECT_EQ(byte, 0);
}

TEST_F(SimTransfers, WithoutAutoIncrementEveryUnitUsesTheSamePort) {
    const std::uint8_t bytes[3] = {1, 2, 3};
    // The last argument turns the address increment off. The bytes 1, 2 and 3 all go to port 7,
    // where the last one stays; with the increment, port 8 would hold 2.
    ASSERT_TRUE(Transfer(GALVOR_PORT_WRITE_BUF8, windowPorts.base + 7, 3, GalvorAddressOf(bytes), 0));
    EXPECT_EQ(ioBoard.BoardWindow()[7], 3);
    EXPECT_EQ(ioBoard.BoardWindow()[8], 0);
}

TEST_F(SimTransfers, AddressesOutsideRegisteredRangesFailAndMoveNothing) {
    const std::uint32_t length = windowPorts.length;
    // This board has a valid port window but is never registered, so its base must be refused
    // although the card exists.
    const GalvorCardItem unregistered = machine.AddBoard({.boardWindow = WindowKind::Io}).Item(2);
    // A transfer is judged as a whole. Four single bytes from length - 2 have their first two
    // inside the range, yet not even those may reach the buffer.
    const struct {
        const char* name;
        std::uint32_t command, address, bytes;
    } cases[] = {
        {"last byte beyond the range", GALVOR_PORT_READ_BUF32, windowPorts.base + length - 3, 4},
        {"buffer beyond the range", GALVOR_PORT_READ_BUF8, windowPorts.base + length - 2, 4},
        {"below the range", GALVOR_PORT_READ_BUF8, windowPorts.base - 1, 1},
        {"a card not registered", GALVOR_PORT_READ_BUF8, unregistered.base, 1},
        {"memory command at the physical base", GALVOR_MEM_WRITE_IMM32, registers.base, 0},
        {"port command at a transfer address", GALVOR_PORT_WRITE_IMM32, registers.word2.transferAddress, 0},
        {"memory command beyond the range", GALVOR_MEM_WRITE_IMM32, registers.word2.transferAddress + 126, 0},
        {"unknown command", 26, windowPorts.base, 1},
        {"byte count not in units", GALVOR_PORT_READ_BUF16, windowPorts.base, 3},
        {"no bytes", GALVOR_PORT_READ_BUF8, windowPorts.base, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t buffer = 0xEEEEEEEE;
        // Immediate commands get a plain value here, the others the address of the marked buffer,
        // which has to keep its 0xEE bytes after the failure.
        const GalvorAddress data = c.command == GALVOR_MEM_WRITE_IMM32 || c.command == GALVOR_PORT_WRITE_IMM32 ? 0x41 : GalvorAddressOf(&buffer);
        EXPECT_FALSE(Transfer(c.command, c.address, c.bytes, data)) << c.name;
        EXPECT_EQ(buffer, 0xEEEEEEEEu) << c.name;
    }
    EXPECT_EQ(card.BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL), 0u);
    // The command, address and count are those of a good read, so the missing buffer alone makes
    // this fail.
    EXPECT_FALSE(Transfer(GALVOR_PORT_READ_BUF8, windowPorts.base, 1, 0)) << "no buffer";
}

TEST_F(SimTransfers, BothBridgeWindowsShowOneRegisterFile) {
    // The pointer steps in 32-bit registers while the offsets count bytes, hence the division:
    // offset 0x10 is element 4.
    auto* mapped = reinterpret_cast<volatile std::uint32_t*>(registers.userAddress);
    PortWrite32(registerPorts.base + 0x10, 0xCAFEF00D);
    EXPECT_EQ(mapped[0x10 / 4], 0xCAFEF00Du);
    mapped[0x14 / 4] = 0x12345678;
    EXPECT_EQ(PortRead32(registerPorts.base + 0x14), 0x12345678u);
    // A memory command needs the transfer address from registration. Neither the physical base nor
    // the user address would do.
    ASSERT_TRUE(Transfer(GALVOR_MEM_WRITE_IMM32, registers.word2.transferAddress + 0x18, 0, 0xBEEF));
    EXPECT_EQ(PortRead32(registerPorts.base + 0x18), 0xBEEFu);
    EXPECT_EQ(card.BridgeRegister(0x18), 0xBEEFu);
    card.SetBridgeRegister(0x1C, 7);
    EXPECT_EQ(mapped[0x1C / 4], 7u);
}

TEST_F(SimTransfers, TransferServingFaults) {
    std::uint8_t value = 0xEE;
    ioBoard.BoardWindow()[0] = 0x11;
    // Unserved, the read reports success but leaves the 0xEE in place. Under FalseSuccess below,
    // the byte does arrive while the call reports failure.
    machine.SetServing(GALVOR_REQUEST_TRANSFER, sim::Serving::NotServed);
    EXPECT_TRUE(Transfer(GALVOR_PORT_READ_BUF8, windowPorts.base, 1, GalvorAddressOf(&value)));
    EXPECT_EQ(value, 0xEE);
    machine.SetServing(GALVOR_REQUEST_TRANSFER, sim::Serving::FalseSuccess);
    EXPECT_FALSE(Transfer(GALVOR_PORT_READ_BUF8, windowPorts.base, 1, GalvorAddressOf(&value)));
    EXPECT_EQ(value, 0x11);
}

TEST_F(SimTransfers, StopWorkingOnceUnregistered) {
    // The copied items keep their old addresses after this, so both writes aim at places that were
    // valid a moment ago, one through ports and one through memory.
    Unregister(registration);
    EXPECT_FALSE(Transfer(GALVOR_PORT_WRITE_IMM32, registerPorts.base + GALVOR_BRIDGE_INTERRUPT_CONTROL, 0, 0x43));
    EXPECT_FALSE(Transfer(GALVOR_MEM_WRITE_IMM32, registers.word2.transferAddress + GALVOR_BRIDGE_INTERRUPT_CONTROL, 0, 0x43));
}

// One registered board whose interrupt is already enabled when a test begins. The kill command,
// which clears the interrupt control register, goes through ports here; passing true to
// KillCommand makes it use memory.
class SimInterrupts : public DeviceSeam {
protected:
    void SetUp() override {
        registration = Register(card);
        kill = KillCommand(registration, false);
        interrupt = Enable(registration, kill);
    }
    sim::PciCard& card = machine.AddBoard();
    GalvorCardRegistrationRecord registration;
    GalvorTransferRecord kill;
    GalvorInterruptRecord interrupt;
};

TEST_F(SimInterrupts, AnInterruptRunsTheCommandsAndEndsThePendingWait) {
    EXPECT_EQ(machine.EnabledInterrupts(), 1);
    // The register gets a nonzero value first, so that finding 0 afterwards proves the kill
    // command ran.
    card.SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x43);
    auto wait = BlockedWait(interrupt);
    card.RaiseInterrupt();
    const WaitOutcome outcome = wait.get();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.record.interruptCount, 1u);
    EXPECT_EQ(outcome.record.lostCount, 0u);
    EXPECT_EQ(outcome.record.stopped, 0u);
    EXPECT_EQ(card.BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL), 0u);  // the kill command ran
    EXPECT_EQ(card.InterruptCount(), 1u);
    EXPECT_EQ(machine.PendingWaits(), 0);
}

TEST_F(SimInterrupts, KillCommandThroughMemory) {
    // An interrupt that is already enabled refuses a second enable, so the one from SetUp has to
    // go before the memory command can be installed.
    ASSERT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));
    const GalvorTransferRecord memoryKill = KillCommand(registration, true);
    interrupt = Enable(registration, memoryKill);
    card.SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, 0x41);
    card.RaiseInterrupt();
    EXPECT_EQ(card.BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL), 0u);
}

TEST_F(SimInterrupts, OneInterruptWithoutAWaitIsKeptFurtherOnesAreLost) {
    card.RaiseInterrupt();
    WaitOutcome kept = WaitNow(interrupt);
    EXPECT_TRUE(kept.success);
    EXPECT_EQ(kept.record.interruptCount, 1u);
    EXPECT_EQ(kept.record.lostCount, 0u);
    EXPECT_EQ(kept.record.stopped, 0u);

    // No wait is pending, so one of the three is kept and two are lost. The total counts lost ones
    // too: 1 + 3 gives 4.
    for (int i = 0; i < 3; ++i) card.RaiseInterrupt();
    kept = WaitNow(interrupt);
    EXPECT_EQ(kept.record.interruptCount, 4u);
    EXPECT_EQ(kept.record.lostCount, 2u);

    auto wait = BlockedWait(interrupt);  // nothing kept any more
    card.RaiseInterrupt();
    EXPECT_EQ(wait.get().record.interruptCount, 5u);
}

TEST_F(SimInterrupts, DisableEndsThePendingWaitOrTheNextOne) {
    auto wait = BlockedWait(interrupt);
    // A wait ended by a disable still succeeds; only the stopped field tells it apart from one
    // ended by an interrupt.
    ASSERT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));
    WaitOutcome outcome = wait.get();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.record.stopped, 1u);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);

    card.RaiseInterrupt();  // disabled: the driver does not see it
    EXPECT_EQ(card.InterruptCount(), 0u);

    interrupt = Enable(registration, kill);
    card.RaiseInterrupt();  // kept, then dropped by the disable
    ASSERT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));
    // With the interrupt disabled, a new wait returns at once as stopped. The dropped interrupt
    // still shows in the count of 1.
    outcome = WaitNow(interrupt);
    EXPECT_EQ(outcome.record.stopped, 1u);
    EXPECT_EQ(outcome.record.interruptCount, 1u);
}

TEST_F(SimInterrupts, AWaitWritesItsRecordWhileADisableOnTheSameRecordIsServed) {
    // One record for both requests, as the library has it: the interrupt
    // ends the wait, whose results land in the record while the disable's
    // request reads it.
    auto wait = std::async(std::launch::async, [&] { return Send(GALVOR_REQUEST_INTERRUPT_WAIT, interrupt); });
    // The wait must have reached the driver before the interrupt is raised, so that the interrupt
    // ends a pending wait and is not merely kept for a later one.
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));
    card.RaiseInterrupt();
    ASSERT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));
    // The waiting thread writes into the shared record, so its fields are read only after get()
    // has returned. A stopped value of 0 shows that the interrupt, not the disable, ended the
    // wait.
    EXPECT_TRUE(wait.get());
    EXPECT_EQ(interrupt.interruptCount, 1u);
    EXPECT_EQ(interrupt.stopped, 0u);
}

TEST_F(SimInterrupts, EnableRefusals) {
    GalvorInterruptRecord second = interrupt;
    second.enableOk = 0;
    EXPECT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_ENABLE, second));
    EXPECT_EQ(second.enableOk, 0u) << "enabled already";
    ASSERT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));

    machine.SetEnableOk(false);
    second.enableOk = 0;
    EXPECT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_ENABLE, second));
    EXPECT_EQ(second.enableOk, 0u);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
    machine.SetEnableOk(true);

    second.commandCount = GALVOR_MAX_INTERRUPT_COMMANDS + 1;
    EXPECT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_ENABLE, second));
    EXPECT_EQ(second.enableOk, 0u) << "command list too long";

    GalvorInterruptRecord stranger = interrupt;
    stranger.interruptHandle = 0;
    EXPECT_FALSE(Send(GALVOR_REQUEST_INTERRUPT_ENABLE, stranger));
    EXPECT_FALSE(Send(GALVOR_REQUEST_INTERRUPT_WAIT, stranger));
    EXPECT_FALSE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, stranger));
}

TEST_F(SimInterrupts, InterruptRequestServingFaults) {
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_WAIT, sim::Serving::FalseSuccess);
    card.RaiseInterrupt();
    GalvorInterruptRecord record = interrupt;
    // The 7 is a marker: finding 0 afterwards shows that the record was written even though the
    // request reported failure.
    record.stopped = 7;
    EXPECT_FALSE(Send(GALVOR_REQUEST_INTERRUPT_WAIT, record));
    EXPECT_EQ(record.stopped, 0u);
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_WAIT, sim::Serving::Normal);
    // Under FalseSuccess a wait does not use up the kept interrupt, so this normal wait still
    // finds it.
    EXPECT_EQ(WaitNow(interrupt).record.interruptCount, 1u) << "the failed wait took nothing";

    auto wait = BlockedWait(interrupt);
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed);
    EXPECT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));
    EXPECT_EQ(machine.PendingWaits(), 1) << "an unserved disable ends nothing";
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::FalseSuccess);
    // The disable takes effect and ends the wait, although the caller is told it failed.
    EXPECT_FALSE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, interrupt));
    EXPECT_EQ(wait.get().record.stopped, 1u);

    // The interrupt is disabled by now, so enableOk stays 0 because the request was not served,
    // not because of an earlier enable.
    machine.SetServing(GALVOR_REQUEST_INTERRUPT_ENABLE, sim::Serving::NotServed);
    GalvorInterruptRecord unserved = interrupt;
    unserved.enableOk = 0;
    EXPECT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_ENABLE, unserved));
    EXPECT_EQ(unserved.enableOk, 0u);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
}

TEST_F(SimInterrupts, UnregisteringEndsThePendingWait) {
    auto wait = BlockedWait(interrupt);
    // No disable comes first: releasing the card has to end the wait and switch off the interrupt
    // by itself.
    Unregister(registration);
    EXPECT_EQ(wait.get().record.stopped, 1u);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
}

// This test owns its machine through a pointer instead of using the fixture, because the machine
// has to be destroyed in the middle of the test while waits are pending.
TEST(SimTeardown, EndsPendingWaitsAndWaitsForTheirCalls) {
    auto machine = std::make_unique<sim::Machine>();
    sim::PciCard& card = machine->AddBoard();
    GalvorDevice device = machine->Device();
    const std::int32_t handle = device.open(device.context);
    // Sends a record through the opened handle, with the size taken from the record's own type. A
    // nonzero return from control means success.
    auto send = [&](std::uint32_t code, auto& record) {
        return device.control(device.context, handle, code, &record, sizeof record) != 0;
    };
    GalvorPciCardInfoRecord info{};
    info.slot = card.location();
    // The order matters: card info supplies the resources to register, and registration fills in
    // the interrupt handle that the enable and the waits need.
    send(GALVOR_REQUEST_PCI_CARD_INFO, info);
    GalvorCardRegistrationRecord registration{};
    registration.resources = info.resources;
    send(GALVOR_REQUEST_CARD_REGISTER, registration);
    GalvorInterruptRecord interrupt{};
    interrupt.interruptHandle = registration.resources.items[3].word2.interruptHandle;
    send(GALVOR_REQUEST_INTERRUPT_ENABLE, interrupt);
    ASSERT_EQ(interrupt.enableOk, 1u);

    // Two waiters, as a library whose threads still run would have.
    std::vector<std::future<GalvorInterruptRecord>> waits;
    for (int i = 0; i < 2; ++i) {
        // Each waiter gets its own copy of the record, so the two results cannot overwrite each
        // other; mutable lets the request write into that copy.
        waits.push_back(std::async(std::launch::async, [&, record = interrupt]() mutable {
            send(GALVOR_REQUEST_INTERRUPT_WAIT, record);
            return record;
        }));
    }
    // Both waits must be held by the driver before the machine goes, or a late one would call into
    // a destroyed machine.
    ASSERT_TRUE(Eventually([&] { return machine->PendingWaits() == 2; }));
    // No interrupt or disable follows, so destroying the machine is the only thing that can end
    // the two waits. If it did not, get() below would block.
    machine.reset();
    for (auto& wait : waits) EXPECT_EQ(wait.get().stopped, 1u);
}

}  // namespace
}  // namespace galvor::testing
