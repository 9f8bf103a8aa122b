// What serves the tool's commands: a kernel driver, or simulated boards.
// The library reaches either through its own link; the tool keeps one of
// its own for what the exports do not give (PCI locations, configuration
// space, address spaces).
//
// Each program links one way to start each kind: StartSimulatedBoards and
// StartDriver below, one source file each per platform or program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "registers.h"

namespace galvor::tool {

// One open handle of the driver device.
class DriverChannel {
public:
    virtual ~DriverChannel() = default;
    // Sends one request with its record; false when the request failed.
    virtual bool Request(std::uint32_t code, void* record, std::uint32_t size) = 0;
};

// A simulated board's interrupt input.
struct SimulatedInput {
    std::uint32_t raises;  // times it went active
    bool active;
};

// What only simulated boards tell.
class Simulation {
public:
    virtual SimulatedInput Input(std::uint32_t board) const = 0;
    // What a simulated board takes as the acknowledge of its interrupt.
    virtual RegisterWrite Acknowledge() const = 0;

protected:
    ~Simulation() = default;
};

class Backend {
public:
    virtual ~Backend() = default;
    // nullptr when the driver device cannot be opened.
    virtual std::unique_ptr<DriverChannel> OpenChannel() = 0;
    // Why the driver cannot be opened here and what to do about it, where
    // the tool knows more than the library's text for
    // GALVOR_DriverOpenError; empty otherwise.
    virtual std::string MissingDriver() const { return ""; }
    // What the machine's set-up lacked behind the last failed open of a
    // board or enable of its interrupt, and what to do about it; empty where
    // the driver tells nothing more.
    virtual std::string SetupProblem() const { return ""; }
    // The library's reason for the calling thread's last failed export
    // (GalvorLastFailure, galvor_debug.h), where the library has one:
    // GALVOR.dll has none.
    virtual std::string LibraryReason() const { return ""; }
    // nullptr on real boards.
    virtual const Simulation* Simulated() const = 0;
    // Where sysfs is, for the commands that set up real boards (doctor,
    // bind); empty where there is none.
    virtual std::string SysfsRoot() const { return ""; }
};

struct BackendChoice {
    std::optional<std::uint32_t> simulatedBoards;  // --sim N
    std::optional<std::uint32_t> rate;             // --rate HZ
};

// What serves the commands, or in `problem` why nothing can, with the exit
// status that goes with it.
struct BackendStart {
    std::unique_ptr<Backend> backend;
    std::string problem;
    int status = 0;
};
BackendStart StartBackend(const BackendChoice& choice);

BackendStart StartSimulatedBoards(std::uint32_t boards, std::optional<std::uint32_t> rate);
BackendStart StartDriver();

// A driver that is not there: the library cannot open it, and the tool
// says why in `reason`.
std::unique_ptr<Backend> AbsentDriver(std::string reason);

}  // namespace galvor::tool
