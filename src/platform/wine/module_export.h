// A Windows module's exports by name, as the Wine code looks them up: the
// shim's in GALVOR.dll, ntdll's in the shim.
#pragma once

#include <windows.h>

namespace galvor::platform::wine {

// ntdll's export that Wine alone has: it gives Wine's version.
inline constexpr char kWineVersionExport[] = "wine_get_version";

// The module's export of that name as a function of the given type;
// nullptr when the module has none.
template <typename Function>
Function ExportOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace galvor::platform::wine
