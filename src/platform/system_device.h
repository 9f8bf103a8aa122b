// The system's own driver device, which serves the library while no device
// is installed.
#pragma once

#include "galvor_device.h"

namespace galvor::platform {

// On Linux the boards bound to vfio-pci; on other systems a device that
// cannot be opened.
const GalvorDevice& SystemDevice();

// What the system device's last open, card registration or interrupt enable
// on the calling thread found missing in the machine's set-up, as one line
// that says what to do; empty when nothing was missing.
const char* SystemDeviceProblem();

}  // namespace galvor::platform
