// The suites' switch to the Linux device: with GALVOR_TEST_DEVICE=vfio in
// the environment, a fixture's machine serves the library through the VFIO
// device over a fake of its system built on the machine's own cards
// (fake_vfio.h). The machine still logs every request and injects its
// faults, so the suites' checks keep their meaning.
#pragma once

#include "machine.h"

namespace galvor::testing {

// Before the machine gets its first card.
void PlaceDeviceBeneathIfAsked(sim::Machine& machine);

}  // namespace galvor::testing
