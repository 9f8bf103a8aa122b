/*
 * Puts a FakeVfio beneath the machine when GALVOR_TEST_DEVICE is exactly "vfio"; otherwise the
 * machine is left as it is.
 */
#include "device_beneath.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fake_vfio.h"

namespace galvor::testing {

void PlaceDeviceBeneathIfAsked(sim::Machine& machine) {
    const char* device = std::getenv("GALVOR_TEST_DEVICE");
    if (device != nullptr && std::strcmp(device, "vfio") == 0) machine.PlaceBeneath(std::make_unique<FakeVfio>());
}

}  // namespace galvor::testing
