// The terminal and process the tool runs in: whether output goes to a
// terminal; Ctrl-C, and on POSIX SIGTERM, which end a wait for interrupts
// cleanly instead of the process; and a reader that closes the pipe, which
// ends the command once its boards are released instead of the process at
// once.
#pragma once

#include <cstdio>

namespace galvor::tool {

bool IsTerminal(std::FILE* stream);
// From then on Ctrl-C (SIGINT) and SIGTERM only set the flag that
// Interrupted reads, and a write to a closed pipe fails (EPIPE) instead of
// ending the process.
void TakeOverConsole();
bool Interrupted();
// The exit status of a tool that the signal ended: 128 and the signal's
// number, as a shell reports a program that it ended (130 after Ctrl-C).
int InterruptedStatus();
// Ends the process with the tool's exit status; after a broken pipe as the
// system ends a program that writes to one, so that the shell sees the same.
[[noreturn]] void EndProcess(int status);

}  // namespace galvor::tool
