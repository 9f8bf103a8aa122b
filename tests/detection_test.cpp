// Driver check, detection and board identifiers, through the exports and
// the simulated driver.
#include <array>
#include <cstdint>

#include "board/detection.h"
#include "sim_fixture.h"

namespace galvor::testing {
namespace {

using Detection = SimulatedMachine;

// Out storage for the four ids, filled with a pattern that is none of the board's ids, so a
// refused call that writes anyway is noticed.
struct BoardIds {
    uint32_t vendor = 0xAAAAAAAA, device = 0xAAAAAAAA, subsystemVendor = 0xAAAAAAAA, subsystem = 0xAAAAAAAA;
    bool Untouched() const {
        return vendor == 0xAAAAAAAA && device == 0xAAAAAAAA && subsystemVendor == 0xAAAAAAAA &&
               subsystem == 0xAAAAAAAA;
    }
};

int32_t ReadIds(uint32_t board, BoardIds& ids) {
    return GALVOR_ReadBoardId(board, &ids.vendor, &ids.device, &ids.subsystemVendor, &ids.subsystem);
}

TEST_F(Detection, DriverInitSucceedsOnlyWithTheDriverAndStaysReady) {
    machine.SetDriverPresent(false);
    EXPECT_EQ(GALVOR_DriverInit(), GALVOR_DriverOpenError);
    BoardIds ids;
    // No board has been counted either, yet the answer is about readiness, because that is asked
    // first.
    EXPECT_EQ(ReadIds(1, ids), GALVOR_DriverNotInit);

    machine.SetDriverPresent(true);
    EXPECT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    EXPECT_EQ(ReadIds(1, ids), GALVOR_BoardOutOfRange);  // ready now; no board counted yet

    machine.SetDriverPresent(false);
    // The check reports the missing driver again, but a failed check does not take back the
    // readiness gained earlier.
    EXPECT_EQ(GALVOR_DriverInit(), GALVOR_DriverOpenError);
    EXPECT_EQ(ReadIds(1, ids), GALVOR_BoardOutOfRange);  // still ready
    // Covers every ReadIds call above, since all of them were refused and shared the same storage.
    EXPECT_TRUE(ids.Untouched());
    EXPECT_EQ(machine.OpenHandles(), 0);
}

// The check only opens the device and closes it again. With no request sent it cannot learn the
// driver's version, so an old driver is first refused by detection.
TEST_F(Detection, DriverInitMakesNoRequestAndChecksNoVersion) {
    machine.SetDriverVersion(1);
    EXPECT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    EXPECT_TRUE(machine.Requests().empty());
    EXPECT_EQ(machine.OpenHandles(), 0);
}

TEST_F(Detection, NoDeviceInstalledIsAnAbsentDriver) {
    machine.Uninstall();
    EXPECT_EQ(GALVOR_DriverInit(), GALVOR_DriverOpenError);
    EXPECT_EQ(GALVOR_DetectBoards(), 0u);
}

// The second card has the right subsystem vendor with another subsystem, the third the reverse, so
// both ids have to match. A board stands before and after the strangers to show that counting goes
// on past a rejected card.
TEST_F(Detection, CountsOnlyCardsWithTheBoardsSubsystemIds) {
    machine.AddBoard();
    machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, 0x2129, 0x1234);
    machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, 0x1234, 0x9912);
    machine.AddCard(0x8086, 0x9050, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID);  // another vendor is not even listed
    machine.AddBoard();
    EXPECT_EQ(GALVOR_DetectBoards(), 2u);
    EXPECT_EQ(machine.OpenHandles(), 0);
}

TEST_F(Detection, WorksWithoutDriverInitWhileReadBoardIdWaitsForIt) {
    machine.AddBoard();
    EXPECT_EQ(GALVOR_DetectBoards(), 1u);
    BoardIds ids;
    EXPECT_EQ(ReadIds(1, ids), GALVOR_DriverNotInit);
    EXPECT_TRUE(ids.Untouched());
    // Becoming ready must keep the count of the earlier detection: board 1 is readable at once,
    // with no second DetectBoards.
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    EXPECT_EQ(ReadIds(1, ids), GALVOR_NoError);
}

TEST_F(Detection, DriverVersionIsComparedUnsignedAgainstTheLowest) {
    machine.AddBoard();
    // As signed numbers the last two versions would be negative and fall below the lowest;
    // compared unsigned they are large and accepted.
    const struct {
        uint32_t version;
        uint32_t boards;
    } cases[] = {
        {0, 0}, {GALVOR_LOWEST_DRIVER_VERSION - 1, 0}, {GALVOR_LOWEST_DRIVER_VERSION, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 1},
    };
    for (const auto& c : cases) {
        machine.SetDriverVersion(c.version);
        EXPECT_EQ(GALVOR_DetectBoards(), c.boards) << "version " << c.version;
        EXPECT_EQ(machine.OpenHandles(), 0);
    }
}

TEST_F(Detection, TooOldDriverKeepsIdsAndCountsNothing) {
    machine.SetDriverVersion(GALVOR_LOWEST_DRIVER_VERSION - 1);
    machine.AddBoard();
    EXPECT_EQ(GALVOR_DetectBoards(), 0u);
    // The version is checked before the scan, so a driver that is too old is never asked for
    // cards.
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_PCI_SCAN).size(), 0u);
    EXPECT_EQ(machine.OpenHandles(), 0);
}

TEST_F(Detection, UnservedRequestsCountNoBoard) {
    machine.AddBoard();
    for (uint32_t code : {GALVOR_REQUEST_VERSION, GALVOR_REQUEST_PCI_SCAN, GALVOR_REQUEST_PCI_CONFIG}) {
        machine.SetServing(code, sim::Serving::NotServed);
        EXPECT_EQ(GALVOR_DetectBoards(), 0u) << std::hex << code;
        EXPECT_EQ(machine.OpenHandles(), 0);
        // Served again before the next code is tried, so each pass has one failing request and the
        // final detection has none.
        machine.SetServing(code, sim::Serving::Normal);
    }
    EXPECT_EQ(GALVOR_DetectBoards(), 1u);
}

// All three requests are set to this mode at once, and the board is still counted, in contrast to
// requests that are not served.
TEST_F(Detection, FalseSuccessFlagsAreNotExamined) {
    machine.AddBoard();
    for (uint32_t code : {GALVOR_REQUEST_VERSION, GALVOR_REQUEST_PCI_SCAN, GALVOR_REQUEST_PCI_CONFIG}) {
        machine.SetServing(code, sim::Serving::FalseSuccess);
    }
    EXPECT_EQ(GALVOR_DetectBoards(), 1u);
}

// The driver claims 1000 cards while 30 exist. Detection has to stop at 30, and with two config
// reads per card that makes 60 requests; following the reported count would make 2000.
TEST_F(Detection, ReadsAtMostThirtyCardsWhateverTheDriverReports) {
    for (int i = 0; i < 30; ++i) machine.AddBoard();
    machine.SetReportedCardCount(1000);
    EXPECT_EQ(GALVOR_DetectBoards(), 30u);
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_PCI_CONFIG).size(), 60u);
}

// Readiness is asked first, then board zero, then the count and the eight
// entries.
TEST_F(Detection, ReadBoardIdRefusesUntilReadyAndOutsideTheEightEntries) {
    // Ten boards are more than the eight entries, which separates the two limits: 9 and 10 are
    // counted but have no entry, while 11 is beyond the count as well.
    for (int i = 0; i < 10; ++i) machine.AddBoard();
    // Detection runs before DriverInit on purpose, so that a count exists while the library is not
    // yet ready.
    ASSERT_EQ(GALVOR_DetectBoards(), 10u);
    const struct {
        uint32_t board;
        int32_t notReady, ready;
    } refused[] = {
        {0, GALVOR_DriverNotInit, GALVOR_BoardNumberZero},
        {9, GALVOR_DriverNotInit, GALVOR_BoardOutOfRange},  // counted, but beyond the eight entries
        {10, GALVOR_DriverNotInit, GALVOR_BoardOutOfRange},
        {11, GALVOR_DriverNotInit, GALVOR_BoardOutOfRange},
        {0xFFFFFFFFu, GALVOR_DriverNotInit, GALVOR_BoardOutOfRange},
    };
    BoardIds ids;
    // Every number gives the same answer before DriverInit, even zero, which shows that readiness
    // is asked before the number is looked at.
    for (const auto& c : refused) EXPECT_EQ(ReadIds(c.board, ids), c.notReady) << "board " << c.board;
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    for (const auto& c : refused) EXPECT_EQ(ReadIds(c.board, ids), c.ready) << "board " << c.board;
    EXPECT_TRUE(ids.Untouched());
    // Entries 1 to 8 are readable although the count went past them, so the surplus boards did not
    // disturb the stored ids.
    for (uint32_t board = 1; board <= 8; ++board) {
        ASSERT_EQ(ReadIds(board, ids), GALVOR_NoError);
        EXPECT_EQ(ids.vendor, 0x10B5u);
        EXPECT_EQ(ids.device, 0x9050u);
        EXPECT_EQ(ids.subsystemVendor, 0x2129u);
        EXPECT_EQ(ids.subsystem, 0x9912u);
    }
}

TEST_F(Detection, ReadBoardIdSkipsNullOutPointers) {
    machine.AddBoard();
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    uint32_t subsystem = 0;
    // Each pointer is checked on its own: three nulls must not keep the fourth id from being
    // written.
    EXPECT_EQ(GALVOR_ReadBoardId(1, nullptr, nullptr, nullptr, &subsystem), GALVOR_NoError);
    EXPECT_EQ(subsystem, 0x9912u);
    EXPECT_EQ(GALVOR_ReadBoardId(1, nullptr, nullptr, nullptr, nullptr), GALVOR_NoError);
}

TEST_F(Detection, FailedDriverCheckLeavesTheCountAtZero) {
    machine.AddBoard();
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    machine.SetDriverVersion(GALVOR_LOWEST_DRIVER_VERSION - 1);
    EXPECT_EQ(GALVOR_DetectBoards(), 0u);
    BoardIds ids;
    // Out of range rather than not ready: the failed version check sets the count back to zero but
    // leaves the readiness from DriverInit in place.
    EXPECT_EQ(ReadIds(1, ids), GALVOR_BoardOutOfRange);
}

// Detection's requests, as the driver receives them.
TEST_F(Detection, SendsVersionScanAndTwoConfigReadsPerCard) {
    // Bus, slot and function all differ, so fields swapped on the way to the driver would show.
    machine.AddBoard({.location = GalvorPciSlot{2, 7, 1}});
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    const auto requests = machine.Requests();
    // One version request, one scan and two config reads for the single card.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].code, GALVOR_REQUEST_VERSION);
    EXPECT_EQ(requests[0].size, sizeof(GalvorVersionRecord));
    EXPECT_EQ(requests[0].As<GalvorVersionRecord>().version, 0u);

    EXPECT_EQ(requests[1].code, GALVOR_REQUEST_PCI_SCAN);
    EXPECT_EQ(requests[1].size, sizeof(GalvorPciScanRecord));
    const auto scan = requests[1].As<GalvorPciScanRecord>();
    EXPECT_EQ(scan.searchId.vendor, 0x10B5u);
    EXPECT_EQ(scan.searchId.device, 0x9050u);
    EXPECT_EQ(scan.cardCount, 0u);

    for (int i : {2, 3}) {
        EXPECT_EQ(requests[i].code, GALVOR_REQUEST_PCI_CONFIG);
        EXPECT_EQ(requests[i].size, sizeof(GalvorPciConfigRecord));
        const auto config = requests[i].As<GalvorPciConfigRecord>();
        EXPECT_EQ(config.slot.bus, 2u);
        EXPECT_EQ(config.slot.slot, 7u);
        EXPECT_EQ(config.slot.function, 1u);
        EXPECT_EQ(config.offset, 0x2Cu);  // both ids come from the aligned dword
        EXPECT_EQ(config.byteCount, 4u);
        EXPECT_EQ(config.readFlag, 1u);
        EXPECT_NE(GalvorAddress{config.buffer}, 0u);  // a copy: the packed field is unaligned
    }
    // The whole detection runs over one opened handle, which is closed again at the end.
    for (const auto& request : requests) EXPECT_EQ(request.handle, requests[0].handle);
    EXPECT_EQ(machine.OpenHandles(), 0);
}

// A read takes its bytes from the dword that contains the offset and does not go on into the next
// one.
TEST_F(Detection, ReadPciConfigTakesBytesFromTheAlignedDwordOnly) {
    sim::PciCard& card = machine.AddBoard();
    card.Write32(0x2C, 0x99122129);
    // A marker in the next dword: a read that ran over the boundary would bring 0x77 into its
    // value.
    card.Write32(0x30, 0x00000077);
    driver::DriverLink link;
    ASSERT_TRUE(board::OpenRecentDriver(link));
    // Offset 0x2E is two bytes into the dword, so 0x99122129 shifted right by 16 gives 0x9912. At
    // 0x2F one byte is left, so width 2 gives 0x99 and not 0x7799. Widths 0 and 5 lie outside 1 to
    // 4 and give 0.
    const struct {
        uint32_t offset, width, value;
    } cases[] = {
        {0x2C, 4, 0x99122129}, {0x2E, 2, 0x9912}, {0x2F, 2, 0x99}, {0x2D, 3, 0x991221},
        {0x2F, 1, 0x99},       {0x2C, 0, 0},      {0x2C, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(board::ReadPciConfig(link, card.location(), c.offset, c.width), c.value)
            << std::hex << c.offset << " width " << c.width;
    }
    // The link was opened by the test itself, so it has to be closed here for the handle count to
    // return to zero.
    driver::CloseDriver(link);
    EXPECT_EQ(machine.OpenHandles(), 0);
}

}  // namespace
}  // namespace galvor::testing
