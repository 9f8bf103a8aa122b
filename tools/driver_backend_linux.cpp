/*
 * Serves the commands through the device table that GalvorSystemDevice fills. StartDriver itself
 * reports no problem: a device that cannot be opened shows in OpenChannel's nullptr and the texts
 * beside it.
 */
#include "device_channel.h"
#include "linux_driver.h"

namespace galvor::tool {
namespace {

class Vfio : public Backend {
public:
    explicit Vfio(const GalvorDevice& device) : device_(device) {}
    std::unique_ptr<DriverChannel> OpenChannel() override { return OpenDeviceChannel(device_); }
    // The device says what it found missing when it could not be opened.
    std::string MissingDriver() const override { return GalvorSystemDeviceProblem(); }
    std::string SetupProblem() const override { return GalvorSystemDeviceProblem(); }
    const Simulation* Simulated() const override { return nullptr; }

private:
    // A copy, because the table in StartDriver is a local that ends with the call.
    GalvorDevice device_;
};

}  // namespace

std::unique_ptr<Backend> LinuxDriver(const GalvorDevice& device) { return std::make_unique<Vfio>(device); }

BackendStart StartDriver() {
    GalvorDevice device{};
    GalvorSystemDevice(&device);
    return {LinuxDriver(device), "", 0};
}

}  // namespace galvor::tool
