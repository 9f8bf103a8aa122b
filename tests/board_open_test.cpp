// Opening and closing boards: results, the failure texts, what a failed open
// leaves behind, and the requests of an open and a close.
#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_device.h"
#include "galvor_device.h"
#include "open_failure_texts.h"
#include "sim_fixture.h"

namespace galvor::testing {
namespace {

class BoardOpen : public SimulatedMachine {
protected:
    void Detect(int boards) {
        for (int i = 0; i < boards; ++i) machine.AddBoard();
        ASSERT_EQ(GALVOR_DetectBoards(), static_cast<uint32_t>(boards));
        machine.ClearLog();
    }
    void ExpectNothingHeld() {
        EXPECT_EQ(machine.OpenHandles(), 0);
        EXPECT_EQ(machine.Registrations(), 0);
    }
};

TEST_F(BoardOpen, BoardNumbersOutsideTheCountedEightAreRefused) {
    for (int i = 0; i < 10; ++i) machine.AddBoard();
    ASSERT_EQ(GALVOR_DetectBoards(), 10u);
    machine.ClearLog();
    for (uint32_t board : {0u, 9u, 10u, 11u, 0x80000001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(GALVOR_OpenBoard(board, 1), GALVOR_BoardOutOfRange) << board;
        EXPECT_EQ(GALVOR_CloseBoard(board), GALVOR_BoardOutOfRange) << board;
        EXPECT_EQ(GALVOR_ReadBoardStatus(board), 0) << board;
    }
    EXPECT_TRUE(machine.Requests().empty());
}

TEST_F(BoardOpen, OpensWithoutDriverInitOnceDetectionCountedTheBoard) {
    EXPECT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_BoardOutOfRange);  // nothing counted yet
    Detect(1);
    EXPECT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 1);
    EXPECT_EQ(bridge::lastErrorText, std::string());
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 0);
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_BoardNotOpen);
    ExpectNothingHeld();
}

TEST_F(BoardOpen, SendsTheRequestsOfAnOpenAndAClose) {
    Detect(1);
    ASSERT_EQ(GALVOR_OpenBoard(1, 5), GALVOR_NoError);
    auto requests = machine.Requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0].code, GALVOR_REQUEST_VERSION);
    EXPECT_EQ(requests[1].code, GALVOR_REQUEST_PCI_SCAN);
    EXPECT_EQ(requests[1].As<GalvorPciScanRecord>().searchId.vendor, 0x10B5u);
    EXPECT_EQ(requests[1].As<GalvorPciScanRecord>().searchId.device, 0x9050u);
    EXPECT_EQ(requests[2].code, GALVOR_REQUEST_PCI_CARD_INFO);
    EXPECT_EQ(requests[2].size, sizeof(GalvorPciCardInfoRecord));
    EXPECT_EQ(requests[3].code, GALVOR_REQUEST_CARD_REGISTER);
    EXPECT_EQ(requests[3].size, sizeof(GalvorCardRegistrationRecord));
    const auto registration = requests[3].As<GalvorCardRegistrationRecord>();
    EXPECT_EQ(registration.checkOnly, 0u);
    EXPECT_EQ(registration.cardHandle, 0u);
    bool interruptSent = false;
    for (uint32_t i = 0; i < registration.resources.itemCount; ++i) {
        const GalvorCardItem& item = registration.resources.items[i];
        if (item.type == GALVOR_ITEM_INTERRUPT) {
            interruptSent = true;
            EXPECT_EQ(item.notShareable, 0u);
        }
    }
    EXPECT_TRUE(interruptSent);  // any non-zero wish registers the interrupt
    for (size_t i = 4; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].code, GALVOR_REQUEST_PCI_CONFIG);  // the base address registers
    }
    for (const auto& request : requests) EXPECT_EQ(request.handle, requests[0].handle);
    EXPECT_EQ(machine.OpenHandles(), 1);
    EXPECT_EQ(machine.Registrations(), 1);

    machine.ClearLog();
    ASSERT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    requests = machine.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, GALVOR_REQUEST_CARD_UNREGISTER);
    EXPECT_NE(requests[0].As<GalvorCardRegistrationRecord>().cardHandle, 0u);
    ExpectNothingHeld();
}

TEST_F(BoardOpen, WithoutInterruptWishTheInterruptIsNotRegistered) {
    Detect(1);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    const auto registration = machine.Requests(GALVOR_REQUEST_CARD_REGISTER).at(0).As<GalvorCardRegistrationRecord>();
    for (uint32_t i = 0; i < registration.resources.itemCount; ++i) {
        EXPECT_NE(registration.resources.items[i].type, static_cast<uint32_t>(GALVOR_ITEM_INTERRUPT));
    }
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    ExpectNothingHeld();
}

// Each failure of an open, its text, and that nothing stays open or registered.
TEST_F(BoardOpen, FailedOpensLeaveTheirTextAndNothingHeld) {
    struct Case {
        const char* name;
        void (*arrange)(sim::Machine&);
        const char* text;
        size_t unregisters;
    };
    const Case cases[] = {
        {"no driver", [](sim::Machine& m) { m.SetDriverPresent(false); }, kNoDriverText, 0},
        {"old driver", [](sim::Machine& m) { m.SetDriverVersion(GALVOR_LOWEST_DRIVER_VERSION - 1); }, kOldDriverText, 0},
        {"version not served", [](sim::Machine& m) { m.SetServing(GALVOR_REQUEST_VERSION, sim::Serving::NotServed); },
         kOldDriverText, 0},
        {"no card", [](sim::Machine& m) { m.SetReportedCardCount(0); }, kNoCardText, 0},
        {"scan not served", [](sim::Machine& m) { m.SetServing(GALVOR_REQUEST_PCI_SCAN, sim::Serving::NotServed); },
         kNoCardText, 0},
        {"refused registration", [](sim::Machine& m) { m.RefuseRegistrations(true); },
         kCardInUseText, 0},
        {"registration not served",
         [](sim::Machine& m) { m.SetServing(GALVOR_REQUEST_CARD_REGISTER, sim::Serving::NotServed); },
         kCardInUseText, 0},
        {"card info not served",
         [](sim::Machine& m) { m.SetServing(GALVOR_REQUEST_PCI_CARD_INFO, sim::Serving::NotServed); },
         kMissingItemsText, 1},
        {"bars not readable", [](sim::Machine& m) { m.SetServing(GALVOR_REQUEST_PCI_CONFIG, sim::Serving::NotServed); },
         kMissingItemsText, 1},
    };
    machine.AddBoard();
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine& failing = ReplaceMachine();
        failing.AddBoard();
        c.arrange(failing);
        EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_OpenFailed);
        EXPECT_EQ(bridge::lastErrorText, std::string(c.text));
        EXPECT_EQ(GALVOR_ReadBoardStatus(1), 0);
        EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_BoardNotOpen);
        EXPECT_EQ(failing.Requests(GALVOR_REQUEST_CARD_UNREGISTER).size(), c.unregisters);
        EXPECT_EQ(failing.OpenHandles(), 0);
        EXPECT_EQ(failing.Registrations(), 0);
    }
    ReplaceMachine().AddBoard();
    EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    EXPECT_EQ(bridge::lastErrorText, std::string());
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
}

// Opens of different boards may run on different threads: each keeps the
// text of its own open.
TEST_F(BoardOpen, EachThreadKeepsTheTextOfItsOwnOpen) {
    machine.AddBoard();
    machine.AddBoard({.withInterrupt = false});
    ASSERT_EQ(GALVOR_DetectBoards(), 2u);
    std::promise<void> failed, opened;
    std::thread other([&] {
        EXPECT_EQ(GALVOR_OpenBoard(2, 1), GALVOR_OpenFailed);
        failed.set_value();
        opened.get_future().wait();
        EXPECT_EQ(bridge::lastErrorText, std::string(kMissingItemsText));
    });
    failed.get_future().wait();
    EXPECT_EQ(bridge::lastErrorText, std::string());
    EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    opened.set_value();
    other.join();
    EXPECT_EQ(bridge::lastErrorText, std::string());
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    ExpectNothingHeld();
}

// 9050 cards of other kinds ('F': a board's layout with other subsystem ids)
// among the boards ('B'): board n is the n-th card detection counted, and a
// write through it lands in that card alone.
TEST_F(BoardOpen, BoardNumbersReachTheCardsDetectionCounted) {
    for (const std::string layout : {"FB", "BFFB", "FBFB"}) {
        SCOPED_TRACE(layout);
        sim::Machine& bus = ReplaceMachine();
        std::vector<sim::PciCard*> cards;
        for (char kind : layout) {
            sim::PciCard& card = bus.AddBoard();
            if (kind == 'F') card.Write16(GALVOR_PCI_SUBSYSTEM_ID, 0x1234);
            std::memset(card.BoardWindow(), 0, card.BoardWindowBytes());
            cards.push_back(&card);
        }
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        const auto boards = static_cast<uint32_t>(std::count(layout.begin(), layout.end(), 'B'));
        ASSERT_EQ(GALVOR_DetectBoards(), boards);
        for (uint32_t board = 1; board <= boards; ++board) {
            ASSERT_EQ(GALVOR_OpenBoard(board, 0), GALVOR_NoError) << board;
            EXPECT_EQ(GALVOR_WriteByte(board, 3, 0x50 + board), GALVOR_NoError) << board;
        }
        uint32_t board = 0;
        for (size_t i = 0; i < layout.size(); ++i) {
            const uint8_t expected = layout[i] == 'B' ? static_cast<uint8_t>(0x50 + ++board) : 0;
            EXPECT_EQ(cards[i]->BoardWindow()[3], expected) << "card " << i;
        }
        EXPECT_EQ(bus.Registrations(), static_cast<int>(boards));
        EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
        EXPECT_EQ(bus.Registrations(), 0);
    }
}

// Two cards that differ only in their PCI function: board 2 is function 1's
// card, and opens while board 1 is open.
TEST_F(BoardOpen, BoardsThatDifferOnlyInTheirFunctionAreTwoBoards) {
    sim::PciCard& first = machine.AddBoard({.location = GalvorPciSlot{1, 0, 0}});
    sim::PciCard& second = machine.AddBoard({.location = GalvorPciSlot{1, 0, 1}});
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 2u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    ASSERT_EQ(GALVOR_OpenBoard(2, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_WriteByte(1, 3, 0x51), GALVOR_NoError);
    EXPECT_EQ(GALVOR_WriteByte(2, 3, 0x52), GALVOR_NoError);
    EXPECT_EQ(first.BoardWindow()[3], 0x51);
    EXPECT_EQ(second.BoardWindow()[3], 0x52);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    ExpectNothingHeld();
}

// A board whose card the driver no longer lists where detection found it.
TEST_F(BoardOpen, CardNoLongerListedIsOutOfRange) {
    Detect(2);
    machine.SetReportedCardCount(1);
    EXPECT_EQ(GALVOR_OpenBoard(2, 0), GALVOR_OpenFailed);
    EXPECT_EQ(bridge::lastErrorText, std::string(kCardOutOfRangeText));
    ExpectNothingHeld();
    // The records hold 30 cards: one listed beyond them is not reached whatever the driver reports.
    for (int card = 2; card < 30; ++card) machine.AddBoard();
    const GalvorPciSlot beyond = machine.AddBoard().location();
    machine.SetReportedCardCount(1000);
    bridge::BridgeDevice* device = nullptr;
    EXPECT_FALSE(bridge::Open(&device, 0x10B5, 0x9050, beyond, 0));
    EXPECT_EQ(bridge::lastErrorText, std::string(kCardOutOfRangeText));
    EXPECT_EQ(device, nullptr);
    ExpectNothingHeld();
}

TEST_F(BoardOpen, InterruptWishOnACardWithoutInterruptFails) {
    machine.AddBoard({.withInterrupt = false});
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_OpenFailed);
    EXPECT_EQ(bridge::lastErrorText, std::string(kMissingItemsText));
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_CARD_UNREGISTER).size(), 1u);
    ExpectNothingHeld();
    EXPECT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
}

TEST_F(BoardOpen, ItemCountsBeyondTheRecordReadAsTwenty) {
    Detect(1);
    machine.SetReportedItemCount(1000);
    EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    ExpectNothingHeld();
}

TEST_F(BoardOpen, OpeningAnOpenBoardAgainFailsWhileTheDriverHoldsTheCard) {
    Detect(1);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_OpenFailed);
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 1);
    EXPECT_EQ(machine.Registrations(), 1);
    EXPECT_EQ(machine.OpenHandles(), 1);
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);  // the first device
    ExpectNothingHeld();
}

TEST_F(BoardOpen, DetectionForgetsOpenBoardsWithoutClosingThem) {
    Detect(2);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 2u);
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 0);
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_BoardNotOpen);
    EXPECT_EQ(machine.Registrations(), 1);  // the device stays open, out of reach
    EXPECT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_OpenFailed);  // the driver still holds the card
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 0);
    EXPECT_EQ(GALVOR_OpenBoard(2, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    EXPECT_EQ(machine.Registrations(), 1);
}

TEST_F(BoardOpen, FailedDriverCheckKeepsOpenFlagsOutOfReach) {
    Detect(1);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    machine.SetDriverVersion(GALVOR_LOWEST_DRIVER_VERSION - 1);
    ASSERT_EQ(GALVOR_DetectBoards(), 0u);
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 1);
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_BoardOutOfRange);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    EXPECT_EQ(machine.Registrations(), 1);  // not reached
    EXPECT_EQ(GALVOR_ReadBoardStatus(1), 1);
}

// A driver device that hands out the lowest free handle, from 0, for the
// simulator's own handles; it counts every close it refuses.
class LowestHandleDevice {
public:
    explicit LowestHandleDevice(GalvorDevice inner) : inner_(inner) {}
    GalvorDevice Table() { return GalvorDevice{this, Open, Control, Close}; }
    int opens = 0;
    int badCloses = 0;  // closes of a handle that is not open

private:
    static int32_t Open(void* context) {
        auto& self = *static_cast<LowestHandleDevice*>(context);
        const int32_t inner = self.inner_.open(self.inner_.context);
        if (inner < 0) return inner;
        ++self.opens;
        const auto free = std::find(self.innerOf_.begin(), self.innerOf_.end(), -1);
        if (free != self.innerOf_.end()) {
            *free = inner;
            return static_cast<int32_t>(free - self.innerOf_.begin());
        }
        self.innerOf_.push_back(inner);
        return static_cast<int32_t>(self.innerOf_.size() - 1);
    }
    static int32_t Control(void* context, int32_t handle, uint32_t code, void* record, uint32_t size) {
        auto& self = *static_cast<LowestHandleDevice*>(context);
        return self.inner_.control(self.inner_.context, self.InnerOf(handle), code, record, size);
    }
    static void Close(void* context, int32_t handle) {
        auto& self = *static_cast<LowestHandleDevice*>(context);
        const int32_t inner = self.InnerOf(handle);
        if (inner < 0) {
            ++self.badCloses;
            return;
        }
        self.innerOf_[static_cast<size_t>(handle)] = -1;
        self.inner_.close(self.inner_.context, inner);
    }
    int32_t InnerOf(int32_t handle) const {
        return handle >= 0 && static_cast<size_t>(handle) < innerOf_.size() ? innerOf_[static_cast<size_t>(handle)]
                                                                             : -1;
    }

    GalvorDevice inner_;
    std::vector<int32_t> innerOf_;  // by handle handed out; -1: free
};

TEST_F(BoardOpen, ADeviceMayHandOutHandleZero) {
    sim::PciCard& card = machine.AddBoard({.boardWindow = sim::WindowKind::Io});
    LowestHandleDevice device(machine.Device());
    const GalvorDevice table = device.Table();
    GalvorInstallDevice(&table);
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);  // the only handle open: 0
    EXPECT_EQ(GALVOR_WriteByte(1, 2, 0x5A), GALVOR_NoError);
    EXPECT_EQ(card.BoardWindow()[2], 0x5A);
    uint8_t byte = 0;
    EXPECT_EQ(GALVOR_ReadByte(1, 2, &byte), GALVOR_NoError);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    EXPECT_EQ(device.opens, 3);
    EXPECT_EQ(device.badCloses, 0);
    ExpectNothingHeld();
    GalvorInstallDevice(nullptr);
}

TEST_F(BoardOpen, CloseAllClosesTheCountedBoardsAndForgetsTheCount) {
    Detect(3);
    ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_OpenBoard(3, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    for (uint32_t board = 1; board <= 3; ++board) EXPECT_EQ(GALVOR_ReadBoardStatus(board), 0);
    ExpectNothingHeld();
    EXPECT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_BoardOutOfRange);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 3u);
    EXPECT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
}

TEST_F(BoardOpen, CloseAllReachesNoFurtherThanTheEightEntries) {
    Detect(10);
    for (uint32_t board = 1; board <= 8; ++board) ASSERT_EQ(GALVOR_OpenBoard(board, 0), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    ExpectNothingHeld();
}

// Detection leaves the eight devices live behind cleared open flags: an entry
// past the eighth read as a flag or a device would find them.
TEST_F(BoardOpen, CloseAllTouchesNoEntryPastTheEighthWhileDevicesStayLive) {
    Detect(10);
    for (uint32_t board = 1; board <= 8; ++board) ASSERT_EQ(GALVOR_OpenBoard(board, 1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 10u);
    machine.ClearLog();
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    EXPECT_TRUE(machine.Requests().empty());
    EXPECT_EQ(machine.Registrations(), 8);
}

}  // namespace
}  // namespace galvor::testing
