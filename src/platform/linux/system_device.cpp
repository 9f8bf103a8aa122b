// The Linux driver device as the system device, on the kernel's own calls.
#include "platform/system_device.h"

#include <new>

#include "platform/linux/setup_problem.h"
#include "platform/linux/vfio_device.h"

namespace galvor::platform {

const GalvorDevice& SystemDevice() {
    // Built in place and never destroyed: the library's threads may use it
    // until the process ends, and the kernel releases what it holds then.
    alignas(vfio::VfioDevice) static unsigned char storage[sizeof(vfio::VfioDevice)];
    static vfio::VfioDevice* const device = new (storage) vfio::VfioDevice(vfio::KernelCalls());
    static const GalvorDevice table = device->Table();
    return table;
}

const char* SystemDeviceProblem() { return vfio::CurrentProblem(); }

}  // namespace galvor::platform
