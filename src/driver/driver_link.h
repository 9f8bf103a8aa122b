// The link to the kernel driver: one open handle of its device, and the
// requests sent through it.
#pragma once

#include <cstdint>

#include "driver/driver_records.h"
#include "platform/platform.h"

namespace galvor::driver {

enum class DriverRequest : std::uint32_t {
    Version = GALVOR_REQUEST_VERSION,
    PciScan = GALVOR_REQUEST_PCI_SCAN,
    PciCardInfo = GALVOR_REQUEST_PCI_CARD_INFO,
    CardRegister = GALVOR_REQUEST_CARD_REGISTER,
    CardUnregister = GALVOR_REQUEST_CARD_UNREGISTER,
    PciConfig = GALVOR_REQUEST_PCI_CONFIG,
    Transfer = GALVOR_REQUEST_TRANSFER,
    InterruptEnable = GALVOR_REQUEST_INTERRUPT_ENABLE,
    InterruptWait = GALVOR_REQUEST_INTERRUPT_WAIT,
    InterruptDisable = GALVOR_REQUEST_INTERRUPT_DISABLE,
};

// The request's name as the debug log writes it ("CardRegister").
const char* RequestName(DriverRequest code);

struct DriverLink {
    platform::DeviceHandle handle = platform::kInvalidDeviceHandle;
    bool IsOpen() const { return handle != platform::kInvalidDeviceHandle; }
};

// Opens the driver device. On failure the link holds the invalid handle
// and the thread's cause says why.
bool OpenDriver(DriverLink& link);
void CloseDriver(DriverLink& link);

// Sends one request with its record; the driver writes its results into the
// record. Gives the system's success flag, which most issuers ignore: they
// judge a request by the record's result fields. A failed request is the
// thread's cause; at level 2 (transfers and interrupt waits: 3) the log
// shows every request with its outcome and duration.
bool Request(const DriverLink& link, DriverRequest code, void* record, std::uint32_t size);

template <typename Record>
bool Request(const DriverLink& link, DriverRequest code, Record& record) {
    return Request(link, code, &record, sizeof(Record));
}

// Asks the driver's version and tells whether it is
// GALVOR_LOWEST_DRIVER_VERSION or later. A request the driver does not serve leaves version 0: too old.
bool IsRecentDriver(const DriverLink& link);

// Lists the cards with the given vendor and device id. A scan the driver
// does not serve lists none; a count above the record's room reads as full.
PciScanRecord ScanPci(const DriverLink& link, std::uint32_t vendor, std::uint32_t device);

// Reads the four configuration bytes at the offset, as the driver gives
// them; 0 when the driver does not serve the request.
std::uint32_t ReadConfig(const DriverLink& link, const PciSlot& slot, std::uint32_t offset);

}  // namespace galvor::driver
