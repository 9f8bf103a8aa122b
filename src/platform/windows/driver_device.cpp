// The kernel driver's device on Windows.
#include <windows.h>

#include "platform/platform.h"

namespace galvor::platform {
namespace {

HANDLE AsHandle(DeviceHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The system's invalid handle value is all ones, as kInvalidDeviceHandle.
DeviceHandle OpenDriverDevice() {
    const HANDLE device = CreateFileA("\\\\.\\WINDRVR", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return reinterpret_cast<DeviceHandle>(device);
}

// The record is the input buffer; the driver writes its results straight
// into it, so there is no output buffer. The driver completes every request
// before the call returns, so no overlapped structure is needed.
bool ControlDriverDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size) {
    DWORD returned = 0;
    return DeviceIoControl(AsHandle(handle), code, record, size, nullptr, 0, &returned, nullptr) != FALSE;
}

void CloseDriverDevice(DeviceHandle handle) { CloseHandle(AsHandle(handle)); }

}  // namespace galvor::platform
