// A driver channel on a device table of the library's device seam: how the
// tool sends its own requests to whatever serves the library beneath it.
#pragma once

#include <memory>

#include "backend.h"
#include "galvor_device.h"

namespace galvor::tool {

// nullptr when the device cannot be opened.
std::unique_ptr<DriverChannel> OpenDeviceChannel(const GalvorDevice& device);

}  // namespace galvor::tool
