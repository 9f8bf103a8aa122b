#include <signal.h>
#include <unistd.h>

#include "console.h"

namespace galvor::tool {
namespace {

volatile sig_atomic_t interruptKey = 0;

void OnInterruptKey(int) { interruptKey = 1; }

}  // namespace

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void CatchInterruptKey() {
    struct sigaction action {};
    action.sa_handler = OnInterruptKey;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool InterruptKeyPressed() { return interruptKey != 0; }

}  // namespace galvor::tool
