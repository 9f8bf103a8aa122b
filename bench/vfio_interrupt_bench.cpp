// The interrupt path natively on the Linux device, over the fake of its
// system beneath a simulated machine: the baseline of the Wine benchmark,
// built as 32-bit Linux code in the Windows build's own Linux build, as the
// shim's Unix part is. Prints the figures and, last, the median in
// nanoseconds (p50_ns=N), as the Wine program does.
#include <cstdio>
#include <memory>

#include "fake_vfio.h"
#include "galvor.h"
#include "galvor_bridge.h"
#include "machine.h"
#include "raise_to_callback.h"

namespace galvor::bench {
namespace {

constexpr int kRounds = 20000;
constexpr auto kBudget = std::chrono::seconds(3);

sim::PciCard* card = nullptr;

int Run() {
    sim::Machine machine;
    machine.SetLogging(false);
    machine.PlaceBeneath(std::make_unique<testing::FakeVfio>());
    machine.Install();
    card = &machine.AddBoard();
    if (GALVOR_DriverInit() != GALVOR_NoError || GALVOR_DetectBoards() != 1 || GALVOR_OpenBoard(1, 1) != GALVOR_NoError) {
        std::fprintf(stderr, "galvor_vfio_interrupt_bench: the simulated board did not open\n");
        return 1;
    }
    const PlayedBoard played{[](bool active) { card->SetLocalInterrupt(active); },
                             [] { return card->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL); }};
    const RaiseToCallback figures = MeasureRaiseToCallback(1, played, kRounds, kBudget);
    GALVOR_CloseAll();
    if (figures.rounds == 0) {
        std::fprintf(stderr, "galvor_vfio_interrupt_bench: no interrupt came\n");
        return 1;
    }
    std::printf("interrupt raise to callback, native Linux device over the fake VFIO (%d rounds): p50 %.2f us, "
                "p99 %.2f us\np50_ns=%.0f\n",
                figures.rounds, figures.p50Microseconds, figures.p99Microseconds, figures.p50Microseconds * 1000);
    return 0;
}

}  // namespace
}  // namespace galvor::bench

int main() { return galvor::bench::Run(); }
