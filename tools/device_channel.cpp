/*
 * Wraps one open handle of a device table as a DriverChannel: OpenDeviceChannel opens it, Request
 * sends records through it, and destruction closes it.
 */
#include "device_channel.h"

namespace galvor::tool {
namespace {

class DeviceChannel : public DriverChannel {
public:
    DeviceChannel(const GalvorDevice& device, std::int32_t handle) : device_(device), handle_(handle) {}
    ~DeviceChannel() override { device_.close(device_.context, handle_); }
    // A copy would close the same handle a second time.
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    bool Request(std::uint32_t code, void* record, std::uint32_t size) override {
        return device_.control(device_.context, handle_, code, record, size) != 0;
    }

private:
    GalvorDevice device_;
    std::int32_t handle_;
};

}  // namespace

std::unique_ptr<DriverChannel> OpenDeviceChannel(const GalvorDevice& device) {
    const std::int32_t handle = device.open(device.context);
    // Only negative values mean failure; 0 is a handle.
    if (handle < 0) return nullptr;
    return std::make_unique<DeviceChannel>(device, handle);
}

}  // namespace galvor::tool
