#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "console.h"
#include "output.h"

namespace galvor::tool {
namespace {

volatile sig_atomic_t interruptKey = 0;

void OnInterruptKey(int) { interruptKey = 1; }

}  // namespace

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void TakeOverConsole() {
    struct sigaction action {};
    action.sa_handler = OnInterruptKey;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool InterruptKeyPressed() { return interruptKey != 0; }

int InterruptedStatus() { return 128 + SIGINT; }

void EndProcess(int status) {
    if (status == kBrokenPipeStatus) {
        std::fflush(nullptr);
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    std::exit(status);
}

}  // namespace galvor::tool
