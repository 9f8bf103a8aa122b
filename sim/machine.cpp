#include "machine.h"

#include <algorithm>
#include <chrono>

namespace galvor::sim {
namespace {
// The cast is unchecked. ServeLocked compares the size with the code's record size before using
// it, and a new caller must be as sure of the pointer.
template <typename Record>
Record& RecordAt(void* record) {
    return *static_cast<Record*>(record);
}

// Counts a call as inside the machine for as long as it runs.
class InFlight {
public:
    explicit InFlight(std::atomic<int>& calls) : calls_(calls) { ++calls_; }
    // This must be the call's last touch of the machine, since ~Machine may finish once the count
    // is 0. The thunks create the guard before calling Open, Control or Close, so it goes away
    // only after those have returned and released mutex_.
    ~InFlight() { --calls_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<int>& calls_;
};

}  // namespace

Machine::Machine() = default;

Machine::~Machine() {
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that ends the waits, so none can queue up afterwards:
        // ServeLocked answers a later wait as stopped, and Open refuses new handles. The waits
        // must end before the loop below, because a sleeping wait is a call in flight and the loop
        // would never finish.
        closing_ = true;
        for (auto& entry : interrupts_) DisableLocked(entry.second);
    }
    if (beneath_ != nullptr) beneath_->Release();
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
    // Nothing happens without an earlier Install. After an explicit Uninstall the destructor
    // therefore does not call the install function again, which could remove a device installed
    // since.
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

void Machine::SetServing(std::uint32_t code, Serving serving) {
    std::lock_guard lock(mutex_);
    serving_[code] = serving;
}

void Machine::FailRequest(std::uint32_t nth, Serving serving) {
    std::lock_guard lock(mutex_);
    // Counted from now: after 7 requests, nth 2 stores 9, and Control, which increments before
    // comparing, matches the second request from here. With nth 1 it is the very next one; 0 names
    // a request already past and so matches none to come.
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
    // Held by shared pointer so that Control can keep its own reference while it runs the hook
    // unlocked; replacing the hook meanwhile does not destroy the running one. An empty function
    // removes the hook.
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
    // Requests are forwarded to the machine beneath, so registrations, waits and enabled
    // interrupts are asked for there. OpenHandles, by contrast, counts this machine's own handles.
    if (beneath_ != nullptr) return beneath_->Registrations();
    std::lock_guard lock(mutex_);
    return static_cast<int>(registrations_.size());
}

int Machine::PendingWaits() const {
    if (beneath_ != nullptr) return beneath_->PendingWaits();
    std::lock_guard lock(mutex_);
    std::size_t waits = 0;
    for (const auto& entry : interrupts_) waits += entry.second.waits.size();
    return static_cast<int>(waits);
}

int Machine::EnabledInterrupts() const {
    if (beneath_ != nullptr) return beneath_->EnabledInterrupts();
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(interrupts_.begin(), interrupts_.end(),
                                          [](const auto& entry) { return entry.second.enabled; }));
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
    std::unique_lock lock(mutex_);
    if (!driverPresent_ || closing_) return -1;
    // Taken before the lock is released, so two threads opening at once get different numbers. If
    // opening beneath fails, the number is simply skipped.
    const std::int32_t handle = nextHandle_++;
    if (beneath_ != nullptr) {
        lock.unlock();
        const std::int32_t below = beneathDevice_.open(beneathDevice_.context);
        lock.lock();
        if (below < 0) return -1;
        // The handle beneath can have a different value, so the pair is remembered for Close.
        beneathHandles_[handle] = below;
    }
    openHandles_.push_back(handle);
    return handle;
}

void Machine::Close(std::int32_t handle) {
    std::unique_lock lock(mutex_);
    // An unknown or already closed handle changes nothing: there is nothing to erase, and no entry
    // beneath is found.
    std::erase(openHandles_, handle);
    const auto below = beneathHandles_.find(handle);
    if (below == beneathHandles_.end()) return;
    const std::int32_t belowHandle = below->second;
    // Erased before the unlock, so a second Close of the same handle cannot pass the one beneath
    // on again.
    beneathHandles_.erase(below);
    lock.unlock();
    beneathDevice_.close(beneathDevice_.context, belowHandle);
}

bool Machine::Control(std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size) {
    std::unique_lock lock(mutex_);
    // Each request counts, even one that is refused later. The comparison is made before the hook
    // runs, while the count still belongs to this request.
    const bool failing = ++requestCount_ == failingRequest_;
    if (const std::shared_ptr<const RequestHook> hook = hook_) {
        // The hook runs unlocked, so it may call the machine's own setters and getters, and other
        // requests can be served meanwhile.
        lock.unlock();
        const Serving hooked = (*hook)(code, record);
        lock.lock();
        // The order of precedence is the hook's answer, then FailRequest, then the serving set for
        // the code. A hook that answers other than Normal on the request chosen by FailRequest
        // uses that choice up.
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
    if (record == nullptr || size != GalvorRequestRecordSize(code)) return false;
    if (closing_) {
        // A wait that comes while the machine goes away ends as if disabled.
        if (code != GALVOR_REQUEST_INTERRUPT_WAIT) return false;
        RecordAt<GalvorInterruptRecord>(record).stopped = 1;
        return true;
    }
    if (serving == Serving::NotServed) return true;
    if (beneath_ != nullptr) return ForwardLocked(lock, handle, code, record, size, serving);
    bool served = true;
    switch (code) {
        case GALVOR_REQUEST_VERSION: ServeVersion(RecordAt<GalvorVersionRecord>(record)); break;
        case GALVOR_REQUEST_PCI_SCAN: ServePciScan(RecordAt<GalvorPciScanRecord>(record)); break;
        case GALVOR_REQUEST_PCI_CONFIG: served = ServePciConfig(RecordAt<GalvorPciConfigRecord>(record)); break;
        case GALVOR_REQUEST_PCI_CARD_INFO: ServePciCardInfo(RecordAt<GalvorPciCardInfoRecord>(record)); break;
        case GALVOR_REQUEST_CARD_REGISTER:
            ServeCardRegister(RecordAt<GalvorCardRegistrationRecord>(record));
            lock.unlock();
            UpdateDeviceThread();
            break;
        case GALVOR_REQUEST_CARD_UNREGISTER:
            served = ServeCardUnregister(RecordAt<GalvorCardRegistrationRecord>(record));
            lock.unlock();
            UpdateDeviceThread();
            break;
        case GALVOR_REQUEST_TRANSFER: served = ServeTransfer(RecordAt<GalvorTransferRecord>(record)); break;
        case GALVOR_REQUEST_INTERRUPT_ENABLE: served = ServeInterruptEnable(RecordAt<GalvorInterruptRecord>(record)); break;
        case GALVOR_REQUEST_INTERRUPT_WAIT: return ServeInterruptWait(lock, RecordAt<GalvorInterruptRecord>(record), serving);
        case GALVOR_REQUEST_INTERRUPT_DISABLE: served = ServeInterruptDisable(RecordAt<GalvorInterruptRecord>(record)); break;
        default: return false;
    }
    if (served && serving == Serving::Nonsense) WriteNonsense(code, record);
    return served && serving != Serving::FalseSuccess;
}

void Machine::ServeVersion(GalvorVersionRecord& record) {
    record.version = driverVersion_.value_or(kDefaultDriverVersion);
}

void Machine::WriteNonsense(std::uint32_t code, void* record) {
    constexpr std::uint32_t kHuge = 0xFFFFFFF0u;
    constexpr std::uint32_t kForeign = 0xBAD0000u;
    constexpr std::uint32_t kTypeBeyondIo = GALVOR_ITEM_IO + 4;
    constexpr std::uint32_t kVersionTooOld = GALVOR_LOWEST_DRIVER_VERSION - 1;
    switch (code) {
        case GALVOR_REQUEST_VERSION: RecordAt<GalvorVersionRecord>(record).version = kVersionTooOld; break;
        case GALVOR_REQUEST_PCI_SCAN: {
            GalvorPciScanRecord& scan = RecordAt<GalvorPciScanRecord>(record);
            const std::uint32_t listed = std::min<std::uint32_t>(scan.cardCount, GALVOR_MAX_SCAN_CARDS);
            for (std::uint32_t i = listed; i < GALVOR_MAX_SCAN_CARDS; ++i) {
                scan.cardSlots[i] = {kForeign, kForeign, kForeign};
            }
            scan.cardCount = kHuge;
            break;
        }
        case GALVOR_REQUEST_PCI_CARD_INFO: {
            GalvorCardResources& resources = RecordAt<GalvorPciCardInfoRecord>(record).resources;
            for (std::uint32_t i = 0; i < GALVOR_MAX_CARD_ITEMS; ++i) {
                GalvorCardItem& item = resources.items[i];
                if (i >= GalvorValidItems(&resources)) item.type = kTypeBeyondIo;
                item.length = 0;
            }
            resources.itemCount = kHuge;
            break;
        }
        case GALVOR_REQUEST_CARD_REGISTER: {
            GalvorCardResources& resources = RecordAt<GalvorCardRegistrationRecord>(record).resources;
            for (std::uint32_t i = 0; i < GalvorValidItems(&resources); ++i) {
                GalvorCardItem& item = resources.items[i];
                if (item.type == GALVOR_ITEM_MEMORY) item.word2.transferAddress = kForeign + i;
                if (item.type == GALVOR_ITEM_INTERRUPT) item.word2.interruptHandle = i % 2 == 0 ? 0 : kForeign + i;
            }
            resources.itemCount = kHuge;
            break;
        }
        case GALVOR_REQUEST_CARD_UNREGISTER:
            RecordAt<GalvorCardRegistrationRecord>(record).resources.itemCount = kHuge;
            break;
        case GALVOR_REQUEST_INTERRUPT_ENABLE:
        case GALVOR_REQUEST_INTERRUPT_WAIT:
        case GALVOR_REQUEST_INTERRUPT_DISABLE: {
            GalvorInterruptRecord& interrupt = RecordAt<GalvorInterruptRecord>(record);
            if (interrupt.enableOk != 0) interrupt.enableOk = kHuge;
            interrupt.interruptCount = kHuge;
            interrupt.lostCount = kHuge;
            break;
        }
        default: break;
    }
}

}  // namespace galvor::sim
