// A simulated machine installed as the library's driver for one test.
#pragma once

#include <gtest/gtest.h>

#include "galvor.h"
#include "machine.h"

namespace galvor::testing {

class SimulatedMachine : public ::testing::Test {
protected:
    void SetUp() override { machine.Install(); }
    sim::Machine machine;
};

}  // namespace galvor::testing
