// Simulated demo boards, served through the library's device seam: the one
// part of the tool that knows the simulator.
#include <vector>

#include "backend.h"
#include "device_channel.h"
#include "galvor_debug.h"
#include "machine.h"

namespace galvor::tool {
namespace {

// Used when no rate is given. Such a start skips the range check in StartSimulatedBoards, so the
// assertion below holds this value to the upper limit.
constexpr std::uint32_t kDefaultRate = 1000;
static_assert(kDefaultRate <= sim::kMostDemoRaisesPerSecond);

class SimulatedBackend : public Backend, public Simulation {
public:
    SimulatedBackend(std::uint32_t boards, std::uint32_t rate) {
        for (std::uint32_t i = 0; i < boards; ++i) cards_.push_back(&machine_.AddDemoBoard({.raisesPerSecond = rate}));
        machine_.Install();
    }

    std::unique_ptr<DriverChannel> OpenChannel() override { return OpenDeviceChannel(machine_.Device()); }
    std::string MissingDriver() const override { return "the simulated driver cannot be opened"; }
    std::string LibraryReason() const override { return GalvorLastFailure(); }
    const Simulation* Simulated() const override { return this; }

    // Every demo board matches, so board n is the n-th card.
    SimulatedInput Input(std::uint32_t board) const override {
        // Board numbers start at 1: board 1 reads cards_[0]. Board 0 wraps to index 4294967295,
        // and at() throws std::out_of_range for it as for a number past the last card.
        const sim::PciCard& card = *cards_.at(board - 1);
        return {card.LocalInterruptRaises(), card.LocalInterruptActive()};
    }
    RegisterWrite Acknowledge() const override { return {{Window::Board, sim::kDemoAcknowledge, 1}, 1}; }

private:
    sim::Machine machine_;
    // Pointers to the cards added to machine_, in the order of their adding, which Input relies
    // on; this vector doesn't free them.
    std::vector<sim::PciCard*> cards_;
};

}  // namespace

BackendStart StartSimulatedBoards(std::uint32_t boards, std::optional<std::uint32_t> rate) {
    // Checked before a machine is built: a rate of 0 is refused with status 2, while an absent one
    // passes and becomes kDefaultRate.
    if (rate && (*rate < 1 || *rate > sim::kMostDemoRaisesPerSecond)) {
        return {nullptr,
                "--rate " + std::to_string(*rate) + ": simulated boards raise 1 to " +
                    std::to_string(sim::kMostDemoRaisesPerSecond) + " interrupts a second",
                2};
    }
    return {std::make_unique<SimulatedBackend>(boards, rate.value_or(kDefaultRate)), "", 0};
}

}  // namespace galvor::tool
