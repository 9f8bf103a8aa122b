// A DLL of the library's code that starts one library thread, which runs
// until the given event is set.
#include <windows.h>

#include "platform/platform.h"

namespace {

void WaitForRelease(void* event) { WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

}  // namespace

extern "C" __declspec(dllexport) BOOL StartProbeThread(HANDLE release) {
    using namespace galvor::platform;
    Thread* thread = StartThread(WaitForRelease, release, StackSize::Small);
    if (thread == nullptr) return FALSE;
    ReleaseThread(thread);
    return TRUE;
}
