// The shim's Unix part as installed: the system's own Linux device, the
// boards bound to vfio-pci, in the Wine program's process.
#include <iterator>

#include "platform/system_device.h"
#include "platform/wine/shim_unix.h"

extern "C" {
// The table Wine looks up by this name when the PE part asks for its Unix
// part; its index is the entry's call code.
[[gnu::visibility("default")]] extern const galvor::platform::wine::UnixEntry __wine_unix_call_funcs[];
const galvor::platform::wine::UnixEntry __wine_unix_call_funcs[] = {GALVOR_WINE_DEVICE_ENTRIES};
}

namespace galvor::platform::wine {

const GalvorDevice& ServedDevice() { return SystemDevice(); }
const char* ServedDeviceProblem() { return SystemDeviceProblem(); }
std::uint32_t ServedCalls() { return static_cast<std::uint32_t>(std::size(__wine_unix_call_funcs)); }

}  // namespace galvor::platform::wine
