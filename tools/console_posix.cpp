#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "console.h"
#include "output.h"

namespace galvor::tool {
namespace {

// The signal that interrupted the tool; 0 until one has.
volatile sig_atomic_t interruption = 0;

void OnInterruption(int signal) { interruption = signal; }

}  // namespace

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void TakeOverConsole() {
    struct sigaction action {};
    // Without SA_RESTART: a read that the signal meets ends with EINTR.
    action.sa_handler = OnInterruption;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return interruption != 0; }

int InterruptedStatus() { return 128 + (interruption != 0 ? interruption : SIGINT); }

void EndProcess(int status) {
    if (status == kBrokenPipeStatus) {
        std::fflush(nullptr);
        // The default action has to be back before the raise, since an ignored signal would do
        // nothing.
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    std::exit(status);
}

}  // namespace galvor::tool
