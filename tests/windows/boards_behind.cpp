#include "boards_behind.h"

#include <cstdlib>
#include <vector>

#include "driver_boundary.h"
#include "machine.h"
#include "sim_client.h"

namespace galvor::testing {
namespace {

class SimulatorAtBoundary final : public BoardsBehind {
public:
    std::string Serve(HMODULE dll) override { return boundary_.Redirect(dll); }

    std::uint32_t AddBoard(bool portWindow) override {
        cards_.push_back(&machine_.AddBoard({.boardWindow = portWindow ? sim::WindowKind::Io : sim::WindowKind::Memory}));
        return static_cast<std::uint32_t>(cards_.size() - 1);
    }
    void AddCard(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                 std::uint16_t subsystem) override {
        cards_.push_back(&machine_.AddCard(vendor, device, subsystemVendor, subsystem));
    }

    void SetInput(std::uint32_t card, bool active) override { cards_.at(card)->SetLocalInterrupt(active); }
    std::uint32_t BridgeRegister(std::uint32_t card, std::uint32_t offset) override {
        return cards_.at(card)->BridgeRegister(offset);
    }
    std::uint8_t* BoardWindow(std::uint32_t card) override { return cards_.at(card)->BoardWindow(); }
    std::uint32_t BoardWindowBytes(std::uint32_t card) override { return cards_.at(card)->BoardWindowBytes(); }

    int OpenHandles() override { return machine_.OpenHandles(); }
    int HandlesOpened() override { return boundary_.HandlesGivenOut(); }
    int Registrations() override { return machine_.Registrations(); }
    int PendingWaits() override { return machine_.PendingWaits(); }
    int EnabledInterrupts() override { return machine_.EnabledInterrupts(); }
    int DriverThreads() override { return machine_.DeviceThreadRunning() ? 1 : 0; }
    std::vector<std::string> Faults() override {
        std::vector<std::string> faults = boundary_.Violations();
        for (std::string& unclosed : boundary_.UnclosedHandles()) faults.push_back(std::move(unclosed));
        return faults;
    }

private:
    sim::Machine machine_;
    sim::DriverBoundary boundary_{machine_.Device()};
    std::vector<sim::PciCard*> cards_;  // stable: the machine keeps its cards in place
};

// The machine lives in the shim's Unix part, which runs its threads out of
// Wine's sight: Wine counts none of them as the process's.
class SimulatorBehindShim final : public BoardsBehind {
public:
    ~SimulatorBehindShim() override { GalvorWineSimEnd(); }

    std::string Serve(HMODULE) override {
        const char* refused = GalvorWineSimConnect();
        return refused != nullptr ? refused : "";
    }

    std::uint32_t AddBoard(bool portWindow) override { return GalvorWineSimAddBoard(portWindow ? 1 : 0); }
    void AddCard(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                 std::uint16_t subsystem) override {
        GalvorWineSimAddCard(vendor, device, subsystemVendor, subsystem);
    }

    void SetInput(std::uint32_t card, bool active) override { GalvorWineSimSetInput(card, active ? 1 : 0); }
    std::uint32_t BridgeRegister(std::uint32_t card, std::uint32_t offset) override {
        return GalvorWineSimBridgeRegister(card, offset);
    }
    std::uint8_t* BoardWindow(std::uint32_t card) override { return GalvorWineSimBoardWindow(card, nullptr); }
    std::uint32_t BoardWindowBytes(std::uint32_t card) override {
        std::uint32_t bytes = 0;
        GalvorWineSimBoardWindow(card, &bytes);
        return bytes;
    }

    int OpenHandles() override { return GalvorWineSimCountsNow().openHandles; }
    int HandlesOpened() override { return GalvorWineSimCountsNow().handlesOpened; }
    int Registrations() override { return GalvorWineSimCountsNow().registrations; }
    int PendingWaits() override { return GalvorWineSimCountsNow().pendingWaits; }
    int EnabledInterrupts() override { return GalvorWineSimCountsNow().enabledInterrupts; }
    int DriverThreads() override { return 0; }
    // The simulated machine refuses what the kernel driver would; the
    // scenarios check the handles it holds.
    std::vector<std::string> Faults() override { return {}; }
};

}  // namespace

std::unique_ptr<BoardsBehind> MakeBoardsBehind() {
    const char* wineDllPath = std::getenv("WINEDLLPATH");
    if (wineDllPath != nullptr && wineDllPath[0] != '\0') return std::make_unique<SimulatorBehindShim>();
    return std::make_unique<SimulatorAtBoundary>();
}

}  // namespace galvor::testing
