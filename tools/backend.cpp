/*
 * Chooses what serves the commands: a board count starts simulated boards, a rate without one is
 * refused with status 2, and with neither the linked driver starts.
 */
#include "backend.h"

namespace galvor::tool {
namespace {

class Absent : public Backend {
public:
    explicit Absent(std::string reason) : reason_(std::move(reason)) {}
    std::unique_ptr<DriverChannel> OpenChannel() override { return nullptr; }
    std::string MissingDriver() const override { return reason_; }
    const Simulation* Simulated() const override { return nullptr; }

private:
    std::string reason_;
};

}  // namespace

std::unique_ptr<Backend> AbsentDriver(std::string reason) { return std::make_unique<Absent>(std::move(reason)); }

BackendStart StartBackend(const BackendChoice& choice) {
    // Tests whether a count was given, not its value, so --sim 0 still means simulation.
    if (choice.simulatedBoards) return StartSimulatedBoards(*choice.simulatedBoards, choice.rate);
    if (choice.rate) return {nullptr, "--rate: only simulated boards have a rate (--sim N)", 2};
    return StartDriver();
}

}  // namespace galvor::tool
