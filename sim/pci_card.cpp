/*
 * Models one simulated PCI card as a byte array for configuration space plus a list of resource
 * items, some backed by shared storage. Public methods take the host's lock and hand over to the
 * Locked helpers, which expect it to be held already. A bus write changes storage with
 * compare-and-swap, because mapped views can store into the same memory without the lock, and then
 * brings the board up to date. That update consumes demo commands, runs the timer, repairs the
 * interrupt status bits and finally interrupts if the line is asserted. MakeBoard has to come
 * before MakeDemo, since a demo update uses the board window and the bridge registers.
 */
#include "pci_card.h"

#include "bridge.h"

namespace galvor::sim {
namespace {

constexpr std::uint32_t kDemoDoorbells = 0x0000FFFFu;  // kDemoAcknowledge and kDemoRaise, in dword 0

// Mask of the lowest bytes: 2 gives (1 << 16) - 1 = 0xFFFF. Four is handled apart because shifting
// a 32-bit value by 32 is undefined.
std::uint32_t ByteMask(std::uint32_t bytes) { return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1; }

}  // namespace

// Configuration bytes not written here stay zero. The lock, address and interrupt objects are held
// by reference, so they must outlive the card.
PciCard::PciCard(const CardHost& host, GalvorPciSlot location, std::uint16_t vendor, std::uint16_t device,
                 std::uint16_t subsystemVendor, std::uint16_t subsystem)
    : mutex_(host.lock), addresses_(host.addresses), interrupts_(host.interrupts), location_(location) {
    Write16(GALVOR_PCI_VENDOR_ID, vendor);
    Write16(GALVOR_PCI_DEVICE_ID, device);
    Write8(GALVOR_PCI_REVISION_ID, 1);
    Write16(GALVOR_PCI_SUBSYSTEM_VENDOR_ID, subsystemVendor);
    Write16(GALVOR_PCI_SUBSYSTEM_ID, subsystem);
}

std::uint8_t PciCard::Read8(std::uint32_t offset) const {
    return offset < GALVOR_PCI_CONFIG_BYTES ? config_[offset] : 0xFF;
}

std::uint16_t PciCard::Read16(std::uint32_t offset) const {
    // Little-endian: bytes 0x34, 0x12 give 0x1234. A read across the end of the space gets ones
    // only for the bytes beyond it.
    return static_cast<std::uint16_t>(Read8(offset) | Read8(offset + 1) << 8);
}

std::uint32_t PciCard::Read32(std::uint32_t offset) const {
    // The cast comes before the shift because a 16-bit value promotes to signed int, where a high
    // half of 0x8000 or more would reach the sign bit.
    return Read16(offset) | static_cast<std::uint32_t>(Read16(offset + 2)) << 16;
}

void PciCard::Write8(std::uint32_t offset, std::uint8_t value) {
    // Bytes past the end are dropped one by one, so a wider write across the end still stores its
    // leading bytes.
    if (offset < GALVOR_PCI_CONFIG_BYTES) config_[offset] = value;
}

void PciCard::Write16(std::uint32_t offset, std::uint16_t value) {
    Write8(offset, static_cast<std::uint8_t>(value));
    Write8(offset + 1, static_cast<std::uint8_t>(value >> 8));
}

void PciCard::Write32(std::uint32_t offset, std::uint32_t value) {
    Write16(offset, static_cast<std::uint16_t>(value));
    Write16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

void PciCard::SetBar(std::uint32_t index, std::uint32_t value) {
    Write32(index == GALVOR_PCI_ROM_SPACE ? GALVOR_PCI_ROM_ADDRESS : GALVOR_PCI_BASE_ADDRESS_0 + 4 * index, value);
}

std::uint32_t PciCard::Bar(std::uint32_t index) const {
    return Read32(index == GALVOR_PCI_ROM_SPACE ? GALVOR_PCI_ROM_ADDRESS : GALVOR_PCI_BASE_ADDRESS_0 + 4 * index);
}

void PciCard::SetRom(std::uint32_t value) { Write32(GALVOR_PCI_ROM_ADDRESS, value); }

std::uint32_t PciCard::AddMemoryRange(std::uint32_t bar, std::uint32_t length) {
    auto range = std::make_shared<MappedRange>(length);
    std::lock_guard lock(mutex_);
    return AddRangeLocked(bar, WindowKind::Memory, std::move(range));
}

std::uint32_t PciCard::AddIoRange(std::uint32_t bar, std::uint32_t length) {
    auto range = std::make_shared<MappedRange>(length);
    std::lock_guard lock(mutex_);
    return AddRangeLocked(bar, WindowKind::Io, std::move(range));
}

std::uint32_t PciCard::AddInterrupt() {
    // Configuration space is not guarded by the lock, so these writes can precede it.
    Write8(GALVOR_PCI_INTERRUPT_PIN, 1);
    Write8(GALVOR_PCI_INTERRUPT_LINE, kBoardInterruptLine);
    std::lock_guard lock(mutex_);
    GalvorCardItem item{};
    item.type = GALVOR_ITEM_INTERRUPT;
    item.notShareable = 1;
    item.base = kBoardInterruptLine;
    return AddResourceLocked(item, nullptr);
}

std::uint32_t PciCard::AddItem(const GalvorCardItem& item) {
    const bool ranged = item.type == GALVOR_ITEM_MEMORY || item.type == GALVOR_ITEM_IO;
    // Memory items need a range here: AddResourceLocked reads its length to pick a transfer
    // address.
    auto range = ranged ? std::make_shared<MappedRange>(item.length) : nullptr;
    std::lock_guard lock(mutex_);
    return AddResourceLocked(item, std::move(range));
}

GalvorCardItem PciCard::Item(std::uint32_t index) const {
    std::lock_guard lock(mutex_);
    return index < resources_.size() ? resources_[index].item : GalvorCardItem{};
}

std::uint8_t* PciCard::RangeBytes(std::uint32_t itemIndex) {
    std::lock_guard lock(mutex_);
    if (itemIndex >= resources_.size() || resources_[itemIndex].range == nullptr) return nullptr;
    // Stores through this pointer bypass the board logic; it notices them at the next update.
    return resources_[itemIndex].range->bytes();
}

std::uint32_t PciCard::BridgeRegister(std::uint32_t offset) const {
    // Subtracting from the size, not adding to the offset, keeps an offset near 0xFFFFFFFF from
    // wrapping past the test.
    if (bridgeRegisters_ == nullptr || offset > GALVOR_BRIDGE_REGISTER_BYTES - 4) return 0xFFFFFFFFu;
    std::lock_guard lock(mutex_);
    return BusReadLocked(*bridgeRegisters_, offset, 4);
}

void PciCard::SetBridgeRegister(std::uint32_t offset, std::uint32_t value) {
    if (bridgeRegisters_ == nullptr || offset > GALVOR_BRIDGE_REGISTER_BYTES - 4) return;
    std::lock_guard lock(mutex_);
    BusWriteLocked(*bridgeRegisters_, offset, 4, value);
    // The write may have enabled interrupts while the input was already active, so the line is
    // evaluated at once.
    UpdateLocked();
}

std::uint8_t* PciCard::BoardWindow() const { return boardWindow_ != nullptr ? boardWindow_->bytes() : nullptr; }

std::uint32_t PciCard::BoardWindowBytes() const { return boardWindow_ != nullptr ? boardWindow_->length() : 0; }

void PciCard::SetLocalInterrupt(bool active) {
    std::lock_guard lock(mutex_);
    SetInputLocked(active);
    // On a demo board this also handles commands still waiting in the window, which can change the
    // input just set.
    UpdateLocked();
}

bool PciCard::LocalInterruptActive() const {
    std::lock_guard lock(mutex_);
    return localInterrupt_;
}

std::uint32_t PciCard::LocalInterruptRaises() const {
    std::lock_guard lock(mutex_);
    return raises_;
}

void PciCard::RaiseInterrupt() {
    std::lock_guard lock(mutex_);
    // Goes straight to the driver's side, leaving the input level and the raise count as they
    // were.
    interrupts_.InterruptLocked(*this);
}

std::uint32_t PciCard::InterruptCount() const {
    std::lock_guard lock(mutex_);
    return interrupts_.InterruptCountLocked(*this);
}

std::uint32_t PciCard::BusRead(std::uint32_t itemIndex, std::uint32_t offset, std::uint32_t bytes) {
    std::lock_guard lock(mutex_);
    // A bad index throws std::out_of_range. The item must be one with storage, as its range is
    // dereferenced.
    return BusReadLocked(*resources_.at(itemIndex).range, offset, bytes);
}

void PciCard::BusWrite(std::uint32_t itemIndex, std::uint32_t offset, std::uint32_t bytes, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    BusWriteLocked(*resources_.at(itemIndex).range, offset, bytes, value);
    UpdateLocked();
}

UserView PciCard::MapItem(std::uint32_t itemIndex) const {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<MappedRange>& range = resources_.at(itemIndex).range;
    return range != nullptr ? range->MapUserView() : UserView{};
}

void PciCard::Update() {
    std::lock_guard lock(mutex_);
    UpdateLocked();
}

void PciCard::MakeBoard(const BoardOptions& options) {
    auto registers = std::make_shared<MappedRange>(GALVOR_BRIDGE_REGISTER_BYTES);
    auto window = std::make_shared<MappedRange>(options.boardWindowBytes);
    {
        std::lock_guard lock(mutex_);
        // BAR0 and BAR1 share this one range, so both reach the same registers. The bus helpers
        // recognise the bridge by comparing against this pointer.
        bridgeRegisters_ = registers;
        boardWindow_ = window;
        AddRangeLocked(0, options.bridgePortsOnly ? WindowKind::Io : WindowKind::Memory, registers);
        AddRangeLocked(1, WindowKind::Io, registers);
        AddRangeLocked(2, options.boardWindow, window);
    }
    // Called after the block above has released the lock, because AddInterrupt takes it itself and
    // std::mutex is not recursive.
    if (options.withInterrupt) AddInterrupt();
}

void PciCard::MakeDemo(std::uint32_t raisesPerSecond) {
    std::lock_guard lock(mutex_);
    demo_ = true;
    if (raisesPerSecond != 0) {
        // Converted to clock ticks before dividing: whole seconds divided by 1000 would be 0,
        // while this gives one millisecond. A zero period means no timer.
        raisePeriod_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) /
                       raisesPerSecond;
    }
}

std::uint32_t PciCard::AddRangeLocked(std::uint32_t bar, WindowKind kind, std::shared_ptr<MappedRange> range) {
    const bool io = kind == WindowKind::Io;
    const std::uint32_t base = io ? addresses_.Port(range->length()) : addresses_.Memory(range->length());
    // Only the BAR carries the I/O flag; the item keeps the plain base. A port base of 0xE000 is
    // stored in the BAR as 0xE001.
    SetBar(bar, io ? base | GALVOR_PCI_BASE_ADDRESS_SPACE_IO : base);
    GalvorCardItem item{};
    item.type = io ? GALVOR_ITEM_IO : GALVOR_ITEM_MEMORY;
    item.base = base;
    item.length = range->length();
    return AddResourceLocked(item, std::move(range));
}

std::uint32_t PciCard::AddResourceLocked(const GalvorCardItem& item, std::shared_ptr<MappedRange> range) {
    // Has to be computed before the range is moved into the resource below, since it needs the
    // length.
    const std::uint32_t transferAddress =
        item.type == GALVOR_ITEM_MEMORY ? addresses_.Transfer(range->length()) : 0;
    resources_.push_back(Resource{item, std::move(range), transferAddress});
    return static_cast<std::uint32_t>(resources_.size() - 1);
}

std::uint32_t PciCard::BusReadLocked(const MappedRange& range, std::uint32_t offset, std::uint32_t bytes) const {
    // Assembled from the aligned dwords the access touches.
    std::uint32_t value = 0;
    // Going byte by byte lets an access straddle dwords. Two bytes at offset 3 take the top byte
    // of dword 0 as bits 0-7, then the lowest byte of dword 4 as bits 8-15.
    for (std::uint32_t i = 0; i < bytes; ++i) {
        const std::uint32_t at = offset + i;
        const std::uint32_t dwordOffset = at & ~3u;
        std::uint32_t dword = range.Load32(dwordOffset);
        if (&range == bridgeRegisters_.get() && dwordOffset == GALVOR_BRIDGE_INTERRUPT_CONTROL) {
            // Status is derived from the current input, so a read is right even if a mapped store
            // has just overwritten the stored bits.
            dword = WithInterruptStatus(dword, localInterrupt_);
        }
        value |= (dword >> (8 * (at & 3)) & 0xFF) << (8 * i);
    }
    return value;
}

void PciCard::BusWriteLocked(const MappedRange& range, std::uint32_t offset, std::uint32_t bytes,
                             std::uint32_t value) {
    // One compare-and-swap per aligned dword the access touches.
    std::uint32_t done = 0;
    while (done < bytes) {
        const std::uint32_t at = offset + done;
        const std::uint32_t dwordOffset = at & ~3u;
        const std::uint32_t shift = 8 * (at & 3);
        // Limits each round to the rest of the current dword. Writing 0xBBAA as two bytes at
        // offset 3 puts 0xAA in the top byte of dword 0, then 0xBB in the lowest byte of dword 4.
        const std::uint32_t count = std::min(bytes - done, 4 - (at & 3));
        const std::uint32_t mask = ByteMask(count) << shift;
        const std::uint32_t part = (value >> (8 * done)) << shift & mask;
        const bool interruptRegister =
            &range == bridgeRegisters_.get() && dwordOffset == GALVOR_BRIDGE_INTERRUPT_CONTROL;
        std::uint32_t old = range.Load32(dwordOffset);
        std::uint32_t desired;
        do {
            desired = (old & ~mask) | part;
            // Whatever the writer put in the status bits is replaced. Recomputed on each retry,
            // because old may have changed.
            if (interruptRegister) desired = WithInterruptStatus(desired, localInterrupt_);
        } while (!range.CompareExchange32(dwordOffset, old, desired));
        done += count;
    }
}

void PciCard::SyncLocked(std::chrono::steady_clock::time_point now) {
    if (demo_) {
        std::uint32_t word = boardWindow_->Load32(0);
        // Takes and clears the commands in one atomic step, so one stored meanwhile is kept for a
        // retry or the next update. The word still holds the commands afterwards for the tests
        // below; the upper two bytes are preserved.
        while ((word & kDemoDoorbells) != 0 && !boardWindow_->CompareExchange32(0, word, word & ~kDemoDoorbells)) {
        }
        // Acknowledge goes first so that setting both bytes on an active input makes it fall and
        // rise again, which counts as a new raise.
        if ((word >> (8 * kDemoAcknowledge) & 0xFF) != 0) SetInputLocked(false);
        if ((word >> (8 * kDemoRaise) & 0xFF) != 0) SetInputLocked(true);
        if (raisePeriod_ != std::chrono::steady_clock::duration::zero()) {
            // The first update only arms the timer; the first raise is due one period later.
            if (!nextRaise_) nextRaise_ = now + raisePeriod_;
            const std::uint32_t enable = GALVOR_BRIDGE_LOCAL1_ENABLE | GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE;
            const bool enabled = (bridgeRegisters_->Load32(GALVOR_BRIDGE_INTERRUPT_CONTROL) & enable) == enable;
            // While masked or still active, the due time is left alone, so the raise happens at
            // the first update after both conditions clear.
            if (now >= *nextRaise_ && enabled && !localInterrupt_) {
                SetInputLocked(true);
                // A timer that fell behind starts afresh instead of catching up.
                *nextRaise_ += raisePeriod_;
                // With a 10 ms period and a raise due at 100, an update at 103 sets the next to
                // 110, but one at 125 finds 110 already past and sets 135.
                if (*nextRaise_ <= now) *nextRaise_ = now + raisePeriod_;
            }
        }
    }
    // Needed on ordinary boards too, where a store through a mapped view can overwrite the status
    // bits.
    FixInterruptStatusLocked();
}

void PciCard::UpdateLocked() {
    SyncLocked(std::chrono::steady_clock::now());
    // Level-triggered: each update with the line asserted delivers another interrupt.
    if (AssertsInterruptLocked()) interrupts_.InterruptLocked(*this);
}

bool PciCard::AssertsInterruptLocked() const {
    if (bridgeRegisters_ == nullptr) return false;
    return AssertsInterrupt(bridgeRegisters_->Load32(GALVOR_BRIDGE_INTERRUPT_CONTROL), localInterrupt_);
}

void PciCard::SetInputLocked(bool active) {
    // Counts only the change from inactive to active; setting an active input again adds nothing.
    if (active && !localInterrupt_) ++raises_;
    localInterrupt_ = active;
    FixInterruptStatusLocked();
}

void PciCard::FixInterruptStatusLocked() {
    if (bridgeRegisters_ == nullptr) return;
    // Only the status bits change, and only if nobody stored in between.
    std::uint32_t value = bridgeRegisters_->Load32(GALVOR_BRIDGE_INTERRUPT_CONTROL);
    // Stores nothing when the bits are already right. The retry depends on a failed exchange
    // refreshing value with what is now stored.
    while (value != WithInterruptStatus(value, localInterrupt_) &&
           !bridgeRegisters_->CompareExchange32(GALVOR_BRIDGE_INTERRUPT_CONTROL, value,
                                                WithInterruptStatus(value, localInterrupt_))) {
    }
}

}  // namespace galvor::sim
