// The driver device served by a device the program installed through
// GalvorInstallDevice, or else by the system's own: the POSIX build's driver
// device, and the Windows test builds', where the simulator takes the
// kernel driver's place.
#include "galvor_device.h"
#include "platform/debug_log.h"
#include "platform/platform.h"
#include "platform/system_device.h"

namespace galvor::platform {
namespace {

GalvorDevice installedDevice{};
bool deviceInstalled = false;

const GalvorDevice& CurrentDevice() { return deviceInstalled ? installedDevice : SystemDevice(); }

}  // namespace

DeviceHandle OpenDriverDevice() {
    const GalvorDevice& device = CurrentDevice();
    if (device.open == nullptr) {
        log::SetDeviceReason("the installed device has no open function");
        return kInvalidDeviceHandle;
    }
    const std::int32_t handle = device.open(device.context);
    if (handle >= 0) return handle;
    // The system's device says why itself.
    if (log::DeviceReason()[0] == '\0') {
        log::SetDeviceReason(deviceInstalled ? "the installed device refused the open"
                                             : "no device is installed and this system has none of its own");
    }
    return kInvalidDeviceHandle;
}

// A handle that outlived the device it came from reaches the device there
// is now, which never handed it out and refuses it.
bool ControlDriverDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size) {
    const GalvorDevice& device = CurrentDevice();
    if (device.control == nullptr) return false;
    return device.control(device.context, static_cast<std::int32_t>(handle), code, record, size) != 0;
}

void CloseDriverDevice(DeviceHandle handle) {
    const GalvorDevice& device = CurrentDevice();
    if (device.close != nullptr) device.close(device.context, static_cast<std::int32_t>(handle));
}

}  // namespace galvor::platform

extern "C" GALVOR_API void GalvorInstallDevice(const GalvorDevice* device) {
    using namespace galvor::platform;
    deviceInstalled = device != nullptr;
    installedDevice = deviceInstalled ? *device : GalvorDevice{};
}

extern "C" GALVOR_API void GalvorSystemDevice(GalvorDevice* device) {
    if (device != nullptr) *device = galvor::platform::SystemDevice();
}

extern "C" GALVOR_API const char* GalvorSystemDeviceProblem(void) { return galvor::platform::SystemDeviceProblem(); }
