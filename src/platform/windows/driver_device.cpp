// The kernel driver's device on Windows.
#include <windows.h>

#include "galvor_windows.h"
#include "platform/platform.h"

namespace galvor::platform {
namespace {

HANDLE AsHandle(DeviceHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The system's invalid handle value is all ones, as kInvalidDeviceHandle.
DeviceHandle OpenDriverDevice() { return reinterpret_cast<DeviceHandle>(GalvorOpenDriverDevice()); }

bool ControlDriverDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size) {
    return GalvorDriverRequest(AsHandle(handle), code, record, size) != 0;
}

void CloseDriverDevice(DeviceHandle handle) { CloseHandle(AsHandle(handle)); }

}  // namespace galvor::platform
