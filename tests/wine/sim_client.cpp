#include "sim_client.h"

#include <windows.h>

#include <cstdio>

#include "platform/wine/unix_call.h"

namespace {

using galvor::platform::wine::CallUnixPart;
using galvor::platform::wine::Finding;
using galvor::platform::wine::Refusal;
using galvor::platform::wine::UnixPart;

UnixPart part;
char refused[GALVOR_WINE_PROBLEM_BYTES];

template <typename Args>
bool Call(std::uint32_t entry, Args& args) {
    return part.calls > entry && CallUnixPart(part, entry, &args) == 0;
}

}  // namespace

extern "C" {

const char* GalvorWineSimConnect(void) {
    const HMODULE shim = LoadLibraryA(GALVOR_WINE_SHIM_DLL);
    if (shim == nullptr) {
        std::snprintf(refused, sizeof refused, "%s not found beside the program (error %lu)", GALVOR_WINE_SHIM_DLL,
                      GetLastError());
        return refused;
    }
    const Finding found = galvor::platform::wine::FindUnixPart(shim);
    if (found.refusal != Refusal::None) {
        galvor::platform::wine::DescribeRefusal(found, refused, sizeof refused);
        return refused;
    }
    if (found.part.calls < GALVOR_WINE_SIM_CALLS) {
        std::snprintf(refused, sizeof refused,
                      "the shim's Unix part serves no simulated boards: WINEDLLPATH names the installed one");
        return refused;
    }
    part = found.part;
    return nullptr;
}

uint32_t GalvorWineSimAddBoard(int portWindow) {
    GalvorWineSimAddBoardArgs args{portWindow != 0 ? 1u : 0u, UINT32_MAX};
    return Call(GALVOR_WINE_SIM_ADD_BOARD, args) ? args.card : UINT32_MAX;
}

uint32_t GalvorWineSimAddCard(uint16_t vendor, uint16_t device, uint16_t subsystemVendor, uint16_t subsystem) {
    GalvorWineSimAddCardArgs args{vendor, device, subsystemVendor, subsystem, UINT32_MAX};
    return Call(GALVOR_WINE_SIM_ADD_CARD, args) ? args.card : UINT32_MAX;
}

void GalvorWineSimSetInput(uint32_t card, int active) {
    GalvorWineSimInputArgs args{card, active != 0 ? 1u : 0u};
    Call(GALVOR_WINE_SIM_SET_INPUT, args);
}

uint32_t GalvorWineSimBridgeRegister(uint32_t card, uint32_t offset) {
    GalvorWineSimRegisterArgs args{card, offset, UINT32_MAX};
    return Call(GALVOR_WINE_SIM_BRIDGE_REGISTER, args) ? args.value : UINT32_MAX;
}

uint8_t* GalvorWineSimBoardWindow(uint32_t card, uint32_t* bytes) {
    GalvorWineSimWindowArgs args{card, 0, 0};
    const bool found = Call(GALVOR_WINE_SIM_BOARD_WINDOW, args);
    if (bytes != nullptr) *bytes = found ? args.bytes : 0;
    return found ? reinterpret_cast<uint8_t*>(static_cast<std::uintptr_t>(args.address)) : nullptr;
}

GalvorWineSimCounts GalvorWineSimCountsNow(void) {
    GalvorWineSimCounts counts{};
    Call(GALVOR_WINE_SIM_COUNTS, counts);
    return counts;
}

void GalvorWineSimEnd(void) {
    GalvorWineSimCounts unused{};
    Call(GALVOR_WINE_SIM_END, unused);
}

}  // extern "C"
