#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>

#include <atomic>

#include "console.h"

namespace galvor::tool {
namespace {

std::atomic<bool> interruptKey{false};

// Runs on a thread of the system's own; the process goes on.
BOOL WINAPI OnControlKey(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interruptKey = true;
    return TRUE;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void CatchInterruptKey() { SetConsoleCtrlHandler(OnControlKey, TRUE); }

bool InterruptKeyPressed() { return interruptKey; }

}  // namespace galvor::tool
