// Matching a card's registered memory and port items to its base address
// registers, through an open of hand-built cards.
#include <set>
#include <string>

#include "bridge/bridge_device.h"
#include "sim_fixture.h"

namespace galvor::testing {
namespace {

CardItem Memory(uint32_t base, uint32_t length = 0x80) { return CardItem{ItemMemory, 0, base, length, {0}, 0, 0}; }
CardItem Port(uint32_t base, uint32_t length = 0x80) { return CardItem{ItemIo, 0, base, length, {0}, 0, 0}; }
CardItem Interrupt() { return CardItem{ItemInterrupt, 1, 0, 0, {0}, 0, 0}; }

class DetectSpaces : public SimulatedMachine {
protected:
    sim::PciCard& Card() {
        card_ = &machine.AddCard(sim::kBridgeVendor, sim::kBridgeDevice, 0x2129, 0x9912);
        return *card_;
    }

    // Opens the card that Card() made.
    bridge::BridgeDevice* Open(uint32_t interruptWanted = 0) {
        bridge::BridgeDevice* device = nullptr;
        if (!bridge::Open(&device, sim::kBridgeVendor, sim::kBridgeDevice, card_->location(), interruptWanted)) {
            return nullptr;
        }
        return device;
    }

    static void ExpectSpace(const bridge::BridgeDevice& device, uint32_t space, uint32_t item, uint32_t memory) {
        EXPECT_EQ(device.spaces[space].active, 1u) << "space " << space;
        EXPECT_EQ(device.spaces[space].itemIndex, item) << "space " << space;
        EXPECT_EQ(device.spaces[space].memory, memory) << "space " << space;
    }

private:
    sim::PciCard* card_ = nullptr;
};

TEST_F(DetectSpaces, MatchesMemoryItemsToMemoryBarsAndPortItemsToIoBars) {
    sim::PciCard& card = Card();
    card.SetBar(0, 0xFEB00000 | 0x8);  // memory, prefetchable: flag bits 0-3 cleared for the match
    card.SetBar(1, 0xE000 | 0x3);      // I/O, with bit 1 set too: flag bits 0-1 cleared
    card.AddItem(Port(0xE000));
    card.AddItem(Memory(0xFEB00000));
    bridge::BridgeDevice* device = Open();
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    ExpectSpace(*device, 0, 1, 1);
    ExpectSpace(*device, 1, 0, 0);
    for (uint32_t space = 2; space < bridge::kAddressSpaces; ++space) {
        EXPECT_EQ(device->spaces[space].active, 0u);
        EXPECT_FALSE(bridge::IsSpaceActive(*device, space));
    }
    EXPECT_FALSE(bridge::IsSpaceActive(*device, 7));
    bridge::Close(device);
    EXPECT_EQ(machine.Registrations(), 0);
}

TEST_F(DetectSpaces, KindsNeverCrossEvenWithEqualBases) {
    sim::PciCard& card = Card();
    card.SetBar(0, 0xE000);        // a memory BAR whose cleared value equals the port base
    card.SetBar(1, 0xD000 | 0x1);  // an I/O BAR whose cleared value equals the memory base
    card.SetBar(2, 0xE000 | 0x1);
    card.AddItem(Port(0xE000));
    card.AddItem(Memory(0xD000));
    bridge::BridgeDevice* device = Open();
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    ExpectSpace(*device, 2, 0, 0);
    EXPECT_EQ(device->spaces[0].active, 0u);
    EXPECT_EQ(device->spaces[1].active, 0u);
    bridge::Close(device);
}

TEST_F(DetectSpaces, TwoItemsWithOneBaseTakeTheFirstAndSecondMatchingBars) {
    sim::PciCard& card = Card();
    card.SetBar(1, 0xFEB00000);
    card.SetBar(4, 0xFEB00000);
    card.AddItem(Memory(0xFEB00000));
    card.AddItem(Memory(0xFEB00000));
    bridge::BridgeDevice* device = Open();
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    ExpectSpace(*device, 1, 0, 1);
    ExpectSpace(*device, 4, 1, 1);
    bridge::Close(device);
}

TEST_F(DetectSpaces, RomBaseIsSpaceSixAndOffset0x28IsNeverRead) {
    sim::PciCard& card = Card();
    card.Write32(0x28, 0xFE000000);  // what a BAR-reading loop running one step too far would find
    card.SetRom(0xFE000000);
    card.AddItem(Memory(0xFE000000));
    bridge::BridgeDevice* device = Open();
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    ExpectSpace(*device, 6, 0, 1);
    std::set<uint32_t> offsets;
    for (const auto& request : machine.Requests(GALVOR_REQUEST_PCI_CONFIG)) {
        offsets.insert(request.As<PciConfigRecord>().offset);
    }
    EXPECT_EQ(offsets, (std::set<uint32_t>{0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x30}));
    bridge::Close(device);
}

TEST_F(DetectSpaces, ItemsMatchingNoBarAreLeftOut) {
    sim::PciCard& card = Card();
    card.SetBar(0, 0xFEB00000);
    card.AddItem(Memory(0xFEC00000));
    card.AddItem(Memory(0xFEB00000));
    bridge::BridgeDevice* device = Open();
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    ExpectSpace(*device, 0, 1, 1);
    bridge::Close(device);

    sim::Machine nothingMatches;
    nothingMatches.AddCard(sim::kBridgeVendor, sim::kBridgeDevice, 0x2129, 0x9912).AddItem(Memory(0xFEC00000));
    nothingMatches.Install();
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(bridge::lastErrorText, std::string("error - card does not have all items expected for P9050\n"));
    EXPECT_EQ(nothingMatches.Registrations(), 0);
    EXPECT_EQ(nothingMatches.Requests(GALVOR_REQUEST_CARD_UNREGISTER).size(), 1u);
    nothingMatches.Uninstall();
}

TEST_F(DetectSpaces, InterruptItemsFollowTheWish) {
    sim::PciCard& card = Card();
    card.SetBar(0, 0xFEB00000);
    card.AddItem(Memory(0xFEB00000));
    card.AddItem(Interrupt());

    bridge::BridgeDevice* device = Open(0);
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    EXPECT_EQ(device->interruptRecord.interruptHandle, 0u);
    EXPECT_EQ(device->interruptWanted, 0u);
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_CARD_REGISTER).at(0).As<CardRegistrationRecord>().resources.items[1].type,
              static_cast<uint32_t>(ItemNone));
    bridge::Close(device);

    machine.ClearLog();
    device = Open(3);  // bit 0 alone is the wish
    ASSERT_NE(device, nullptr) << bridge::lastErrorText;
    EXPECT_EQ(device->interruptWanted, 1u);
    EXPECT_NE(device->interruptRecord.interruptHandle, 0u);
    const auto sent = machine.Requests(GALVOR_REQUEST_CARD_REGISTER).at(0).As<CardRegistrationRecord>();
    EXPECT_EQ(sent.resources.items[1].type, static_cast<uint32_t>(ItemInterrupt));
    EXPECT_EQ(sent.resources.items[1].notShareable, 0u);
    bridge::Close(device);
}

TEST_F(DetectSpaces, ASecondInterruptItemFailsTheOpen) {
    sim::PciCard& card = Card();
    card.SetBar(0, 0xFEB00000);
    card.AddItem(Memory(0xFEB00000));
    card.AddItem(Interrupt());
    card.AddItem(Interrupt());
    EXPECT_EQ(Open(1), nullptr);
    EXPECT_EQ(bridge::lastErrorText, std::string("error - card does not have all items expected for P9050\n"));
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.OpenHandles(), 0);
}

}  // namespace
}  // namespace galvor::testing
