// A simulated machine installed as the library's driver for one test.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "galvor.h"
#include "machine.h"
#include "platform/platform.h"
#ifdef __linux__
#include "device_beneath.h"
#endif

namespace galvor::testing {

class SimulatedMachine : public ::testing::Test {
protected:
    void SetUp() override {
        PlaceDeviceBeneath();
        machine.Install();
    }
    // The library's own threads, which its platform layer counts: 0 at rest,
    // beside whatever the simulator and the runtime run.
    static int LibraryThreads() { return platform::RunningThreads(); }
    // Ends the machine and installs a fresh one under the same name, for a
    // test that needs machines of more than one make-up; what the library
    // holds (detection, open boards) stays as it was.
    sim::Machine& ReplaceMachine() {
        std::destroy_at(&machine);
        std::construct_at(&machine);
        PlaceDeviceBeneath();
        machine.Install();
        return machine;
    }
    // The suites run once more with the Linux device beneath the machine.
    void PlaceDeviceBeneath() {
#ifdef __linux__
        PlaceDeviceBeneathIfAsked(machine);
#endif
    }
    sim::Machine machine;
};

}  // namespace galvor::testing
