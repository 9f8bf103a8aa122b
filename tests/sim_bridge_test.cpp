// The simulated 9050's interrupt logic behind both register windows, and the
// demo board, driven through the device seam and the windows' mappings.
#include <atomic>

#include "sim_device.h"

namespace galvor::testing {
namespace {


// Long enough for many scans of the device thread; used only to show that
// something does not happen.
constexpr auto kQuietSpell = std::chrono::milliseconds(30);

// A registered default board. The parameter puts BAR0 in I/O space, so that
// every access to the bridge's registers is a Transfer instead of a store.
class SimBridge : public DeviceSeam, public ::testing::WithParamInterface<bool> {
protected:
    // Item 0 of the registered resources is BAR0's window, whose type decides how Store and Load
    // reach the register. The kill command is just prepared here; it takes effect in the tests
    // that pass it to Enable.
    void SetUp() override {
        registration = Register(card);
        bar0 = registration.resources.items[0];
        kill = KillCommand(registration, false);
    }

    // The interrupt register through BAR0, as the library reaches it.
    void Store(std::uint32_t value) {
        // Either way the full 32 bits are written, so the caller also overwrites the status bit's
        // position.
        if (bar0.type == GALVOR_ITEM_IO) {
            PortWrite32(bar0.base + GALVOR_BRIDGE_INTERRUPT_CONTROL, value);
        } else {
            *Mapped() = value;
        }
    }
    std::uint32_t Load() {
        return bar0.type == GALVOR_ITEM_IO ? PortRead32(bar0.base + GALVOR_BRIDGE_INTERRUPT_CONTROL) : *Mapped();
    }
    // Volatile, because the simulator changes this memory from outside the test's code: a polling
    // loop must load it afresh each time.
    volatile std::uint32_t* Mapped() const {
        return reinterpret_cast<volatile std::uint32_t*>(bar0.userAddress + GALVOR_BRIDGE_INTERRUPT_CONTROL);
    }
    // Uses ports whichever way BAR0 is mapped, which gives the tests a second, independent view of
    // the same register.
    std::uint32_t ThroughBar1() { return PortRead32(registration.resources.items[1].base + GALVOR_BRIDGE_INTERRUPT_CONTROL); }

    // Added by the member initialiser, which runs before SetUp, so the card is there when SetUp
    // registers it.
    sim::PciCard& card = machine.AddBoard({.bridgePortsOnly = GetParam()});
    GalvorCardRegistrationRecord registration;
    GalvorCardItem bar0;
    GalvorTransferRecord kill;
};

// Runs the tests of this fixture once for each value; true makes the bridge ports-only and gives
// the suffix Io.
INSTANTIATE_TEST_SUITE_P(Bar0, SimBridge, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Io" : "Memory"; });

// With enables 0x43 the register must read 0x47 while the input is active and 0x43 after it drops.
// The reads are not polled, so the bit has to be right by the time SetLocalInterrupt returns.
TEST_P(SimBridge, StatusBitFollowsTheInputWhateverTheEnables) {
    for (std::uint32_t enables : {0x00u, 0x43u}) {
        Store(enables);
        card.SetLocalInterrupt(true);
        EXPECT_EQ(Load(), enables | GALVOR_BRIDGE_LOCAL1_ACTIVE);
        EXPECT_EQ(ThroughBar1(), enables | GALVOR_BRIDGE_LOCAL1_ACTIVE);
        card.SetLocalInterrupt(false);
        EXPECT_EQ(Load(), enables);
        EXPECT_EQ(ThroughBar1(), enables);
    }
    // One raise for each of the two enable values; storing to the register adds none.
    EXPECT_EQ(card.LocalInterruptRaises(), 2u);
}

// On a mapped window the store lands directly in memory, wrong status bit included, and the
// simulator corrects it afterwards. That is why the reads poll: 0x43 becomes 0x47, and later 0x47
// becomes 0x43.
TEST_P(SimBridge, AStoreNeverMakesTheStatusBitLieForLong) {
    card.SetLocalInterrupt(true);
    Store(0x43);  // the status bit written as 0
    EXPECT_TRUE(Eventually([&] { return Load() == 0x47; }));
    card.SetLocalInterrupt(false);
    Store(0x47);  // and as 1
    EXPECT_TRUE(Eventually([&] { return Load() == 0x43; }));
    EXPECT_EQ(card.BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL), 0x43u);
}

TEST_P(SimBridge, LevelTriggeredInterruptComesAgainOnEveryReEnableWhileTheInputIsActive) {
    const GalvorInterruptRecord interrupt = Enable(registration, kill);
    card.SetLocalInterrupt(true);
    for (std::uint32_t round = 1; round <= 3; ++round) {
        // The wait is already blocked when the store re-enables the bridge, so the interrupt must
        // wake it. The input stays active through all three rounds, and the store alone brings the
        // next interrupt.
        auto wait = BlockedWait(interrupt);
        Store(0x43);
        const WaitOutcome outcome = wait.get();
        EXPECT_EQ(outcome.record.interruptCount, round);
        EXPECT_EQ(outcome.record.lostCount, 0u);
        EXPECT_EQ(outcome.record.stopped, 0u);
        EXPECT_EQ(Load(), GALVOR_BRIDGE_LOCAL1_ACTIVE);  // masked by the kill command, input still active
    }

    // The register now stays enabled with the input inactive. The wait must remain pending until
    // the input rises, which then gives interrupt 4 without another store.
    auto wait = BlockedWait(interrupt);
    card.SetLocalInterrupt(false);
    Store(0x43);
    EXPECT_TRUE(HoldsFor(kQuietSpell, "no interrupt while the input is inactive",
                         [&] { return machine.PendingWaits() == 1; }));
    card.SetLocalInterrupt(true);
    EXPECT_EQ(wait.get().record.interruptCount, 4u);
}

// The input is active throughout, so the stored value alone decides. Every value that interrupts
// contains 0x40, but 0x40 without a source does nothing.
TEST_P(SimBridge, OnlyAnEnabledSourceWithThePciEnableInterrupts) {
    Enable(registration, kill);
    card.SetLocalInterrupt(true);
    const struct {
        std::uint32_t value;
        bool interrupts;
    } cases[] = {
        {0x01, false}, {0x40, false}, {0x08 | 0x40, false},  // local interrupt 2 is not wired
        {0x41, true},  {0x43, true},  {0x80, false},          {0x80 | 0x40, true},
    };
    for (const auto& c : cases) {
        // The count keeps growing over the table, so each case is judged by its own difference.
        // Exactly one more is expected, even though the input stays active, because the kill
        // command masks the bridge.
        const std::uint32_t before = card.InterruptCount();
        Store(c.value);
        if (c.interrupts) {
            EXPECT_TRUE(Eventually([&] { return card.InterruptCount() == before + 1; })) << std::hex << c.value;
        } else {
            EXPECT_TRUE(HoldsFor(kQuietSpell, "no interrupt without both enables",
                                 [&] { return card.InterruptCount() == before; }))
                << std::hex << c.value;
        }
        // Clears the enables so that one case's value cannot interrupt during the next.
        Store(0);
    }
}

// The bridge is enabled and its input active before the driver listens. The count is checked
// without polling, so the interrupt must be taken within the enable request itself.
TEST_P(SimBridge, AnInputActiveAtEnableInterruptsAtOnce) {
    Store(0x43);
    card.SetLocalInterrupt(true);
    EXPECT_TRUE(HoldsFor(kQuietSpell, "the driver has not enabled it yet",
                         [&] { return card.InterruptCount() == 0; }));
    const GalvorInterruptRecord interrupt = Enable(registration, kill);
    EXPECT_EQ(card.InterruptCount(), 1u);
    EXPECT_EQ(WaitNow(interrupt).record.interruptCount, 1u);  // kept for the first wait
}

TEST_P(SimBridge, EveryInterruptRaisedAfterAReArmIsDeliveredOnce) {
    const GalvorInterruptRecord interrupt = Enable(registration, kill);
    // Atomic because the waiter thread writes them while the test thread polls.
    std::atomic<std::uint32_t> delivered{0};
    std::atomic<std::uint32_t> lost{0};
    // Waits in a loop as an interrupt thread would, passing the same record to each request. A
    // record with `stopped` set is its normal way out.
    std::thread waiter([&] {
        for (GalvorInterruptRecord record = interrupt;;) {
            ASSERT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_WAIT, record));
            if (record.stopped != 0) return;
            // Stored before `delivered` is raised, so once a round counts as delivered its lost
            // count is in place too.
            lost = record.lostCount;
            ++delivered;
        }
    });
    constexpr std::uint32_t kRounds = 200;
    for (std::uint32_t round = 1; round <= kRounds; ++round) {
        card.SetLocalInterrupt(true);
        // Re-enables the bridge, which the kill command masked at the previous interrupt. The
        // input may drop only after delivery is seen, or the round could pass without an
        // interrupt.
        Store(0x43);
        ASSERT_TRUE(Eventually([&] { return delivered == round; })) << "round " << round;
        card.SetLocalInterrupt(false);  // the board's source cleared, as a callback does
    }
    GalvorInterruptRecord disable = interrupt;
    // Ends the pending wait with `stopped` set. Without it the waiter would stay blocked and the
    // join would not return.
    ASSERT_TRUE(Send(GALVOR_REQUEST_INTERRUPT_DISABLE, disable));
    waiter.join();
    EXPECT_EQ(delivered, kRounds);
    EXPECT_EQ(lost, 0u);
    // The card raised as many interrupts as were delivered, 200, so none was merged or repeated.
    EXPECT_EQ(card.InterruptCount(), kRounds);
}

// The demo board's doorbells in its board window, written the way a
// callback writes them: stores through the mapping, or Transfers.
class SimDemoBoard : public DeviceSeam, public ::testing::WithParamInterface<sim::WindowKind> {
protected:
    // Items 0 and 1 are the bridge's two register windows; item 2 is the board's own.
    void SetUp() override { window = Register(card).resources.items[2]; }

    // Writes a single byte of 1 at the doorbell's offset, by the route the window's type calls
    // for.
    void Ring(std::uint32_t doorbell) {
        const std::uint8_t one = 1;
        if (window.type == GALVOR_ITEM_IO) {
            ASSERT_TRUE(Transfer(GALVOR_PORT_WRITE_BUF8, window.base + doorbell, 1, GalvorAddressOf(&one)));
        } else {
            // The volatile store keeps the compiler from dropping or merging a write whose value
            // the program does not read back here.
            reinterpret_cast<volatile std::uint8_t*>(window.userAddress)[doorbell] = one;
        }
    }

    sim::PciCard& card = machine.AddDemoBoard({.board = {.boardWindow = GetParam()}});
    GalvorCardItem window;
};

// Runs the doorbell test once with a mapped window and once with a port window.
INSTANTIATE_TEST_SUITE_P(BoardWindow, SimDemoBoard, ::testing::Values(sim::WindowKind::Memory, sim::WindowKind::Io),
                         [](const auto& param) { return param.param == sim::WindowKind::Io ? "Io" : "Memory"; });

TEST_P(SimDemoBoard, RaiseAndAcknowledgeRegistersDriveTheInput) {
    Ring(sim::kDemoRaise);
    EXPECT_TRUE(Eventually([&] { return card.LocalInterruptActive(); }));
    EXPECT_TRUE(Eventually([&] { return card.BoardWindow()[sim::kDemoRaise] == 0; })) << "taken, reads 0";
    // No enable was written, so the status bit stands alone: the doorbell drives the input, not
    // the bridge's masks.
    EXPECT_EQ(card.BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL), GALVOR_BRIDGE_LOCAL1_ACTIVE);
    Ring(sim::kDemoAcknowledge);
    EXPECT_TRUE(Eventually([&] { return !card.LocalInterruptActive(); }));
    // Not polled: once the input is seen to drop, the acknowledge register must already read 0
    // again.
    EXPECT_EQ(card.BoardWindow()[sim::kDemoAcknowledge], 0);
    EXPECT_EQ(card.LocalInterruptRaises(), 1u);
}

TEST(SimDemoBoardTimer, RaisesTheInputAtItsRateWhileRegistered) {
    sim::Machine machine;
    sim::PciCard& card = machine.AddDemoBoard({.raisesPerSecond = 1000});
    GalvorDevice device = machine.Device();
    const std::int32_t handle = device.open(device.context);
    // At 1000 raises a second a running timer would bring about 30 in this spell, so a count of 0
    // is telling.
    EXPECT_TRUE(HoldsFor(kQuietSpell, "no time passes for a board nobody registered",
                         [&] { return card.LocalInterruptRaises() == 0; }));

    GalvorPciCardInfoRecord info{};
    // The card's location selects it, and the resources returned are handed on unchanged to the
    // registration.
    info.slot = card.location();
    device.control(device.context, handle, GALVOR_REQUEST_PCI_CARD_INFO, &info, sizeof info);
    GalvorCardRegistrationRecord registration{};
    registration.resources = info.resources;
    device.control(device.context, handle, GALVOR_REQUEST_CARD_REGISTER, &registration, sizeof registration);
    // A handle of 0 would mean that the registration failed, and the timer checks below would have
    // nothing to run on.
    ASSERT_NE(registration.cardHandle, 0u);
    card.SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, GALVOR_BRIDGE_LOCAL1_ENABLE | GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE);
    for (std::uint32_t raises = 1; raises <= 5; ++raises) {
        // The input stays up until it is acknowledged below, so the count rests at `raises` while
        // it is polled and cannot run past it.
        ASSERT_TRUE(Eventually([&] { return card.LocalInterruptRaises() == raises; }));
        // Masked before the fifth raise is acknowledged. In the other order the timer could bring
        // a sixth in between.
        if (raises == 5) card.SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, 0);
        card.SetLocalInterrupt(false);  // acknowledged; the timer raises it again
    }
    EXPECT_TRUE(HoldsFor(kQuietSpell, "masked at the bridge, the board holds its next raise until re-enabled",
                         [&] { return card.LocalInterruptRaises() == 5; }));
    // Re-enabling lets the held raise through, so the count goes from 5 to 6.
    card.SetBridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL, GALVOR_BRIDGE_LOCAL1_ENABLE | GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE);
    EXPECT_TRUE(Eventually([&] { return card.LocalInterruptRaises() == 6; }));
    device.control(device.context, handle, GALVOR_REQUEST_CARD_UNREGISTER, &registration, sizeof registration);
}

TEST(SimDemoBoardOptions, AWindowTooSmallForTheRegistersIsRefused) {
    sim::Machine machine;
    // The demo board's registers do not fit in two bytes, so construction throws instead of giving
    // a board whose doorbells lie outside its window.
    EXPECT_THROW(machine.AddDemoBoard({.board = {.boardWindowBytes = 2}}), std::invalid_argument);
}

}  // namespace
}  // namespace galvor::testing
