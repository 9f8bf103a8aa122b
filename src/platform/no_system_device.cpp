// Systems without a driver device of their own: the driver cannot be opened
// until a program installs a device.
#include "platform/system_device.h"

#include <cstdint>

namespace galvor::platform {
namespace {

std::int32_t OpenNothing(void*) { return -1; }
std::int32_t ControlNothing(void*, std::int32_t, std::uint32_t, void*, std::uint32_t) { return 0; }
void CloseNothing(void*, std::int32_t) {}

}  // namespace

const GalvorDevice& SystemDevice() {
    static const GalvorDevice none{nullptr, OpenNothing, ControlNothing, CloseNothing};
    return none;
}

const char* SystemDeviceProblem() { return ""; }

}  // namespace galvor::platform
