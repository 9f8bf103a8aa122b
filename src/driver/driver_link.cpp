#include "driver/driver_link.h"

#include <chrono>

#include "platform/debug_log.h"

namespace galvor::driver {
namespace {

namespace log = platform::log;

// Register transfers and interrupt waits come at the boards' own pace: the
// log shows them with the register accesses and the interrupts.
log::Level LevelOf(DriverRequest code) {
    return code == DriverRequest::Transfer || code == DriverRequest::InterruptWait ? log::Level::Accesses
                                                                                   : log::Level::Calls;
}

}  // namespace

const char* RequestName(DriverRequest code) {
    switch (code) {
        case DriverRequest::Version: return "Version";
        case DriverRequest::PciScan: return "PciScan";
        case DriverRequest::PciCardInfo: return "PciCardInfo";
        case DriverRequest::CardRegister: return "CardRegister";
        case DriverRequest::CardUnregister: return "CardUnregister";
        case DriverRequest::PciConfig: return "PciConfig";
        case DriverRequest::Transfer: return "Transfer";
        case DriverRequest::InterruptEnable: return "InterruptEnable";
        case DriverRequest::InterruptWait: return "InterruptWait";
        case DriverRequest::InterruptDisable: return "InterruptDisable";
    }
    return "unknown";
}

bool OpenDriver(DriverLink& link) {
    log::ClearDeviceReason();
    link.handle = platform::OpenDriverDevice();
    if (link.IsOpen()) {
        if (log::On(log::Level::Calls)) log::Write(log::Level::Calls, "driver device opened");
        return true;
    }
    const char* reason = log::DeviceReason();
    log::NoteCause(reason[0] != '\0' ? "the driver's device cannot be opened: %s" : "the driver's device cannot be opened",
                  reason);
    return false;
}

void CloseDriver(DriverLink& link) {
    platform::CloseDriverDevice(link.handle);
    // Resetting the handle makes IsOpen give false after the close.
    link.handle = platform::kInvalidDeviceHandle;
}

// A request that fails, or that the device gave a reason for (a refusal
// inside a served request), becomes the thread's cause, with the request's
// name and the device's reason.
bool Request(const DriverLink& link, DriverRequest code, void* record, std::uint32_t size) {
    log::ClearDeviceReason();
    const bool logged = log::On(LevelOf(code));
    const auto start = logged ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const bool served = platform::ControlDriverDevice(link.handle, static_cast<std::uint32_t>(code), record, size);
    const char* reason = log::DeviceReason();
    if (!served || reason[0] != '\0') {
        log::NoteCause("the %s request %s%s%s", RequestName(code), served ? "was refused" : "failed",
                      reason[0] != '\0' ? ": " : "", reason);
    }
    if (logged) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        log::Write(LevelOf(code), "%s request %s in %lld us%s%s", RequestName(code), served ? "served" : "failed",
                   static_cast<long long>(micros), reason[0] != '\0' ? ": " : "", reason);
    }
    return served;
}

bool IsRecentDriver(const DriverLink& link) {
    VersionRecord record{};
    Request(link, DriverRequest::Version, record);
    if (record.version >= GALVOR_LOWEST_DRIVER_VERSION) return true;
    log::NoteCause("the driver's version is %u, below %u", record.version, GALVOR_LOWEST_DRIVER_VERSION);
    return false;
}

PciScanRecord ScanPci(const DriverLink& link, std::uint32_t vendor, std::uint32_t device) {
    PciScanRecord record{};
    record.searchId = {vendor, device};
    Request(link, DriverRequest::PciScan, record);
    if (record.cardCount > GALVOR_MAX_SCAN_CARDS) record.cardCount = GALVOR_MAX_SCAN_CARDS;
    return record;
}

std::uint32_t ReadConfig(const DriverLink& link, const PciSlot& slot, std::uint32_t offset) {
    std::uint32_t value = 0;
    // The record carries the address of value, so the local must stay alive until the request has
    // returned.
    PciConfigRecord record = GalvorConfigReadRecord(slot, offset, &value);
    Request(link, DriverRequest::PciConfig, record);
    return value;
}

}  // namespace galvor::driver
