// A tool built without the simulator (GALVOR_BUILD_SIMULATOR=OFF) reaches
// real boards only.
#include "backend.h"

namespace galvor::tool {

BackendStart StartSimulatedBoards(std::uint32_t, std::optional<std::uint32_t>) {
    return {nullptr, "--sim: this galvor-tool was built without simulated boards", 2};
}

}  // namespace galvor::tool
