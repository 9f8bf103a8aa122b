// Matching a card's registered memory and port items to its base address
// registers, through an open of hand-built cards.
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge_device.h"
#include "open_failure_texts.h"
#include "sim_fixture.h"

namespace galvor::testing {
namespace {

// The base here is a bare address without flag bits, because an item is matched against a
// register's value after its flag bits have been cleared.
GalvorCardItem Memory(uint32_t base, uint32_t length = 0x80) { return GalvorCardItem{GALVOR_ITEM_MEMORY, 0, base, length, {0}, 0, 0}; }
GalvorCardItem Port(uint32_t base, uint32_t length = 0x80) { return GalvorCardItem{GALVOR_ITEM_IO, 0, base, length, {0}, 0, 0}; }
GalvorCardItem Interrupt() { return GalvorCardItem{GALVOR_ITEM_INTERRUPT, 1, 0, 0, {0}, 0, 0}; }

// Sets up one hand-built card at a time. A test calls Card() first, gives the card its registers
// and items, and only then calls Open(), which needs card_ to be set.
class DetectSpaces : public SimulatedMachine {
protected:
    // Each call adds a further card to the machine and moves card_ to it. Cards from earlier calls
    // are not removed.
    sim::PciCard& Card() {
        card_ = &machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID);
        return *card_;
    }

    // Opens the card that Card() made.
    bridge::BridgeDevice* Open(uint32_t interruptWanted = 0) {
        // Starts as null, and a failed open returns null as well, so tests check one pointer and
        // find the reason in bridge::lastErrorText.
        bridge::BridgeDevice* device = nullptr;
        if (!bridge::Open(&device, GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, card_->location(), interruptWanted)) {
            return nullptr;
        }
        return device;
    }

    static void ExpectSpace(const bridge::BridgeDevice& device, uint32_t space, uint32_t item, bool memory) {
        EXPECT_TRUE(bridge::Space(device, space).active) << "space " << space;
        EXPECT_EQ(bridge::Space(device, space).itemIndex, item) << "space " << space;
        EXPECT_EQ(bridge::Space(device, space).memory, memory) << "space " << space;
    }

    // Asks both the space's record and the IsSpaceActive query, so the two cannot disagree
    // unnoticed.
    static void ExpectInactive(const bridge::BridgeDevice& device, uint32_t space) {
        EXPECT_FALSE(bridge::Space(device, space).active) << "space " << space;
        EXPECT_FALSE(bridge::IsSpaceActive(device, space)) << "space " << space;
    }

private:
    sim::PciCard* card_ = nullptr;
};

// A base address register's value; space 6 is the ROM base.
struct Bar {
    uint32_t space;
    // The raw register value, flag bits included: 0xFEB00008 stands for base 0xFEB00000 with bit 3
    // set.
    uint32_t value;
};

struct ExpectedSpace {
    uint32_t space;
    // Position of the item in the order the items were added to the card, which need not follow
    // the order of the registers.
    uint32_t item;
    bool memory;
};

TEST_F(DetectSpaces, ItemsMatchTheBarsOfTheirKindAndBase) {
    // In the first row, register 0 holds 0xFEB00008, is cleared to 0xFEB00000 and matches the
    // memory item, which was added second, so space 0 gets item 1. Register 1 holds 0xE003, is
    // cleared to 0xE000 and matches the port item, so space 1 gets item 0.
    const struct {
        const char* name;
        std::vector<Bar> bars;
        std::vector<GalvorCardItem> items;
        std::vector<ExpectedSpace> spaces;  // every other space stays inactive
    } cases[] = {
        {"flag bits cleared for the match",
         {{0, 0xFEB00000 | 0x8},  // memory, prefetchable: flag bits 0-3 cleared
          {1, 0xE000 | 0x3}},     // I/O, with bit 1 set too: flag bits 0-1 cleared
         {Port(0xE000), Memory(0xFEB00000)},
         {{0, 1, 1}, {1, 0, 0}}},
        {"kinds never cross even with equal bases",
         {{0, 0xE000},          // a memory BAR whose cleared value equals the port base
          {1, 0xD000 | 0x1},    // an I/O BAR whose cleared value equals the memory base
          {2, 0xE000 | 0x1}},
         {Port(0xE000), Memory(0xD000)},
         {{2, 0, 0}}},
        {"two items with one base take the first and second matching BARs",
         {{1, 0xFEB00000}, {4, 0xFEB00000}},
         {Memory(0xFEB00000), Memory(0xFEB00000)},
         {{1, 0, 1}, {4, 1, 1}}},
        {"the ROM base is space 6", {{6, 0xFE000000}}, {Memory(0xFE000000)}, {{6, 0, 1}}},
        {"an item matching no BAR is left out",
         {{0, 0xFEB00000}},
         {Memory(0xFEC00000), Memory(0xFEB00000)},
         {{0, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card per row, so registers and items of an earlier row cannot take part in this
        // match.
        sim::PciCard& card = Card();
        for (const Bar& bar : c.bars) {
            if (bar.space == 6) {
                card.SetRom(bar.value);
            } else {
                card.SetBar(bar.space, bar.value);
            }
        }
        // The order of these calls fixes the item indexes that the row's expected spaces refer to.
        for (const GalvorCardItem& item : c.items) card.AddItem(item);
        bridge::BridgeDevice* device = Open();
        ASSERT_NE(device, nullptr) << bridge::lastErrorText;
        std::set<uint32_t> active;
        for (const ExpectedSpace& space : c.spaces) {
            ExpectSpace(*device, space.space, space.item, space.memory);
            active.insert(space.space);
        }
        // Checks the spaces the row does not name, so a match made in addition to the expected
        // ones fails too.
        for (uint32_t space = 0; space < GALVOR_PCI_ADDRESS_SPACES; ++space) {
            if (active.count(space) == 0) ExpectInactive(*device, space);
        }
        // One past the last space: the query has to answer false for an index out of range.
        EXPECT_FALSE(bridge::IsSpaceActive(*device, GALVOR_PCI_ADDRESS_SPACES));
        bridge::Close(device);
        // Closing has to give the registration back before the next row opens its own card.
        EXPECT_EQ(machine.Registrations(), 0);
    }
}

TEST_F(DetectSpaces, ReadsTheSixBarsAndTheRomBaseOnly) {
    sim::PciCard& card = Card();
    // The six registers lie at 0x10 to 0x24, so 0x28 is the dword a seventh step would reach. It
    // holds the same base as the ROM register and the item, so such a step could claim the item
    // for a wrong space.
    card.Write32(0x28, 0xFE000000);  // what a BAR-reading loop running one step too far would find
    card.SetRom(0xFE000000);
    card.AddItem(Memory(0xFE000000));
    bridge::BridgeDevice* device = Open();
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    ExpectSpace(*device, 6, 0, true);
    // A set drops repeats and order: the test fixes which offsets are read, not how often or in
    // what sequence.
    std::set<uint32_t> offsets;
    for (const auto& request : machine.Requests(GALVOR_REQUEST_PCI_CONFIG)) {
        offsets.insert(request.As<GalvorPciConfigRecord>().offset);
    }
    EXPECT_EQ(offsets, (std::set<uint32_t>{0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x30}));
    bridge::Close(device);
}

TEST_F(DetectSpaces, ACardWhoseItemsMatchNoBarFailsTheOpen) {
    Card().AddItem(Memory(0xFEC00000));
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(bridge::lastErrorText, std::string(kMissingItemsText));
    EXPECT_EQ(machine.Registrations(), 0);
    // Having no registrations left would also be true of an open that never registered. One
    // unregister request shows that the card was registered first and then released when the match
    // failed.
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_CARD_UNREGISTER).size(), 1u);
}

TEST_F(DetectSpaces, InterruptItemsFollowTheWish) {
    sim::PciCard& card = Card();
    card.SetBar(0, 0xFEB00000);
    card.AddItem(Memory(0xFEB00000));
    card.AddItem(Interrupt());

    bridge::BridgeDevice* device = Open(0);
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_CARD_REGISTER).at(0).As<GalvorCardRegistrationRecord>().resources.items[1].type,
              static_cast<uint32_t>(GALVOR_ITEM_NONE));
    bridge::Close(device);

    machine.ClearLog();
    device = Open(3);  // bit 0 alone is the wish
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    const auto sent = machine.Requests(GALVOR_REQUEST_CARD_REGISTER).at(0).As<GalvorCardRegistrationRecord>();
    EXPECT_EQ(sent.resources.items[1].type, static_cast<uint32_t>(GALVOR_ITEM_INTERRUPT));
    EXPECT_EQ(sent.resources.items[1].notShareable, 0u);
    bridge::Close(device);
}

// The memory item matches and a single interrupt item is accepted in the test above, so the second
// interrupt item is what makes this open fail.
TEST_F(DetectSpaces, ASecondInterruptItemFailsTheOpen) {
    sim::PciCard& card = Card();
    card.SetBar(0, 0xFEB00000);
    card.AddItem(Memory(0xFEB00000));
    card.AddItem(Interrupt());
    card.AddItem(Interrupt());
    EXPECT_EQ(Open(1), nullptr);
    EXPECT_EQ(bridge::lastErrorText, std::string(kMissingItemsText));
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.OpenHandles(), 0);
}

}  // namespace
}  // namespace galvor::testing
