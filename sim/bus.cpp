// The cards on the bus: scans, configuration space, registration and the
// decoding of transfers to the ranges of registered cards.

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "bus.h"
#include "machine.h"

namespace galvor::sim {
namespace {

// Orders cards by bus, then slot, then function: bus 1 slot 2 function 0 comes before bus 1 slot 3
// function 0. Vendor and device ids play no part, so cards at one location compare equal and may
// come out of the sort either way round.
bool BusOrder(const PciCard* a, const PciCard* b) {
    const GalvorPciSlot& x = a->location();
    const GalvorPciSlot& y = b->location();
    return std::tie(x.bus, x.slot, x.function) < std::tie(y.bus, y.slot, y.function);
}

bool HoldsResources(const GalvorCardResources& resources) {
    return std::any_of(resources.items, resources.items + GalvorValidItems(&resources),
                       [](const GalvorCardItem& item) { return GalvorItemHoldsResource(&item) != 0; });
}

// The card's items as PciCardInfo lists them, as many as the record holds.
GalvorCardResources ListedResources(const PciCard& card) {
    GalvorCardResources listed{};
    const auto& resources = card.ResourcesLocked();
    listed.itemCount = static_cast<std::uint32_t>(std::min<std::size_t>(resources.size(), GALVOR_MAX_CARD_ITEMS));
    for (std::uint32_t i = 0; i < listed.itemCount; ++i) listed.items[i] = resources[i].item;
    return listed;
}

}  // namespace

// The returned reference is also what registrations point at, so a card must stay where it was
// built for as long as the machine uses it.
PciCard& Machine::AddCard(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                          std::uint16_t subsystem, std::optional<GalvorPciSlot> location) {
    std::unique_lock lock(mutex_);
    // The fallback is built even when a location is given, so each card uses up a slot number: if
    // the next is 3 and a card is added at a place of its own, the following automatic card gets
    // slot 4.
    const GalvorPciSlot slot = location.value_or(GalvorPciSlot{1, nextSlot_++, 0});
    PciCard& card =
        cards_.emplace_back(CardHost{mutex_, addresses_, *this}, slot, vendor, device, subsystemVendor, subsystem);
    // The device beneath is told without the machine's lock held, so it may take that lock itself.
    lock.unlock();
    if (beneath_ != nullptr) beneath_->CardAdded(card);
    return card;
}

PciCard& Machine::AddBoard(const BoardOptions& options) {
    PciCard& card = AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID, options.location);
    card.MakeBoard(options);
    return card;
}

PciCard& Machine::AddDemoBoard(const DemoBoardOptions& options) {
    // Checked before the board is added, so a refused window leaves no card on the bus.
    if (options.board.boardWindowBytes < 4) throw std::invalid_argument("a demo board's window holds at least 4 bytes");
    PciCard& card = AddBoard(options.board);
    card.MakeDemo(options.raisesPerSecond);
    return card;
}

// Both ids must be equal; zero is no wildcard. The caller holds the machine's lock, and the
// pointers refer to the machine's own cards.
std::vector<const PciCard*> Machine::ScanLocked(std::uint32_t vendor, std::uint32_t device) const {
    std::vector<const PciCard*> found;
    for (const PciCard& card : cards_) {
        if (card.vendor() == vendor && card.device() == device) found.push_back(&card);
    }
    std::sort(found.begin(), found.end(), BusOrder);
    return found;
}

PciCard* Machine::FindLocked(const GalvorPciSlot& slot) {
    for (PciCard& card : cards_) {
        const GalvorPciSlot& at = card.location();
        if (at.bus == slot.bus && at.slot == slot.slot && at.function == slot.function) return &card;
    }
    return nullptr;
}

// A scan that finds nothing reports zero cards and leaves the slots as they were. A configured
// card count replaces only the number; the slots still hold what was really found.
void Machine::ServePciScan(GalvorPciScanRecord& record) {
    const std::vector<const PciCard*> found = ScanLocked(record.searchId.vendor, record.searchId.device);
    const std::size_t listed = std::min<std::size_t>(found.size(), GALVOR_MAX_SCAN_CARDS);
    for (std::size_t i = 0; i < listed; ++i) record.cardSlots[i] = found[i]->location();
    record.cardCount = reportedCardCount_.value_or(static_cast<std::uint32_t>(listed));
}

bool Machine::ServePciConfig(GalvorPciConfigRecord& record) {
    if (record.buffer == 0 || !GalvorConfigCountServed(&record)) return false;
    PciCard* card = FindLocked(record.slot);
    auto* buffer = static_cast<std::uint8_t*>(GalvorStorageAt(record.buffer));
    for (std::uint32_t i = 0; i < record.byteCount; ++i) {
        const std::uint32_t offset = record.offset + i;
        if (record.readFlag != 0) {
            buffer[i] = card != nullptr ? card->Read8(offset) : 0xFF;
        } else if (card != nullptr) {
            card->Write8(offset, buffer[i]);
        }
    }
    return true;
}

void Machine::ServePciCardInfo(GalvorPciCardInfoRecord& record) {
    const PciCard* card = FindLocked(record.slot);
    std::uint32_t count = 0;
    if (card != nullptr) {
        record.slot = card->location();
        record.resources = ListedResources(*card);
        count = static_cast<std::uint32_t>(card->ResourcesLocked().size());
    }
    record.resources.itemCount = reportedItemCount_.value_or(count);
}

void Machine::ServeCardRegister(GalvorCardRegistrationRecord& record) {
    GalvorCardResources& resources = record.resources;
    record.cardHandle = 0;
    if (refuseRegistrations_) return;
    // The driver locks resources: items that name a card's resources take
    // that card, once; items that name none lock nothing.
    PciCard* card = MatchCardLocked(resources);
    if (card == nullptr && HoldsResources(resources)) return;

    Registration registration{NextDriverHandleLocked(), card, {}, {}, {}};
    const std::uint32_t count = GalvorValidItems(&resources);
    for (std::uint32_t i = 0; card != nullptr && i < count; ++i) {
        if (resources.items[i].type != GALVOR_ITEM_MEMORY) continue;
        UserView view = card->ResourcesLocked()[i].range->MapUserView();
        if (view.address() == nullptr) return;
        registration.views.push_back(std::move(view));
    }
    auto view = registration.views.begin();
    for (std::uint32_t i = 0; i < count; ++i) {
        GalvorCardItem& item = resources.items[i];
        if (item.type == GALVOR_ITEM_MEMORY) {
            item.word2.transferAddress = card->ResourcesLocked()[i].transferAddress;
            item.userAddress = reinterpret_cast<std::uintptr_t>((view++)->address());
        } else if (item.type == GALVOR_ITEM_INTERRUPT) {
            item.word2.interruptHandle = NextDriverHandleLocked();
            registration.interruptHandles.push_back(item.word2.interruptHandle);
        }
    }
    record.cardHandle = registration.cardHandle;
    registration.resources = resources;
    registrations_.push_back(std::move(registration));
}

bool Machine::ServeCardUnregister(const GalvorCardRegistrationRecord& record) {
    const auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& registration) {
        // Zero marks a refused registration, so it never names one, and unregistering it fails.
        return record.cardHandle != 0 && registration.cardHandle == record.cardHandle;
    });
    if (it == registrations_.end()) return false;
    // Must come before the erase, which ends the entry that names the card. The card's interrupt
    // is thereby off before another registration can take the card.
    if (it->card != nullptr) DisableLocked(interrupts_[it->card]);
    registrations_.erase(it);  // unmaps the user views
    return true;
}

// The card reacts once, after the whole transfer, and not after each unit. A read leaves the
// pointer null and so triggers no update.
bool Machine::ServeTransfer(const GalvorTransferRecord& record) {
    PciCard* written = nullptr;
    if (!PerformLocked(record, &written)) return false;
    if (written != nullptr) written->UpdateLocked();
    return true;
}

PciCard* Machine::MatchCardLocked(const GalvorCardResources& resources) {
    for (PciCard& card : cards_) {
        const bool registered = std::any_of(registrations_.begin(), registrations_.end(),
                                            [&card](const Registration& r) { return r.card == &card; });
        const GalvorCardResources listed = ListedResources(card);
        if (!registered && GalvorSameResources(&listed, &resources)) return &card;
    }
    return nullptr;
}

std::optional<Machine::Decoded> Machine::DecodeLocked(bool port, std::uint32_t address, std::uint32_t bytes) {
    const std::uint32_t type = port ? GALVOR_ITEM_IO : GALVOR_ITEM_MEMORY;
    for (Registration& registration : registrations_) {
        if (registration.card == nullptr) continue;
        const std::uint32_t count = GalvorValidItems(&registration.resources);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (registration.resources.items[i].type != type) continue;
            const PciCard::Resource& resource = registration.card->ResourcesLocked()[i];
            const std::uint32_t start = port ? resource.item.base : resource.transferAddress;
            const std::uint64_t end = std::uint64_t{start} + resource.range->length();
            if (address >= start && std::uint64_t{address} + bytes <= end) {
                return Decoded{registration.card, resource.range.get(), address - start};
            }
        }
    }
    return std::nullopt;
}

bool Machine::PerformLocked(const GalvorTransferRecord& command, PciCard** written) {
    const GalvorTransferShape shape = GalvorTransferShapeOf(command.command);
    if (shape.width == 0) return false;
    if (shape.immediate) {
        const std::optional<Decoded> target = DecodeLocked(shape.port, command.address, shape.width);
        if (!target) return false;
        target->card->BusWriteLocked(*target->range, target->offset, shape.width,
                                     static_cast<std::uint32_t>(command.data));
        *written = target->card;
        return true;
    }
    // A buffer command moves byteCount bytes in units of its width; without
    // auto-increment every unit goes to the same address.
    if (command.byteCount == 0 || command.byteCount % shape.width != 0 || command.data == 0) return false;
    const bool increment = command.autoIncrement != 0;
    const std::optional<Decoded> target =
        DecodeLocked(shape.port, command.address, increment ? command.byteCount : shape.width);
    if (!target) return false;
    auto* buffer = static_cast<std::uint8_t*>(GalvorStorageAt(command.data));
    for (std::uint32_t done = 0; done < command.byteCount; done += shape.width) {
        const std::uint32_t offset = target->offset + (increment ? done : 0);
        if (shape.read) {
            const std::uint32_t value = target->card->BusReadLocked(*target->range, offset, shape.width);
            std::memcpy(buffer + done, &value, shape.width);  // little-endian
        } else {
            std::uint32_t value = 0;
            std::memcpy(&value, buffer + done, shape.width);
            target->card->BusWriteLocked(*target->range, offset, shape.width, value);
        }
    }
    if (!shape.read) *written = target->card;
    return true;
}

// Rounds the length up to a power of two of at least 256 and the base up to a multiple of it. From
// 0x1000, a length of 128 takes 0x1000 and moves next to 0x1100; a length of 0x300 then counts as
// 0x400 and gets 0x1400, leaving next at 0x1800. The mask works only because the size is a power
// of two.
std::uint32_t BusAddresses::Allocate(std::uint32_t& next, std::uint32_t length) {
    const std::uint32_t size = std::max<std::uint32_t>(std::bit_ceil(std::max<std::uint32_t>(length, 1)), 256);
    const std::uint32_t base = (next + size - 1) & ~(size - 1);
    next = base + size;
    return base;
}

}  // namespace galvor::sim
