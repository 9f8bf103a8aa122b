// galvor-tool.exe links none of the library's code, so it cannot serve the
// library from a simulator: galvor-tool-sim.exe does.
#include "backend.h"

namespace galvor::tool {

BackendStart StartSimulatedBoards(std::uint32_t, std::optional<std::uint32_t>) {
    return {nullptr, "--sim: simulated boards are served by galvor-tool-sim.exe", 2};
}

}  // namespace galvor::tool
