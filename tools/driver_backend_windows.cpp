// The kernel driver, reached as the library reaches it. This program loads
// the library as any application does and links none of its code.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "backend.h"
#include "galvor_windows.h"

namespace galvor::tool {
namespace {

class WindowsDriverChannel : public DriverChannel {
public:
    explicit WindowsDriverChannel(HANDLE device) : device_(device) {}
    ~WindowsDriverChannel() override { CloseHandle(device_); }
    WindowsDriverChannel(const WindowsDriverChannel&) = delete;
    WindowsDriverChannel& operator=(const WindowsDriverChannel&) = delete;

    bool Request(std::uint32_t code, void* record, std::uint32_t size) override {
        return GalvorDriverRequest(device_, code, record, size) != 0;
    }

private:
    HANDLE device_;
};

class DriverBackend : public Backend {
public:
    std::unique_ptr<DriverChannel> OpenChannel() override {
        const HANDLE device = GalvorOpenDriverDevice();
        if (device == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<WindowsDriverChannel>(device);
    }
    const Simulation* Simulated() const override { return nullptr; }
};

}  // namespace

BackendStart StartDriver() { return {std::make_unique<DriverBackend>(), "", 0}; }

}  // namespace galvor::tool
