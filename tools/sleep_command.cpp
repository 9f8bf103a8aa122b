#include <algorithm>
#include <chrono>
#include <thread>

#include "commands.h"
#include "console.h"

namespace galvor::tool {

int Sleep(const Step& step) {
    // Short enough that Ctrl-C ends the wait at once to the eye.
    constexpr std::chrono::duration<double> kSlice = std::chrono::milliseconds(5);
    const std::chrono::duration<double> wait(step.command->sleepSeconds);
    const auto start = std::chrono::steady_clock::now();
    for (auto waited = std::chrono::duration<double>::zero(); waited < wait && !Interrupted();
         waited = std::chrono::steady_clock::now() - start) {
        std::this_thread::sleep_for(std::min(kSlice, wait - waited));
    }
    return 0;
}

}  // namespace galvor::tool
