// The DLL's load notifications: only process attach does anything. A load
// entry point is the one place below the board layer that calls up into it.
#include <windows.h>

#include "board/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) galvor::board::ProcessAttach();
    return TRUE;
}
