// The driver device served by a device the program installed through
// GalvorInstallDevice: the POSIX build's driver device, and the Windows test
// builds', where the simulator takes the kernel driver's place.
#include "galvor_device.h"
#include "platform/platform.h"

namespace galvor::platform {
namespace {

GalvorDevice installedDevice{};
bool deviceInstalled = false;

}  // namespace

DeviceHandle OpenDriverDevice() {
    if (!deviceInstalled || installedDevice.open == nullptr) return kInvalidDeviceHandle;
    const std::int32_t handle = installedDevice.open(installedDevice.context);
    return handle < 0 ? kInvalidDeviceHandle : handle;
}

// A handle that outlived the device it came from reaches no device.
bool ControlDriverDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size) {
    if (installedDevice.control == nullptr) return false;
    return installedDevice.control(installedDevice.context, static_cast<std::int32_t>(handle), code, record,
                                   size) != 0;
}

void CloseDriverDevice(DeviceHandle handle) {
    if (installedDevice.close != nullptr) installedDevice.close(installedDevice.context, static_cast<std::int32_t>(handle));
}

}  // namespace galvor::platform

extern "C" GALVOR_API void GalvorInstallDevice(const GalvorDevice* device) {
    using namespace galvor::platform;
    deviceInstalled = device != nullptr;
    installedDevice = deviceInstalled ? *device : GalvorDevice{};
}
