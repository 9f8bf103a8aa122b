#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>

#include <atomic>
#include <cstdlib>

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

// A write to a closed pipe fails here without any signal.
void TakeOverConsole() { SetConsoleCtrlHandler(OnControlKey, TRUE); }

bool Interrupted() { return interruptKey; }

// What a POSIX shell reports of a program that Ctrl-C ended, as the tool
// ends elsewhere.
int InterruptedStatus() { return 130; }

void EndProcess(int status) { std::exit(status); }

}  // namespace galvor::tool
