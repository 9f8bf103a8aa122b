// Without --sim on Linux: the boards bound to vfio-pci, served by the
// library's own device (docs/linux.md).
#pragma once

#include <memory>

#include "backend.h"
#include "galvor_device.h"

namespace galvor::tool {

// On the device given: the library's own (GalvorSystemDevice), or in a test
// the one beneath the library there.
std::unique_ptr<Backend> LinuxDriver(const GalvorDevice& device);

}  // namespace galvor::tool
