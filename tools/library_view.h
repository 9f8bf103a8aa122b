// What the tool knows of the library and the boards while one invocation
// runs: the commands of a script share it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend.h"
#include "pci_probe.h"

namespace galvor::tool {

struct LibraryView {
    bool ready = false;  // GALVOR_DriverInit succeeded and GALVOR_DetectBoards ran
    std::uint32_t detected = 0;  // the boards GALVOR_DetectBoards counted
    std::uint32_t driverVersion = 0;
    // The tool's own channel to the driver, for what the exports do not
    // give: locations, configuration space, address spaces.
    std::unique_ptr<DriverChannel> channel;
    std::vector<ProbedBoard> boards;  // as the driver lists them
};

}  // namespace galvor::tool
