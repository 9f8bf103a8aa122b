// GALVOR.dll's way to its driver device under Wine, where no kernel driver
// runs: the Wine shim (galvorwine.dll), found by the DLL search as any DLL
// is and loaded the first time the kernel driver's device cannot be
// opened. Outside Wine nothing is looked for.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace galvor::platform::wine {

// A handle of the shim's device, or kInvalidDeviceHandle where no shim
// serves: not Wine, no shim found, or the shim refused; the thread's
// device reason (platform/debug_log.h) then says which, with the shim's
// own problem line or the system's error of its load.
DeviceHandle OpenShimDevice();
// Whether a handle came from OpenShimDevice. Kernel handles are multiples
// of four; the shim's are odd.
bool IsShimHandle(DeviceHandle handle);
bool ControlShimDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size);
void CloseShimDevice(DeviceHandle handle);

}  // namespace galvor::platform::wine
