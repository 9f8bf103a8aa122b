// One simulated PCI function: its location, its 256-byte configuration
// space, its resources (memory and I/O ranges with real storage behind
// them, interrupts) and, for our boards, the 9050 bridge and the board's
// own register window.
//
// Thread safety: the methods that touch resources or the interrupt input
// take the lock the card was given and may be called while the library
// runs. The configuration space accessors (Read8 .. SetRom) do not: use
// them to set a card up before the library looks at it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bus.h"
#include "galvor_driver.h"
#include "galvor_pci.h"
#include "galvor_sim.h"
#include "mapped_range.h"

namespace galvor::sim {

class PciCard;

// The interrupt line our boards are wired to.
inline constexpr std::uint8_t kBoardInterruptLine = 11;

// The demo board's registers, at these offsets of its board window (BAR2),
// byte-wide. Each takes a write of a non-zero value as a command and then
// reads 0 again: through a port at once, through the mapped window within a
// scan of the machine's device thread. A write that sets both acknowledges
// first, then raises.
inline constexpr std::uint32_t kDemoAcknowledge = GALVOR_SIM_DEMO_ACKNOWLEDGE;  // drops the board's interrupt input
inline constexpr std::uint32_t kDemoRaise = GALVOR_SIM_DEMO_RAISE;              // raises the board's interrupt input

enum class WindowKind { Memory, Io };

// The layout of one of our boards.
struct BoardOptions {
    WindowKind boardWindow = WindowKind::Memory;  // BAR2
    std::uint32_t boardWindowBytes = 256;
    bool bridgePortsOnly = false;  // BAR0 is an I/O BAR too: every bridge register access is a Transfer the log sees
    bool withInterrupt = true;     // no interrupt item at all when false
    std::optional<GalvorPciSlot> location = std::nullopt;
};

struct DemoBoardOptions {
    BoardOptions board = {};
    // A timer raises the input this many times a second, while the board is
    // registered with the driver (the device thread keeps the time); 0: no
    // timer, only writes to kDemoRaise raise it. A raise that falls due while
    // the bridge has the interrupt masked waits until it is enabled again:
    // the board holds its next event until the host has seen the last one
    // acknowledged, so that an acknowledge and the next raise never merge
    // into an input that never looks inactive.
    std::uint32_t raisesPerSecond = 0;
};

// The highest timer rate a demo board keeps up with: each interrupt takes at
// least two scans of the machine's device thread (the raise, then the
// acknowledge) besides the library's round trip, and a timer that falls
// behind starts afresh, so faster timers give fewer interrupts than asked.
inline constexpr std::uint32_t kMostDemoRaisesPerSecond = 1000;

// The driver's side of a card's interrupt, as the card reaches it. Both are
// called with the card's lock held.
class CardInterrupts {
public:
    // The card interrupts once: the driver performs the line's command list,
    // counts it and completes a wait, if the interrupt is enabled.
    virtual void InterruptLocked(PciCard& card) = 0;
    // Interrupts counted since the card's last InterruptEnable.
    virtual std::uint32_t InterruptCountLocked(const PciCard& card) const = 0;

protected:
    ~CardInterrupts() = default;
};

// What a card is given by the machine it sits in. The lock guards the
// card's state together with the driver's: a transfer decodes, moves data
// and interrupts under it as one step.
struct CardHost {
    std::mutex& lock;
    BusAddresses& addresses;  // used under the lock
    CardInterrupts& interrupts;
};

class PciCard {
public:
    // Cards are made by Machine::AddCard, AddBoard and AddDemoBoard.
    PciCard(const CardHost& host, GalvorPciSlot location, std::uint16_t vendor, std::uint16_t device,
            std::uint16_t subsystemVendor, std::uint16_t subsystem);
    PciCard(const PciCard&) = delete;
    PciCard& operator=(const PciCard&) = delete;

    const GalvorPciSlot& location() const { return location_; }
    std::uint16_t vendor() const { return Read16(GALVOR_PCI_VENDOR_ID); }
    std::uint16_t device() const { return Read16(GALVOR_PCI_DEVICE_ID); }

    // Configuration space access; bytes past its end read as all ones.
    std::uint8_t Read8(std::uint32_t offset) const;
    std::uint16_t Read16(std::uint32_t offset) const;
    std::uint32_t Read32(std::uint32_t offset) const;
    void Write8(std::uint32_t offset, std::uint8_t value);
    void Write16(std::uint32_t offset, std::uint16_t value);
    void Write32(std::uint32_t offset, std::uint32_t value);

    // Base address register j (0 to 5) at 0x10 + 4j.
    void SetBar(std::uint32_t index, std::uint32_t value);
    std::uint32_t Bar(std::uint32_t index) const;
    // The value at 0x30.
    void SetRom(std::uint32_t value);

    // Resources, listed by PciCardInfo in the order they were added; each
    // gives the new item's index. A range's base is picked by the machine:
    // naturally aligned, at least on a 256-byte boundary (so a 128-byte
    // bridge window never has bit 7 set); BAR `bar` (0 to 5, or GALVOR_PCI_ROM_SPACE)
    // gets the base with its flag bits (I/O: bit 0 set; memory: bits 0-3
    // clear).
    std::uint32_t AddMemoryRange(std::uint32_t bar, std::uint32_t length);
    std::uint32_t AddIoRange(std::uint32_t bar, std::uint32_t length);
    // An interrupt item (word 0: the interrupt line); sets pin 1 and the
    // line in configuration space. The card's line is its first interrupt.
    std::uint32_t AddInterrupt();
    // A raw item exactly as given, no BAR touched; memory and I/O items
    // still get storage of their length.
    std::uint32_t AddItem(const GalvorCardItem& item);
    // The item as PciCardInfo lists it.
    GalvorCardItem Item(std::uint32_t index) const;
    // The storage behind a memory or I/O item, as the board sees it;
    // nullptr for other items.
    std::uint8_t* RangeBytes(std::uint32_t itemIndex);

    // Boards: the bridge's register file as the bus reads it (all ones on a
    // card without a bridge), and a bus write to it (status bits stay the
    // bridge's own).
    std::uint32_t BridgeRegister(std::uint32_t offset) const;
    void SetBridgeRegister(std::uint32_t offset, std::uint32_t value);
    // Boards: BAR2's storage; nullptr and 0 on a card without one.
    std::uint8_t* BoardWindow() const;
    std::uint32_t BoardWindowBytes() const;

    // The board's local interrupt input (level). While it is active and
    // the bridge's register has 0x41 set, the card interrupts, again and
    // again until the input drops or the register masks it.
    void SetLocalInterrupt(bool active);
    bool LocalInterruptActive() const;
    // Times the input went from inactive to active.
    std::uint32_t LocalInterruptRaises() const;

    // One interrupt event now, whatever the bridge's register says: the
    // driver performs the command list, counts it and completes a wait.
    // Nothing happens while the interrupt is not enabled in the driver.
    void RaiseInterrupt();
    // Interrupts the driver counted since the card's last InterruptEnable,
    // as InterruptWait reports them.
    std::uint32_t InterruptCount() const;

    // The bus as a driver device beneath the machine reaches the card's
    // memory and I/O items, each under the card's lock: a read, a write
    // after which the board catches up with it (as after a transfer), a
    // fresh mapping of the item's storage (address nullptr for an item
    // without one), and bringing the board up to date (an asserted line
    // interrupts once more).
    std::uint32_t BusRead(std::uint32_t itemIndex, std::uint32_t offset, std::uint32_t bytes);
    void BusWrite(std::uint32_t itemIndex, std::uint32_t offset, std::uint32_t bytes, std::uint32_t value);
    UserView MapItem(std::uint32_t itemIndex) const;
    void Update();

    // Fits the card out as one of our boards, and as a demo board.
    void MakeBoard(const BoardOptions& options);
    void MakeDemo(std::uint32_t raisesPerSecond);

    // The bus side, for the machine that decodes and registers. The caller
    // holds the card's lock.
    struct Resource {
        GalvorCardItem item;  // as PciCardInfo lists it
        std::shared_ptr<MappedRange> range;  // memory and I/O items
        std::uint32_t transferAddress = 0;  // memory items
    };
    const std::vector<Resource>& ResourcesLocked() const { return resources_; }
    std::uint32_t BusReadLocked(const MappedRange& range, std::uint32_t offset, std::uint32_t bytes) const;
    void BusWriteLocked(const MappedRange& range, std::uint32_t offset, std::uint32_t bytes, std::uint32_t value);
    // Brings the board's state up to date with what was stored into its
    // mapped windows and with its timer, and interrupts while its line is
    // asserted.
    void UpdateLocked();

private:
    std::uint32_t AddRangeLocked(std::uint32_t bar, WindowKind kind, std::shared_ptr<MappedRange> range);
    std::uint32_t AddResourceLocked(const GalvorCardItem& item, std::shared_ptr<MappedRange> range);
    void SyncLocked(std::chrono::steady_clock::time_point now);
    bool AssertsInterruptLocked() const;
    void SetInputLocked(bool active);
    void FixInterruptStatusLocked();

    std::mutex& mutex_;
    BusAddresses& addresses_;
    CardInterrupts& interrupts_;
    GalvorPciSlot location_;
    std::array<std::uint8_t, GALVOR_PCI_CONFIG_BYTES> config_{};
    std::vector<Resource> resources_;
    std::shared_ptr<MappedRange> bridgeRegisters_;  // boards: BAR0 and BAR1 decode it
    std::shared_ptr<MappedRange> boardWindow_;      // boards: BAR2
    bool demo_ = false;
    std::chrono::steady_clock::duration raisePeriod_{};
    std::optional<std::chrono::steady_clock::time_point> nextRaise_;
    bool localInterrupt_ = false;
    std::uint32_t raises_ = 0;
};

}  // namespace galvor::sim
