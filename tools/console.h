// The terminal the tool runs in: whether output goes to one, and Ctrl-C,
// which ends a wait for interrupts cleanly instead of the process.
#pragma once

#include <cstdio>

namespace galvor::tool {

bool IsTerminal(std::FILE* stream);
// From then on Ctrl-C only sets the flag that InterruptKeyPressed reads.
void CatchInterruptKey();
bool InterruptKeyPressed();

}  // namespace galvor::tool
