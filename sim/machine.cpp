#include "machine.h"

#include <algorithm>
#include <tuple>

namespace galvor::sim {
namespace {

template <typename Record>
Record& RecordAt(void* record) {
    return *static_cast<Record*>(record);
}

void* AddressIn(GalvorAddress address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

bool BusOrder(const PciCard* a, const PciCard* b) {
    const PciSlot& x = a->location();
    const PciSlot& y = b->location();
    return std::tie(x.bus, x.slot, x.function) < std::tie(y.bus, y.slot, y.function);
}

}  // namespace

std::uint32_t RecordSize(std::uint32_t code) {
    switch (code) {
        case GALVOR_REQUEST_VERSION: return sizeof(VersionRecord);
        case GALVOR_REQUEST_PCI_SCAN: return sizeof(PciScanRecord);
        case GALVOR_REQUEST_PCI_CARD_INFO: return sizeof(PciCardInfoRecord);
        case GALVOR_REQUEST_CARD_REGISTER:
        case GALVOR_REQUEST_CARD_UNREGISTER: return sizeof(CardRegistrationRecord);
        case GALVOR_REQUEST_PCI_CONFIG: return sizeof(PciConfigRecord);
        case GALVOR_REQUEST_TRANSFER: return sizeof(TransferRecord);
        case GALVOR_REQUEST_INTERRUPT_ENABLE:
        case GALVOR_REQUEST_INTERRUPT_WAIT:
        case GALVOR_REQUEST_INTERRUPT_DISABLE: return sizeof(InterruptRecord);
        default: return 0;
    }
}

Machine::Machine() = default;

Machine::~Machine() { Uninstall(); }

GalvorDevice Machine::Device() { return GalvorDevice{this, OpenThunk, ControlThunk, CloseThunk}; }

void Machine::Install() {
    const GalvorDevice device = Device();
    GalvorInstallDevice(&device);
    installed_ = true;
}

void Machine::Uninstall() {
    if (!installed_) return;
    GalvorInstallDevice(nullptr);
    installed_ = false;
}

void Machine::SetDriverPresent(bool present) {
    std::lock_guard lock(mutex_);
    driverPresent_ = present;
}

void Machine::SetDriverVersion(std::uint32_t version) {
    std::lock_guard lock(mutex_);
    driverVersion_ = version;
}

PciCard& Machine::AddCard(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                          std::uint16_t subsystem, std::optional<PciSlot> location) {
    std::lock_guard lock(mutex_);
    const PciSlot slot = location.value_or(PciSlot{1, nextSlot_++, 0});
    return cards_.emplace_back(slot, vendor, device, subsystemVendor, subsystem);
}

PciCard& Machine::AddBoard(std::optional<PciSlot> location) {
    return AddCard(kBridgeVendor, kBridgeDevice, kBoardSubsystemVendor, kBoardSubsystem, location);
}

void Machine::SetServing(std::uint32_t code, Serving serving) {
    std::lock_guard lock(mutex_);
    serving_[code] = serving;
}

void Machine::SetReportedCardCount(std::optional<std::uint32_t> count) {
    std::lock_guard lock(mutex_);
    reportedCardCount_ = count;
}

std::vector<LoggedRequest> Machine::Requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<LoggedRequest> Machine::Requests(std::uint32_t code) const {
    std::lock_guard lock(mutex_);
    std::vector<LoggedRequest> matching;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(matching),
                 [code](const LoggedRequest& request) { return request.code == code; });
    return matching;
}

void Machine::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

int Machine::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(openHandles_.size());
}

std::int32_t Machine::OpenThunk(void* context) { return static_cast<Machine*>(context)->Open(); }

std::int32_t Machine::ControlThunk(void* context, std::int32_t handle, std::uint32_t code, void* record,
                                   std::uint32_t size) {
    return static_cast<Machine*>(context)->Control(handle, code, record, size) ? 1 : 0;
}

void Machine::CloseThunk(void* context, std::int32_t handle) { static_cast<Machine*>(context)->Close(handle); }

std::int32_t Machine::Open() {
    std::lock_guard lock(mutex_);
    if (!driverPresent_) return -1;
    openHandles_.push_back(nextHandle_);
    return nextHandle_++;
}

void Machine::Close(std::int32_t handle) {
    std::lock_guard lock(mutex_);
    std::erase(openHandles_, handle);
}

bool Machine::Control(std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size) {
    Serving serving;
    {
        std::lock_guard lock(mutex_);
        const auto* bytes = static_cast<const std::uint8_t*>(record);
        log_.push_back({handle, code, size, std::vector<std::uint8_t>(bytes, bytes + size)});
        // A request on a closed handle, of an unknown code or with a record
        // of the wrong size fails like a failed system call.
        if (std::find(openHandles_.begin(), openHandles_.end(), handle) == openHandles_.end()) return false;
        if (size != RecordSize(code)) return false;
        const auto it = serving_.find(code);
        serving = it == serving_.end() ? Serving::Normal : it->second;
    }
    if (serving == Serving::NotServed) return true;
    switch (code) {
        case GALVOR_REQUEST_VERSION: ServeVersion(RecordAt<VersionRecord>(record)); break;
        case GALVOR_REQUEST_PCI_SCAN: ServePciScan(RecordAt<PciScanRecord>(record)); break;
        case GALVOR_REQUEST_PCI_CONFIG: ServePciConfig(RecordAt<PciConfigRecord>(record)); break;
        default: return false;
    }
    return serving != Serving::FalseSuccess;
}

std::vector<const PciCard*> Machine::ScanLocked(std::uint32_t vendor, std::uint32_t device) const {
    std::vector<const PciCard*> found;
    for (const PciCard& card : cards_) {
        if (card.vendor() == vendor && card.device() == device) found.push_back(&card);
    }
    std::sort(found.begin(), found.end(), BusOrder);
    return found;
}

PciCard* Machine::FindLocked(const PciSlot& slot) {
    for (PciCard& card : cards_) {
        const PciSlot& at = card.location();
        if (at.bus == slot.bus && at.slot == slot.slot && at.function == slot.function) return &card;
    }
    return nullptr;
}

void Machine::ServeVersion(VersionRecord& record) {
    std::lock_guard lock(mutex_);
    record.version = driverVersion_;
}

void Machine::ServePciScan(PciScanRecord& record) {
    std::lock_guard lock(mutex_);
    const std::vector<const PciCard*> found = ScanLocked(record.searchId.vendor, record.searchId.device);
    const std::size_t listed = std::min<std::size_t>(found.size(), GALVOR_MAX_SCAN_CARDS);
    for (std::size_t i = 0; i < listed; ++i) record.cardSlots[i] = found[i]->location();
    record.cardCount = reportedCardCount_.value_or(static_cast<std::uint32_t>(listed));
}

void Machine::ServePciConfig(PciConfigRecord& record) {
    std::lock_guard lock(mutex_);
    PciCard* card = FindLocked(record.slot);
    auto* buffer = static_cast<std::uint8_t*>(AddressIn(record.buffer));
    for (std::uint32_t i = 0; i < record.byteCount; ++i) {
        const std::uint32_t offset = record.offset + i;
        if (record.readFlag != 0) {
            buffer[i] = card != nullptr ? card->Read8(offset) : 0xFF;
        } else if (card != nullptr) {
            card->Write8(offset, buffer[i]);
        }
    }
}

}  // namespace galvor::sim
