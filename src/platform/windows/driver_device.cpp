// The kernel driver's device on Windows; under Wine, where no kernel driver
// runs, the Wine shim's device in its place.
#include <windows.h>

#include "galvor_windows.h"
#include "platform/platform.h"
#include "platform/wine/shim_link.h"

namespace galvor::platform {
namespace {

HANDLE AsHandle(DeviceHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The system's invalid handle value is all ones, as kInvalidDeviceHandle.
DeviceHandle OpenDriverDevice() {
    const HANDLE driver = GalvorOpenDriverDevice();
    if (driver != INVALID_HANDLE_VALUE) return reinterpret_cast<DeviceHandle>(driver);
    return wine::OpenShimDevice();
}

bool ControlDriverDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size) {
    if (wine::IsShimHandle(handle)) return wine::ControlShimDevice(handle, code, record, size);
    return GalvorDriverRequest(AsHandle(handle), code, record, size) != 0;
}

void CloseDriverDevice(DeviceHandle handle) {
    if (wine::IsShimHandle(handle)) {
        wine::CloseShimDevice(handle);
    } else {
        CloseHandle(AsHandle(handle));
    }
}

}  // namespace galvor::platform
