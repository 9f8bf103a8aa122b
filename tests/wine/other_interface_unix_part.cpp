// A Unix part of another version of the shim's interface, as a user who
// mixed two installations would have: its table holds only a handshake
// that answers the next version. The PE part must refuse it and call
// nothing else.
#include <iterator>

#include "platform/wine/shim_unix.h"
#include "platform/wine/wine_calls.h"

namespace galvor::testing {
namespace {

std::int32_t NextVersionHandshake(void* args) {
    auto& handshake = platform::wine::ArgsAt<GalvorWineHandshakeArgs>(args);
    handshake.interfaceVersion = GALVOR_WINE_INTERFACE_VERSION + 1;
    handshake.calls = 1;
    return 0;
}

constexpr GalvorDevice kUnopenable{nullptr, [](void*) { return -1; },
                                   [](void*, std::int32_t, std::uint32_t, void*, std::uint32_t) { return 0; },
                                   [](void*, std::int32_t) {}};

}  // namespace
}  // namespace galvor::testing

extern "C" {
[[gnu::visibility("default")]] extern const galvor::platform::wine::UnixEntry __wine_unix_call_funcs[];
const galvor::platform::wine::UnixEntry __wine_unix_call_funcs[] = {galvor::testing::NextVersionHandshake};
}

namespace galvor::platform::wine {

const GalvorDevice& ServedDevice() { return testing::kUnopenable; }
const char* ServedDeviceProblem() { return ""; }
std::uint32_t ServedCalls() { return static_cast<std::uint32_t>(std::size(__wine_unix_call_funcs)); }

}  // namespace galvor::platform::wine
