#include "platform/wine/shim_unix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/wine/wine_calls.h"

namespace galvor::platform::wine {
namespace {

void* AddressAt(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// Nothing may unwind into Wine's dispatcher: a throw from the device (out
// of memory) fails the call instead.
template <typename Body>
std::int32_t Guarded(Body body) {
    try {
        body();
        return 0;
    } catch (...) {
        return kUnixCallFailed;
    }
}

}  // namespace

std::int32_t HandshakeEntry(void* args) {
    auto& handshake = ArgsAt<GalvorWineHandshakeArgs>(args);
    handshake.interfaceVersion = GALVOR_WINE_INTERFACE_VERSION;
    handshake.calls = ServedCalls();
    return 0;
}

std::int32_t OpenEntry(void* args) {
    return Guarded([&] {
        const GalvorDevice& device = ServedDevice();
        ArgsAt<GalvorWineOpenArgs>(args).handle = device.open(device.context);
    });
}

std::int32_t ControlEntry(void* args) {
    return Guarded([&] {
        auto& control = ArgsAt<GalvorWineControlArgs>(args);
        const GalvorDevice& device = ServedDevice();
        control.served =
            device.control(device.context, control.handle, control.code, AddressAt(control.record), control.size);
    });
}

std::int32_t CloseEntry(void* args) {
    return Guarded([&] {
        const GalvorDevice& device = ServedDevice();
        device.close(device.context, ArgsAt<GalvorWineCloseArgs>(args).handle);
    });
}

std::int32_t ProblemEntry(void* args) {
    const auto& problem = ArgsAt<GalvorWineProblemArgs>(args);
    if (problem.capacity == 0) return kUnixCallFailed;
    auto* text = static_cast<char*>(AddressAt(problem.text));
    const char* line = ServedDeviceProblem();
    const std::size_t length = std::min<std::size_t>(std::strlen(line), problem.capacity - 1);
    std::memcpy(text, line, length);
    text[length] = '\0';
    return 0;
}

}  // namespace galvor::platform::wine
