/*
 * Opens and closes the driver's device handle and sends requests through it; the version, scan and
 * configuration queries ignore Request's success flag and rely on results zeroed beforehand, which
 * then read as no answer.
 */
#include "driver/driver_link.h"

namespace galvor::driver {

bool OpenDriver(DriverLink& link) {
    link.handle = platform::OpenDriverDevice();
    return link.IsOpen();
}

void CloseDriver(DriverLink& link) {
    platform::CloseDriverDevice(link.handle);
    // Resetting the handle makes IsOpen give false after the close.
    link.handle = platform::kInvalidDeviceHandle;
}

bool Request(const DriverLink& link, DriverRequest code, void* record, std::uint32_t size) {
    return platform::ControlDriverDevice(link.handle, static_cast<std::uint32_t>(code), record, size);
}

bool IsRecentDriver(const DriverLink& link) {
    VersionRecord record{};
    Request(link, DriverRequest::Version, record);
    return record.version >= GALVOR_LOWEST_DRIVER_VERSION;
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
