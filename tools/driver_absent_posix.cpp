// Without --sim on POSIX: no kernel driver serves the library here.
#include "backend.h"

namespace galvor::tool {

BackendStart StartDriver() {
    return {AbsentDriver("there is no kernel driver on this system; --sim N runs the commands on N simulated boards"),
            "", 0};
}

}  // namespace galvor::tool
