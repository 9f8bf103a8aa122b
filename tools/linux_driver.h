// Without --sim on Linux: the boards bound to vfio-pci, served by the
// library's own device (docs/linux.md).
#pragma once

#include <memory>
#include <string>

#include "backend.h"
#include "galvor_device.h"
#include "galvor_linux.h"

namespace galvor::tool {

// On the device given: the library's own (GalvorSystemDevice) over the
// system's sysfs, or in a test the one beneath the library there over the
// test's.
std::unique_ptr<Backend> LinuxDriver(const GalvorDevice& device, std::string sysfsRoot = GALVOR_LINUX_SYSFS);

}  // namespace galvor::tool
