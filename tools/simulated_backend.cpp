// Simulated demo boards, served through the library's device seam. There is
// no kernel driver outside Windows, so without --sim nothing serves.
#include <vector>

#include "backend.h"
#include "machine.h"

namespace galvor::tool {
namespace {

class DeviceTableChannel : public DriverChannel {
public:
    DeviceTableChannel(const GalvorDevice& device, std::int32_t handle) : device_(device), handle_(handle) {}
    ~DeviceTableChannel() override { device_.close(device_.context, handle_); }
    DeviceTableChannel(const DeviceTableChannel&) = delete;
    DeviceTableChannel& operator=(const DeviceTableChannel&) = delete;

    bool Request(std::uint32_t code, void* record, std::uint32_t size) override {
        return device_.control(device_.context, handle_, code, record, size) != 0;
    }

private:
    GalvorDevice device_;
    std::int32_t handle_;
};

class SimulatedBackend : public Backend {
public:
    SimulatedBackend(std::uint32_t boards, std::uint32_t rate) {
        for (std::uint32_t i = 0; i < boards; ++i) cards_.push_back(&machine_.AddDemoBoard({.raisesPerSecond = rate}));
        machine_.Install();
    }

    std::unique_ptr<DriverChannel> OpenChannel() override {
        const GalvorDevice device = machine_.Device();
        const std::int32_t handle = device.open(device.context);
        if (handle < 0) return nullptr;
        return std::make_unique<DeviceTableChannel>(device, handle);
    }
    bool Simulated() const override { return true; }
    // Every demo board matches, so board n is the n-th card.
    std::optional<std::uint32_t> Raises(std::uint32_t board) const override {
        if (board < 1 || board > cards_.size()) return std::nullopt;
        return cards_[board - 1]->LocalInterruptRaises();
    }

private:
    sim::Machine machine_;
    std::vector<sim::PciCard*> cards_;
};

}  // namespace

BackendStart StartBackend(const BackendChoice& choice) {
    if (!choice.simulatedBoards) {
        return {nullptr, "there is no kernel driver on this system; use --sim N to run on N simulated boards", 1};
    }
    return {std::make_unique<SimulatedBackend>(*choice.simulatedBoards, choice.rate), "", 0};
}

}  // namespace galvor::tool
