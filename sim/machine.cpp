#include "machine.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <stdexcept>
#include <tuple>

#include "bridge.h"
#include "wait_word.h"

namespace galvor::sim {
namespace {

// How often the device thread looks at mapped windows. It sleeps in
// between, without the machine's lock, so that it neither takes a processor
// from the threads it serves nor often holds the lock when the system
// preempts it.
constexpr std::chrono::microseconds kScanPeriod{200};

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

// The driver's side of the wire keeps its own reading of a record: the
// simulator shares no code with the library it serves.
std::uint32_t ValidItems(const CardResources& resources) {
    return std::min<std::uint32_t>(resources.itemCount, GALVOR_MAX_CARD_ITEMS);
}

// The card lists `listed`; the library sent `sent` in the same place. The
// library may register a card without its interrupt; nothing else may
// differ.
bool SameItem(const CardItem& listed, const CardItem& sent) {
    if (sent.type == ItemNone) return listed.type == ItemNone || listed.type == ItemInterrupt;
    return sent.type == listed.type && sent.base == listed.base && sent.length == listed.length;
}

bool HoldsResources(const CardResources& resources) {
    const std::uint32_t count = ValidItems(resources);
    return std::any_of(resources.items, resources.items + count, [](const CardItem& item) {
        return item.type == ItemMemory || item.type == ItemIo || item.type == ItemInterrupt;
    });
}

struct CommandShape {
    bool port;
    bool read;
    bool immediate;
    std::uint32_t width;
};

std::optional<CommandShape> ShapeOf(std::uint32_t command) {
    switch (command) {
        case PortWriteImm32: return CommandShape{true, false, true, 4};
        case PortReadBuf8: return CommandShape{true, true, false, 1};
        case PortReadBuf16: return CommandShape{true, true, false, 2};
        case PortReadBuf32: return CommandShape{true, true, false, 4};
        case PortWriteBuf8: return CommandShape{true, false, false, 1};
        case PortWriteBuf16: return CommandShape{true, false, false, 2};
        case PortWriteBuf32: return CommandShape{true, false, false, 4};
        case MemWriteImm32: return CommandShape{false, false, true, 4};
        default: return std::nullopt;
    }
}

// Counts a call as inside the machine for as long as it runs.
class InFlight {
public:
    explicit InFlight(std::atomic<int>& calls) : calls_(calls) { ++calls_; }
    ~InFlight() { --calls_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<int>& calls_;
};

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

Machine::~Machine() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (auto& entry : interrupts_) DisableLocked(entry.second);
    }
    UpdateDeviceThread();
    while (callsInFlight_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Uninstall();
}

GalvorDevice Machine::Device() { return GalvorDevice{this, OpenThunk, ControlThunk, CloseThunk}; }

void Machine::Install(InstallFunction install) {
    const GalvorDevice device = Device();
    install(&device);
    install_ = install;
}

void Machine::Uninstall() {
    if (install_ == nullptr) return;
    install_(nullptr);
    install_ = nullptr;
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
    return cards_.emplace_back(*this, slot, vendor, device, subsystemVendor, subsystem);
}

PciCard& Machine::AddBoard(const BoardOptions& options) {
    PciCard& card = AddCard(kBridgeVendor, kBridgeDevice, kBoardSubsystemVendor, kBoardSubsystem, options.location);
    card.MakeBoard(options);
    return card;
}

PciCard& Machine::AddDemoBoard(const DemoBoardOptions& options) {
    if (options.board.boardWindowBytes < 4) throw std::invalid_argument("a demo board's window holds at least 4 bytes");
    PciCard& card = AddBoard(options.board);
    card.MakeDemo(options.raisesPerSecond);
    return card;
}

void Machine::SetServing(std::uint32_t code, Serving serving) {
    std::lock_guard lock(mutex_);
    serving_[code] = serving;
}

void Machine::FailRequest(std::uint32_t nth, Serving serving) {
    std::lock_guard lock(mutex_);
    failingRequest_ = requestCount_ + nth;
    failingServing_ = serving;
}

std::uint64_t Machine::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requestCount_;
}

void Machine::SetReportedCardCount(std::optional<std::uint32_t> count) {
    std::lock_guard lock(mutex_);
    reportedCardCount_ = count;
}

void Machine::SetReportedItemCount(std::optional<std::uint32_t> count) {
    std::lock_guard lock(mutex_);
    reportedItemCount_ = count;
}

void Machine::RefuseRegistrations(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseRegistrations_ = refuse;
}

void Machine::SetEnableOk(bool ok) {
    std::lock_guard lock(mutex_);
    enableOk_ = ok;
}

void Machine::SetRequestHook(RequestHook hook) {
    auto shared = hook ? std::make_shared<const RequestHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(mutex_);
    hook_ = std::move(shared);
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

void Machine::SetLogging(bool enabled) {
    std::lock_guard lock(mutex_);
    logging_ = enabled;
}

int Machine::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(openHandles_.size());
}

int Machine::Registrations() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(registrations_.size());
}

int Machine::PendingWaits() const {
    std::lock_guard lock(mutex_);
    std::size_t waits = 0;
    for (const auto& entry : interrupts_) waits += entry.second.waits.size();
    return static_cast<int>(waits);
}

int Machine::EnabledInterrupts() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(interrupts_.begin(), interrupts_.end(),
                                          [](const auto& entry) { return entry.second.enabled; }));
}

bool Machine::DeviceThreadRunning() const {
    std::lock_guard life(deviceThreadMutex_);
    return deviceThread_.joinable();
}

std::int32_t Machine::OpenThunk(void* context) {
    auto* machine = static_cast<Machine*>(context);
    InFlight inFlight(machine->callsInFlight_);
    return machine->Open();
}

std::int32_t Machine::ControlThunk(void* context, std::int32_t handle, std::uint32_t code, void* record,
                                   std::uint32_t size) {
    auto* machine = static_cast<Machine*>(context);
    InFlight inFlight(machine->callsInFlight_);
    return machine->Control(handle, code, record, size) ? 1 : 0;
}

void Machine::CloseThunk(void* context, std::int32_t handle) {
    auto* machine = static_cast<Machine*>(context);
    InFlight inFlight(machine->callsInFlight_);
    machine->Close(handle);
}

std::int32_t Machine::Open() {
    std::lock_guard lock(mutex_);
    if (!driverPresent_ || closing_) return -1;
    openHandles_.push_back(nextHandle_);
    return nextHandle_++;
}

void Machine::Close(std::int32_t handle) {
    std::lock_guard lock(mutex_);
    std::erase(openHandles_, handle);
}

bool Machine::Control(std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size) {
    std::unique_lock lock(mutex_);
    const bool failing = ++requestCount_ == failingRequest_;
    if (const std::shared_ptr<const RequestHook> hook = hook_) {
        lock.unlock();
        const Serving hooked = (*hook)(code, record);
        lock.lock();
        if (hooked != Serving::Normal) return ServeLocked(lock, handle, code, record, size, hooked);
    }
    const auto it = serving_.find(code);
    const Serving serving = failing ? failingServing_ : it == serving_.end() ? Serving::Normal : it->second;
    return ServeLocked(lock, handle, code, record, size, serving);
}

bool Machine::ServeLocked(std::unique_lock<std::mutex>& lock, std::int32_t handle, std::uint32_t code, void* record,
                          std::uint32_t size, Serving serving) {
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    if (logging_ && record != nullptr) log_.push_back({handle, code, size, std::vector<std::uint8_t>(bytes, bytes + size)});
    // A request on a closed handle, of an unknown code or with a record of
    // the wrong size fails like a failed system call.
    if (std::find(openHandles_.begin(), openHandles_.end(), handle) == openHandles_.end()) return false;
    if (record == nullptr || size != RecordSize(code)) return false;
    if (closing_) {
        // A wait that comes while the machine goes away ends as if disabled.
        if (code != GALVOR_REQUEST_INTERRUPT_WAIT) return false;
        RecordAt<InterruptRecord>(record).stopped = 1;
        return true;
    }
    if (serving == Serving::NotServed) return true;
    bool served = true;
    switch (code) {
        case GALVOR_REQUEST_VERSION: ServeVersion(RecordAt<VersionRecord>(record)); break;
        case GALVOR_REQUEST_PCI_SCAN: ServePciScan(RecordAt<PciScanRecord>(record)); break;
        case GALVOR_REQUEST_PCI_CONFIG: ServePciConfig(RecordAt<PciConfigRecord>(record)); break;
        case GALVOR_REQUEST_PCI_CARD_INFO: ServePciCardInfo(RecordAt<PciCardInfoRecord>(record)); break;
        case GALVOR_REQUEST_CARD_REGISTER:
            ServeCardRegister(RecordAt<CardRegistrationRecord>(record));
            lock.unlock();
            UpdateDeviceThread();
            break;
        case GALVOR_REQUEST_CARD_UNREGISTER:
            served = ServeCardUnregister(RecordAt<CardRegistrationRecord>(record));
            lock.unlock();
            UpdateDeviceThread();
            break;
        case GALVOR_REQUEST_TRANSFER: served = ServeTransfer(RecordAt<TransferRecord>(record)); break;
        case GALVOR_REQUEST_INTERRUPT_ENABLE: served = ServeInterruptEnable(RecordAt<InterruptRecord>(record)); break;
        case GALVOR_REQUEST_INTERRUPT_WAIT: return ServeInterruptWait(lock, RecordAt<InterruptRecord>(record), serving);
        case GALVOR_REQUEST_INTERRUPT_DISABLE: served = ServeInterruptDisable(RecordAt<InterruptRecord>(record)); break;
        default: return false;
    }
    if (served && serving == Serving::Nonsense) WriteNonsense(code, record);
    return served && serving != Serving::FalseSuccess;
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

// The Serve functions run with the machine's lock held.

void Machine::ServeVersion(VersionRecord& record) { record.version = driverVersion_; }

void Machine::ServePciScan(PciScanRecord& record) {
    const std::vector<const PciCard*> found = ScanLocked(record.searchId.vendor, record.searchId.device);
    const std::size_t listed = std::min<std::size_t>(found.size(), GALVOR_MAX_SCAN_CARDS);
    for (std::size_t i = 0; i < listed; ++i) record.cardSlots[i] = found[i]->location();
    record.cardCount = reportedCardCount_.value_or(static_cast<std::uint32_t>(listed));
}

void Machine::ServePciConfig(PciConfigRecord& record) {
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

void Machine::ServePciCardInfo(PciCardInfoRecord& record) {
    const PciCard* card = FindLocked(record.slot);
    std::uint32_t count = 0;
    if (card != nullptr) {
        record.slot = card->location();
        count = static_cast<std::uint32_t>(card->resources_.size());
        const std::uint32_t listed = std::min<std::uint32_t>(count, GALVOR_MAX_CARD_ITEMS);
        for (std::uint32_t i = 0; i < listed; ++i) record.resources.items[i] = card->resources_[i].item;
    }
    record.resources.itemCount = reportedItemCount_.value_or(count);
}

void Machine::ServeCardRegister(CardRegistrationRecord& record) {
    CardResources& resources = record.resources;
    record.cardHandle = 0;
    if (refuseRegistrations_) return;
    // The driver locks resources: items that name a card's resources take
    // that card, once; items that name none lock nothing.
    PciCard* card = MatchCardLocked(resources);
    if (card == nullptr && HoldsResources(resources)) return;

    Registration registration{NextDriverHandleLocked(), card, {}, {}, {}};
    const std::uint32_t count = ValidItems(resources);
    for (std::uint32_t i = 0; card != nullptr && i < count; ++i) {
        if (resources.items[i].type != ItemMemory) continue;
        UserView view = card->resources_[i].range->MapUserView();
        if (view.address() == nullptr) return;
        registration.views.push_back(std::move(view));
    }
    auto view = registration.views.begin();
    for (std::uint32_t i = 0; i < count; ++i) {
        CardItem& item = resources.items[i];
        if (item.type == ItemMemory) {
            item.transferAddress = card->resources_[i].transferAddress;
            item.userAddress = reinterpret_cast<std::uintptr_t>((view++)->address());
        } else if (item.type == ItemInterrupt) {
            item.interruptHandle = NextDriverHandleLocked();
            registration.interruptHandles.push_back(item.interruptHandle);
        }
    }
    record.cardHandle = registration.cardHandle;
    registration.resources = resources;
    registrations_.push_back(std::move(registration));
}

bool Machine::ServeCardUnregister(const CardRegistrationRecord& record) {
    const auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& registration) {
        return record.cardHandle != 0 && registration.cardHandle == record.cardHandle;
    });
    if (it == registrations_.end()) return false;
    if (it->card != nullptr) DisableLocked(interrupts_[it->card]);
    registrations_.erase(it);  // unmaps the user views
    return true;
}

bool Machine::ServeTransfer(const TransferRecord& record) {
    PciCard* written = nullptr;
    if (!PerformLocked(record, &written)) return false;
    if (written != nullptr) ServiceLocked(*written);
    return true;
}

bool Machine::ServeInterruptEnable(InterruptRecord& record) {
    Registration* registration = FindRegistrationLocked(record.interruptHandle);
    if (registration == nullptr) return false;
    DriverInterrupt& line = interrupts_[registration->card];
    const bool listReadable = record.commandCount == 0 || record.commandList != 0;
    if (!enableOk_ || line.enabled || record.commandCount > kMaxInterruptCommands || !listReadable) {
        record.enableOk = 0;
        return true;
    }
    const auto* commands = static_cast<const TransferRecord*>(AddressIn(record.commandList));
    line.commands.assign(commands, commands + record.commandCount);
    line.enabled = true;
    line.count = 0;
    line.lost = 0;
    line.kept = false;
    record.enableOk = 1;
    // Level-triggered: a line already asserted interrupts at once.
    ServiceLocked(*registration->card);
    return true;
}

bool Machine::ServeInterruptWait(std::unique_lock<std::mutex>& lock, InterruptRecord& record, Serving serving) {
    Registration* registration = FindRegistrationLocked(record.interruptHandle);
    if (registration == nullptr) return false;
    DriverInterrupt& line = interrupts_[registration->card];
    if (serving != Serving::FalseSuccess && line.enabled && !line.kept) {
        WaitSlot slot{.record = &record};
        line.waits.push_back(&slot);
        lock.unlock();
        slot.AwaitEnd();
        if (serving == Serving::Nonsense) {
            lock.lock();
            WriteNonsense(GALVOR_REQUEST_INTERRUPT_WAIT, &record);
        }
        return true;
    }
    // Answered at once: a broken wait (no interrupt, no stop), a disabled
    // interrupt, or one that came while no wait was pending.
    if (serving != Serving::FalseSuccess) line.kept = false;
    record.interruptCount = line.count;
    record.lostCount = line.lost;
    record.stopped = serving != Serving::FalseSuccess && !line.enabled ? 1 : 0;
    if (serving == Serving::Nonsense) WriteNonsense(GALVOR_REQUEST_INTERRUPT_WAIT, &record);
    return serving != Serving::FalseSuccess;
}

void Machine::WriteNonsense(std::uint32_t code, void* record) {
    constexpr std::uint32_t kHuge = 0xFFFFFFF0u;
    constexpr std::uint32_t kForeign = 0xBAD0000u;
    constexpr std::uint32_t kTypeBeyondIo = ItemIo + 4;
    constexpr std::uint32_t kVersionTooOld = 411;  // drivers before 412 are too old for the library
    switch (code) {
        case GALVOR_REQUEST_VERSION: RecordAt<VersionRecord>(record).version = kVersionTooOld; break;
        case GALVOR_REQUEST_PCI_SCAN: {
            PciScanRecord& scan = RecordAt<PciScanRecord>(record);
            const std::uint32_t listed = std::min<std::uint32_t>(scan.cardCount, GALVOR_MAX_SCAN_CARDS);
            for (std::uint32_t i = listed; i < GALVOR_MAX_SCAN_CARDS; ++i) {
                scan.cardSlots[i] = {kForeign, kForeign, kForeign};
            }
            scan.cardCount = kHuge;
            break;
        }
        case GALVOR_REQUEST_PCI_CARD_INFO: {
            CardResources& resources = RecordAt<PciCardInfoRecord>(record).resources;
            for (std::uint32_t i = 0; i < GALVOR_MAX_CARD_ITEMS; ++i) {
                CardItem& item = resources.items[i];
                if (i >= ValidItems(resources)) item.type = kTypeBeyondIo;
                item.length = 0;
            }
            resources.itemCount = kHuge;
            break;
        }
        case GALVOR_REQUEST_CARD_REGISTER: {
            CardResources& resources = RecordAt<CardRegistrationRecord>(record).resources;
            for (std::uint32_t i = 0; i < ValidItems(resources); ++i) {
                CardItem& item = resources.items[i];
                if (item.type == ItemMemory) item.transferAddress = kForeign + i;
                if (item.type == ItemInterrupt) item.interruptHandle = i % 2 == 0 ? 0 : kForeign + i;
            }
            resources.itemCount = kHuge;
            break;
        }
        case GALVOR_REQUEST_CARD_UNREGISTER:
            RecordAt<CardRegistrationRecord>(record).resources.itemCount = kHuge;
            break;
        case GALVOR_REQUEST_INTERRUPT_ENABLE:
        case GALVOR_REQUEST_INTERRUPT_WAIT:
        case GALVOR_REQUEST_INTERRUPT_DISABLE: {
            InterruptRecord& interrupt = RecordAt<InterruptRecord>(record);
            if (interrupt.enableOk != 0) interrupt.enableOk = kHuge;
            interrupt.interruptCount = kHuge;
            interrupt.lostCount = kHuge;
            break;
        }
        default: break;
    }
}

bool Machine::ServeInterruptDisable(const InterruptRecord& record) {
    Registration* registration = FindRegistrationLocked(record.interruptHandle);
    if (registration == nullptr) return false;
    DisableLocked(interrupts_[registration->card]);
    return true;
}

PciCard* Machine::MatchCardLocked(const CardResources& resources) {
    const std::uint32_t count = ValidItems(resources);
    for (PciCard& card : cards_) {
        const bool registered = std::any_of(registrations_.begin(), registrations_.end(),
                                            [&card](const Registration& r) { return r.card == &card; });
        if (registered) continue;
        bool same = true;
        for (std::uint32_t i = 0; same && i < GALVOR_MAX_CARD_ITEMS; ++i) {
            const CardItem listed = i < card.resources_.size() ? card.resources_[i].item : CardItem{};
            const CardItem sent = i < count ? resources.items[i] : CardItem{};
            same = SameItem(listed, sent);
        }
        if (same) return &card;
    }
    return nullptr;
}

Machine::Registration* Machine::FindRegistrationLocked(std::uint32_t interruptHandle) {
    if (interruptHandle == 0) return nullptr;
    for (Registration& registration : registrations_) {
        const auto& handles = registration.interruptHandles;
        if (std::find(handles.begin(), handles.end(), interruptHandle) != handles.end()) return &registration;
    }
    return nullptr;
}

std::optional<Machine::Decoded> Machine::DecodeLocked(bool port, std::uint32_t address, std::uint32_t bytes) {
    const std::uint32_t type = port ? ItemIo : ItemMemory;
    for (Registration& registration : registrations_) {
        if (registration.card == nullptr) continue;
        const std::uint32_t count = ValidItems(registration.resources);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (registration.resources.items[i].type != type) continue;
            const PciCard::Resource& resource = registration.card->resources_[i];
            const std::uint32_t start = port ? resource.item.base : resource.transferAddress;
            const std::uint64_t end = std::uint64_t{start} + resource.range->length();
            if (address >= start && std::uint64_t{address} + bytes <= end) {
                return Decoded{registration.card, resource.range.get(), address - start};
            }
        }
    }
    return std::nullopt;
}

bool Machine::PerformLocked(const TransferRecord& command, PciCard** written) {
    const std::optional<CommandShape> shape = ShapeOf(command.command);
    if (!shape) return false;
    if (shape->immediate) {
        const std::optional<Decoded> target = DecodeLocked(shape->port, command.address, shape->width);
        if (!target) return false;
        target->card->BusWriteLocked(*target->range, target->offset, shape->width,
                                     static_cast<std::uint32_t>(command.data));
        *written = target->card;
        return true;
    }
    // A buffer command moves byteCount bytes in units of its width; without
    // auto-increment every unit goes to the same address.
    if (command.byteCount == 0 || command.byteCount % shape->width != 0 || command.data == 0) return false;
    const bool increment = command.autoIncrement != 0;
    const std::optional<Decoded> target =
        DecodeLocked(shape->port, command.address, increment ? command.byteCount : shape->width);
    if (!target) return false;
    auto* buffer = static_cast<std::uint8_t*>(AddressIn(command.data));
    for (std::uint32_t done = 0; done < command.byteCount; done += shape->width) {
        const std::uint32_t offset = target->offset + (increment ? done : 0);
        if (shape->read) {
            const std::uint32_t value = target->card->BusReadLocked(*target->range, offset, shape->width);
            std::memcpy(buffer + done, &value, shape->width);  // little-endian
        } else {
            std::uint32_t value = 0;
            std::memcpy(&value, buffer + done, shape->width);
            target->card->BusWriteLocked(*target->range, offset, shape->width, value);
        }
    }
    if (!shape->read) *written = target->card;
    return true;
}

void Machine::ServiceLocked(PciCard& card) {
    card.SyncLocked(std::chrono::steady_clock::now());
    if (card.AssertsInterruptLocked()) InterruptLocked(card);
}

void Machine::InterruptLocked(PciCard& card) {
    const auto it = interrupts_.find(&card);
    if (it == interrupts_.end() || !it->second.enabled) return;
    DriverInterrupt& line = it->second;
    for (const TransferRecord& command : line.commands) {
        PciCard* written = nullptr;
        PerformLocked(command, &written);
    }
    ++line.count;
    if (line.waits.empty()) {
        if (line.kept) {
            ++line.lost;
        } else {
            line.kept = true;
        }
        return;
    }
    WaitSlot* slot = line.waits.front();
    line.waits.pop_front();
    slot->End(line.count, line.lost, 0);
}

void Machine::DisableLocked(DriverInterrupt& line) {
    line.enabled = false;
    line.commands.clear();
    line.kept = false;
    for (WaitSlot* slot : line.waits) slot->End(line.count, line.lost, 1);
    line.waits.clear();
}

void Machine::WaitSlot::End(std::uint32_t interruptCount, std::uint32_t lostCount, std::uint32_t stoppedFlag) {
    record->interruptCount = interruptCount;
    record->lostCount = lostCount;
    record->stopped = stoppedFlag;
    state.store(kEnding, std::memory_order_release);
    WakeOneWaiter(state);
    // From here on the waiter may return and the slot go away.
    state.store(kEnded, std::memory_order_release);
}

void Machine::WaitSlot::AwaitEnd() {
    WaitWhileEqual(state, kWaiting);
    // The waker is between its two stores, under the machine's lock: a few
    // instructions, not worth giving the processor away for.
    while (state.load(std::memory_order_acquire) != kEnded) {
    }
}

std::uint32_t Machine::AllocateLocked(std::uint32_t& next, std::uint32_t length) {
    // Naturally aligned, as a BAR decodes, and never below 256 bytes.
    const std::uint32_t size = std::max<std::uint32_t>(std::bit_ceil(std::max<std::uint32_t>(length, 1)), 256);
    const std::uint32_t base = (next + size - 1) & ~(size - 1);
    next = base + size;
    return base;
}

void Machine::UpdateDeviceThread() {
    std::lock_guard life(deviceThreadMutex_);
    bool wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = !closing_ && std::any_of(registrations_.begin(), registrations_.end(),
                                          [](const Registration& registration) { return registration.card != nullptr; });
        deviceStop_ = !wanted;
    }
    if (wanted && !deviceThread_.joinable()) {
        deviceThread_ = std::thread(&Machine::RunDevice, this);
    } else if (!wanted && deviceThread_.joinable()) {
        deviceWake_.notify_all();
        deviceThread_.join();
    }
}

void Machine::RunDevice() {
    std::unique_lock lock(mutex_);
    while (!deviceStop_) {
        for (Registration& registration : registrations_) {
            if (registration.card != nullptr) ServiceLocked(*registration.card);
        }
        deviceWake_.wait_for(lock, kScanPeriod);
    }
}

}  // namespace galvor::sim
