// A simulated machine installed as the library's driver for one test.
#pragma once

#include <gtest/gtest.h>

#include "galvor.h"
#include "machine.h"
#include "test_support.h"

namespace galvor::testing {

class SimulatedMachine : public ::testing::Test {
protected:
    void SetUp() override { machine.Install(); }
    // The process's threads less the simulator's own device thread, which
    // comes and goes with the machine's registrations and interrupts.
    int LibraryThreads() const { return ProcessThreads() - (machine.DeviceThreadRunning() ? 1 : 0); }
    sim::Machine machine;
};

}  // namespace galvor::testing
