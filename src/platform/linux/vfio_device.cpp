#include "platform/linux/vfio_device.h"

#include <fcntl.h>
#include <linux/vfio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/setup_problem.h"
#include "platform/linux/sysfs.h"

namespace galvor::platform::vfio {
namespace {

template <typename Record>
Record& RecordAt(void* record) {
    return *static_cast<Record*>(record);
}

}  // namespace

VfioDevice::VfioDevice(const SystemCalls& calls, std::span<const PciIds> boards) : calls_(calls), boards_(boards) {}

VfioDevice::~VfioDevice() { Release(); }

GalvorDevice VfioDevice::Table() {
    return GalvorDevice{
        this, [](void* self) { return static_cast<VfioDevice*>(self)->Open(); },
        [](void* self, std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size) -> std::int32_t {
            return static_cast<VfioDevice*>(self)->Control(handle, code, record, size) ? 1 : 0;
        },
        [](void* self, std::int32_t handle) { static_cast<VfioDevice*>(self)->Close(handle); }};
}

// The device can be opened where VFIO is: its container node reports the
// API version this device speaks. Without it no card could be registered, so
// the driver counts as absent, as it does on a system without one.
std::int32_t VfioDevice::Open() {
    ClearProblem();
    std::unique_lock lock(table_);
    if (container_ < 0) {
        const int container = calls_.open(calls_.context, "/dev/vfio/vfio", O_RDWR);
        if (container < 0) {
            NoVfio(errno);
            return -1;
        }
        const int api = calls_.ioctl(calls_.context, container, VFIO_GET_API_VERSION, nullptr);
        if (api != VFIO_API_VERSION) {
            OldVfio(api);
            calls_.close(calls_.context, container);
            return -1;
        }
        container_ = container;
    }
    handles_.push_back({nextHandle_, {}});
    return nextHandle_++;
}

VfioDevice::Handle* VfioDevice::HandleLocked(std::int32_t handle) {
    const auto open = std::find_if(handles_.begin(), handles_.end(), [&](const Handle& h) { return h.number == handle; });
    return open == handles_.end() ? nullptr : &*open;
}

void VfioDevice::Close(std::int32_t handle) {
    std::unique_lock lock(table_);
    if (std::erase_if(handles_, [&](const Handle& h) { return h.number == handle; }) == 0) return;
    // What the handle left registered goes with it.
    for (auto it = cards_.begin(); it != cards_.end();) {
        if ((*it)->handle == handle) {
            ReleaseLocked(**it);
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    if (handles_.empty() && container_ >= 0) {
        calls_.close(calls_.context, container_);
        container_ = -1;
    }
}

void VfioDevice::Release() {
    std::unique_lock lock(table_);
    for (const std::unique_ptr<Card>& card : cards_) ReleaseLocked(*card);
    cards_.clear();
    handles_.clear();
    if (container_ >= 0) calls_.close(calls_.context, container_);
    container_ = -1;
}

// A request on a handle that is not open, of an unknown code or with a
// record of the wrong size fails and leaves the record as it was.
bool VfioDevice::Control(std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size) {
    if (record == nullptr || size == 0 || size != GalvorRequestRecordSize(code)) return false;
    {
        std::shared_lock lock(table_);
        if (HandleLocked(handle) == nullptr) return false;
    }
    switch (code) {
        case GALVOR_REQUEST_VERSION:
            // This device serves exactly the requests and records of the
            // first driver version the library accepts.
            RecordAt<GalvorVersionRecord>(record).version = GALVOR_LOWEST_DRIVER_VERSION;
            return true;
        case GALVOR_REQUEST_PCI_SCAN: ServePciScan(RecordAt<GalvorPciScanRecord>(record)); return true;
        case GALVOR_REQUEST_PCI_CARD_INFO:
            ServePciCardInfo(handle, RecordAt<GalvorPciCardInfoRecord>(record));
            return true;
        case GALVOR_REQUEST_PCI_CONFIG: return ServePciConfig(RecordAt<GalvorPciConfigRecord>(record));
        case GALVOR_REQUEST_CARD_REGISTER:
            ServeCardRegister(handle, RecordAt<GalvorCardRegistrationRecord>(record));
            return true;
        case GALVOR_REQUEST_CARD_UNREGISTER:
            return ServeCardUnregister(RecordAt<GalvorCardRegistrationRecord>(record));
        case GALVOR_REQUEST_TRANSFER: return ServeTransfer(RecordAt<GalvorTransferRecord>(record));
        case GALVOR_REQUEST_INTERRUPT_ENABLE: return ServeInterruptEnable(RecordAt<GalvorInterruptRecord>(record));
        case GALVOR_REQUEST_INTERRUPT_WAIT: return ServeInterruptWait(RecordAt<GalvorInterruptRecord>(record));
        case GALVOR_REQUEST_INTERRUPT_DISABLE:
            return ServeInterruptDisable(RecordAt<GalvorInterruptRecord>(record));
        default: return false;
    }
}

void VfioDevice::ServePciScan(GalvorPciScanRecord& record) {
    std::uint32_t found = 0;
    for (const PciFunction& function : ListFunctions(calls_)) {
        if (found == GALVOR_MAX_SCAN_CARDS) break;
        if (ReadNumber(calls_, function.name, "vendor") == record.searchId.vendor &&
            ReadNumber(calls_, function.name, "device") == record.searchId.device) {
            record.cardSlots[found++] = function.slot;
        }
    }
    record.cardCount = found;
}

bool VfioDevice::IsBoard(const std::string& function) const {
    const std::optional<PciIds> ids = ReadIds(calls_, function);
    return ids && std::find(boards_.begin(), boards_.end(), *ids) != boards_.end();
}

// A board's resources, which the handle may then register; any other
// function lists none.
void VfioDevice::ServePciCardInfo(std::int32_t handle, GalvorPciCardInfoRecord& record) {
    const std::string function = FunctionName(record.slot);
    const std::vector<FunctionItem> items = IsBoard(function) ? FunctionItems(calls_, function) : std::vector<FunctionItem>{};
    const std::size_t listed = std::min<std::size_t>(items.size(), GALVOR_MAX_CARD_ITEMS);
    for (std::size_t i = 0; i < listed; ++i) record.resources.items[i] = items[i].item;
    record.resources.itemCount = static_cast<std::uint32_t>(listed);
    if (listed == 0) return;
    std::unique_lock lock(table_);
    Handle* named = HandleLocked(handle);
    if (named != nullptr && std::find(named->named.begin(), named->named.end(), function) == named->named.end()) {
        named->named.push_back(function);
    }
}

// A count the driver does not serve fails and writes nothing. Otherwise
// bytes that cannot be read stay all ones, as a PCI read of nothing gives,
// and fail the request, as does a write that does not reach them all; so
// does a request that reaches past the end of the space, and one for a
// function that is no board, which is never written. A card
// this process has registered goes through its VFIO device, which gives
// users other than root the whole space; sysfs shows them only the
// standard header, and lets only root write.
bool VfioDevice::ServePciConfig(GalvorPciConfigRecord& record) {
    if (record.buffer == 0 || !GalvorConfigCountServed(&record)) return false;
    auto* buffer = static_cast<std::uint8_t*>(GalvorStorageAt(record.buffer));
    const bool read = record.readFlag != 0;
    if (read) std::memset(buffer, 0xFF, record.byteCount);
    if (record.offset > GALVOR_PCI_CONFIG_BYTES - record.byteCount) return false;
    const std::size_t wanted = record.byteCount;
    const std::string function = FunctionName(record.slot);
    {
        std::shared_lock lock(table_);
        const auto card = std::find_if(cards_.begin(), cards_.end(), [&](const std::unique_ptr<Card>& c) {
            return c->function == function && c->configOffset >= 0;
        });
        if (card != cards_.end()) {
            const std::int64_t at = (*card)->configOffset + record.offset;
            const ssize_t moved = read ? calls_.pread(calls_.context, (*card)->device, buffer, wanted, at)
                                       : calls_.pwrite(calls_.context, (*card)->device, buffer, wanted, at);
            return moved == static_cast<ssize_t>(wanted);
        }
    }
    if (!IsBoard(function)) return false;
    return (read ? ReadConfig(calls_, function, record.offset, buffer, wanted)
                 : WriteConfig(calls_, function, record.offset, buffer, wanted)) == wanted;
}

}  // namespace galvor::platform::vfio
