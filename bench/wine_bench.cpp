// GALVOR.dll under Wine, reaching a simulated board through the Wine shim
// as an application on a Linux machine with boards reaches a real one:
// - the word exports through the mapped window against the floor of an
//   exported call (call_floor.h) in this same program: that path makes no
//   unix call;
// - an interrupt from the board's input going active to its callback's
//   entry, measured with the same loop as the native Linux device's
//   baseline (vfio_interrupt_bench.cpp); scripts/bench.sh runs the two in
//   turns and compares their medians. Prints the figures and, last, the
//   median in nanoseconds (p50_ns=N).
//   WINEDLLPATH=<build>/wine-sim galvor_wine_bench FLOOR_LIBRARY
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "call_floor.h"
#include "call_timing.h"
#include "galvor.h"
#include "galvor_bridge.h"
#include "raise_to_callback.h"
#include "sim_client.h"

namespace galvor::bench {
namespace {

constexpr std::uint32_t kBoard = 1;
constexpr std::uint32_t kCard = 0;
constexpr std::uint32_t kOffset = 2;  // an aligned word of the board window
constexpr int kCalls = 4'000'000;
constexpr double kRegisterAim = 1.5;
constexpr int kRounds = 20000;
constexpr auto kBudget = std::chrono::seconds(3);

template <typename Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

int Run(const char* floorPath) {
    const HMODULE floor = LoadLibraryA(floorPath);
    const auto setWindow = Export<decltype(&GalvorFloorSetWindow)>(floor, "GalvorFloorSetWindow");
    const auto floorRead = Export<decltype(&GalvorFloorReadWord)>(floor, "GalvorFloorReadWord");
    const auto floorWrite = Export<decltype(&GalvorFloorWriteWord)>(floor, "GalvorFloorWriteWord");
    if (setWindow == nullptr || floorRead == nullptr || floorWrite == nullptr) {
        std::fprintf(stderr, "galvor_wine_bench: cannot load %s\n", floorPath);
        return 1;
    }
    if (const char* refused = GalvorWineSimConnect()) {
        std::fprintf(stderr, "galvor_wine_bench: %s\n", refused);
        return 1;
    }
    GalvorWineSimAddBoard(0);
    if (GALVOR_DriverInit() != GALVOR_NoError || GALVOR_DetectBoards() != 1 ||
        GALVOR_OpenBoard(kBoard, 1) != GALVOR_NoError) {
        std::fprintf(stderr, "galvor_wine_bench: the simulated board did not open through the shim\n");
        return 1;
    }
    // The floor reaches the same bytes through the board's own mapping, and
    // both are called through the addresses looked up.
    setWindow(GalvorWineSimBoardWindow(kCard, nullptr));
    const HMODULE dll = GetModuleHandleA("GALVOR.dll");
    std::printf("GALVOR.dll under Wine through the shim (medians of %d rounds in turns):\n", kCallRounds);
    CompareMemoryWords(kBoard, kOffset, kRegisterAim, kCalls, Export<ReadWordFunction>(dll, "GALVOR_ReadWord"),
                       Export<WriteWordFunction>(dll, "GALVOR_WriteWord"), floorRead, floorWrite);

    const PlayedBoard played{[](bool active) { GalvorWineSimSetInput(kCard, active ? 1 : 0); },
                             [] { return GalvorWineSimBridgeRegister(kCard, GALVOR_BRIDGE_INTERRUPT_CONTROL); }};
    const RaiseToCallback figures = MeasureRaiseToCallback(kBoard, played, kRounds, kBudget);
    GALVOR_CloseAll();
    GalvorWineSimEnd();
    if (figures.rounds == 0) {
        std::fprintf(stderr, "galvor_wine_bench: no interrupt came\n");
        return 1;
    }
    std::printf("  interrupt raise to callback (%d rounds): p50 %.2f us, p99 %.2f us\np50_ns=%.0f\n", figures.rounds,
                figures.p50Microseconds, figures.p99Microseconds, figures.p50Microseconds * 1000);
    return 0;
}

}  // namespace
}  // namespace galvor::bench

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: galvor_wine_bench FLOOR_LIBRARY\n");
        return 2;
    }
    return galvor::bench::Run(argv[1]);
}
