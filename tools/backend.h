// What serves the tool's commands: the kernel driver, or simulated boards.
// The library reaches either through its own link; the tool keeps one of
// its own for what the exports do not give (PCI locations, configuration
// space, address spaces).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace galvor::tool {

// One open handle of the driver device.
class DriverChannel {
public:
    virtual ~DriverChannel() = default;
    // Sends one request with its record; false when the request failed.
    virtual bool Request(std::uint32_t code, void* record, std::uint32_t size) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // nullptr when the driver device cannot be opened.
    virtual std::unique_ptr<DriverChannel> OpenChannel() = 0;
    virtual bool Simulated() const = 0;
    // Simulated boards: the times board n's interrupt input was raised.
    virtual std::optional<std::uint32_t> Raises(std::uint32_t board) const = 0;
};

struct BackendChoice {
    std::optional<std::uint32_t> simulatedBoards;  // --sim N
    std::uint32_t rate = 1000;                     // --rate HZ
};

// Starts what serves the commands, or says in `problem` why it cannot,
// with the exit status that goes with it.
struct BackendStart {
    std::unique_ptr<Backend> backend;
    std::string problem;
    int status = 0;
};
BackendStart StartBackend(const BackendChoice& choice);

}  // namespace galvor::tool
