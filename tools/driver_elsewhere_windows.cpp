// galvor-tool-sim.exe links the library's code to serve it from the
// simulator, and so has no way to the kernel driver: galvor-tool.exe does.
#include "backend.h"

namespace galvor::tool {

BackendStart StartDriver() {
    return {AbsentDriver("galvor-tool-sim.exe serves simulated boards only (--sim N); galvor-tool.exe reaches the "
                         "kernel driver"),
            "", 0};
}

}  // namespace galvor::tool
