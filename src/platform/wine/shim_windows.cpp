// The Wine shim's PE part, galvorwine.dll: GALVOR.dll's driver device under
// Wine. Each export passes its call to the Unix part through one unix call
// on the calling thread, so a request that blocks (an interrupt wait)
// blocks that thread alone. The Unix part is found, and its interface
// checked, at the first call (unix_call.h says what is checked); a shim
// that refuses answers every open with -1 and says why.
#include <windows.h>

#include <cstdint>
#include <type_traits>

#include "platform/wine/shim_exports.h"
#include "platform/wine/unix_call.h"
#include "platform/wine/wine_calls.h"

namespace {

using galvor::platform::wine::CallUnixPart;
using galvor::platform::wine::Finding;
using galvor::platform::wine::Refusal;

HMODULE shimModule = nullptr;

// Found once, by the first call (never in DllMain: it loads the Unix part).
const Finding& UnixPart() {
    static const Finding finding = galvor::platform::wine::FindUnixPart(shimModule);
    return finding;
}

std::uint64_t AddressOf(void* storage) { return reinterpret_cast<std::uintptr_t>(storage); }

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        shimModule = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

__declspec(dllexport) std::int32_t GalvorWineOpen() {
    const Finding& found = UnixPart();
    if (found.refusal != Refusal::None) return -1;
    GalvorWineOpenArgs args{-1};
    if (CallUnixPart(found.part, GALVOR_WINE_CALL_OPEN, &args) != 0) return -1;
    return args.handle;
}

__declspec(dllexport) std::int32_t GalvorWineControl(std::int32_t handle, std::uint32_t code, void* record,
                                                     std::uint32_t size) {
    const Finding& found = UnixPart();
    if (found.refusal != Refusal::None) return 0;
    GalvorWineControlArgs args{handle, code, AddressOf(record), size, 0};
    if (CallUnixPart(found.part, GALVOR_WINE_CALL_CONTROL, &args) != 0) return 0;
    return args.served;
}

__declspec(dllexport) void GalvorWineClose(std::int32_t handle) {
    const Finding& found = UnixPart();
    if (found.refusal != Refusal::None) return;
    GalvorWineCloseArgs args{handle};
    CallUnixPart(found.part, GALVOR_WINE_CALL_CLOSE, &args);
}

__declspec(dllexport) void GalvorWineProblem(char* text, std::uint32_t capacity) {
    if (text == nullptr || capacity == 0) return;
    const Finding& found = UnixPart();
    if (found.refusal != Refusal::None) {
        galvor::platform::wine::DescribeRefusal(found, text, capacity);
        return;
    }
    text[0] = '\0';
    GalvorWineProblemArgs args{AddressOf(text), capacity};
    CallUnixPart(found.part, GALVOR_WINE_CALL_PROBLEM, &args);
}

}  // extern "C"

// The exports are what GALVOR.dll takes them for.
static_assert(std::is_same_v<decltype(&GalvorWineOpen), galvor::platform::wine::ShimOpenFunction>);
static_assert(std::is_same_v<decltype(&GalvorWineControl), galvor::platform::wine::ShimControlFunction>);
static_assert(std::is_same_v<decltype(&GalvorWineClose), galvor::platform::wine::ShimCloseFunction>);
static_assert(std::is_same_v<decltype(&GalvorWineProblem), galvor::platform::wine::ShimProblemFunction>);
