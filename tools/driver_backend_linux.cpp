#include "device_channel.h"
#include "galvor_debug.h"
#include "linux_driver.h"

namespace galvor::tool {
namespace {

class Vfio : public Backend {
public:
    Vfio(const GalvorDevice& device, std::string sysfsRoot) : device_(device), sysfsRoot_(std::move(sysfsRoot)) {}
    std::unique_ptr<DriverChannel> OpenChannel() override { return OpenDeviceChannel(device_); }
    // The device says what it found missing when it could not be opened.
    std::string MissingDriver() const override { return GalvorSystemDeviceProblem(); }
    std::string SetupProblem() const override { return GalvorSystemDeviceProblem(); }
    std::string LibraryReason() const override { return GalvorLastFailure(); }
    const Simulation* Simulated() const override { return nullptr; }
    std::string SysfsRoot() const override { return sysfsRoot_; }

private:
    GalvorDevice device_;
    std::string sysfsRoot_;
};

}  // namespace

std::unique_ptr<Backend> LinuxDriver(const GalvorDevice& device, std::string sysfsRoot) {
    return std::make_unique<Vfio>(device, std::move(sysfsRoot));
}

BackendStart StartDriver() {
    GalvorDevice device{};
    GalvorSystemDevice(&device);
    return {LinuxDriver(device), "", 0};
}

}  // namespace galvor::tool
