// The kernel driver's device on Windows; under Wine, where no kernel driver
// runs, the Wine shim's device in its place.
#include <windows.h>

#include <cstdio>

#include "galvor_windows.h"
#include "platform/debug_log.h"
#include "platform/platform.h"
#include "platform/windows/system_error.h"
#include "platform/wine/shim_link.h"

namespace galvor::platform {
namespace {

HANDLE AsHandle(DeviceHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The system's invalid handle value is all ones, as kInvalidDeviceHandle.
// Without either device the reason names both: the kernel driver's error
// and why the shim does not serve.
DeviceHandle OpenDriverDevice() {
    const HANDLE driver = GalvorOpenDriverDevice();
    if (driver != INVALID_HANDLE_VALUE) return reinterpret_cast<DeviceHandle>(driver);
    char driverError[320];
    SystemErrorText(GetLastError(), driverError, sizeof driverError);
    const DeviceHandle shim = wine::OpenShimDevice();
    if (shim == kInvalidDeviceHandle) {
        char shimReason[768];
        std::snprintf(shimReason, sizeof shimReason, "%s", log::DeviceReason());
        log::SetDeviceReason("%s: %s; the Wine shim: %s", GALVOR_DRIVER_DEVICE_PATH, driverError, shimReason);
    }
    return shim;
}

bool ControlDriverDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size) {
    if (wine::IsShimHandle(handle)) return wine::ControlShimDevice(handle, code, record, size);
    if (GalvorDriverRequest(AsHandle(handle), code, record, size) != 0) return true;
    char error[320];
    SystemErrorText(GetLastError(), error, sizeof error);
    log::SetDeviceReason("DeviceIoControl: %s", error);
    return false;
}

void CloseDriverDevice(DeviceHandle handle) {
    if (wine::IsShimHandle(handle)) {
        wine::CloseShimDevice(handle);
    } else {
        CloseHandle(AsHandle(handle));
    }
}

}  // namespace galvor::platform
