// Runs checked commands against the library. A session keeps the library's
// state from one command to the next (a script's lines share it) and leaves
// no board open and no interrupt enabled behind it. Before a command runs,
// its boards are resolved and its registers checked against their windows;
// a script's lines are all checked before the first one runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "command_line.h"
#include "galvor.h"
#include "interrupt_count.h"
#include "output.h"
#include "pci_probe.h"

namespace galvor::tool {

class Session {
public:
    Session(Backend& backend, Output& out, std::FILE* err) : backend_(backend), out_(out), err_(err) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The exit status: 0 success, 1 a failure of the library, the boards or
    // the output, 2 a command that cannot run here.
    int Execute(const Command& command);

private:
    // A board as the driver lists it, with the windows the library reaches.
    struct Board {
        PciBoard pci;
        std::vector<AddressSpace> spaces;
        std::optional<AddressSpace> boardWindow, bridgeWindow;
    };
    // A command with the boards it acts on, checked.
    struct Step {
        const Command* command;
        std::vector<const Board*> boards;
    };
    struct Counting {
        bool enabled = false;
        std::chrono::steady_clock::time_point start;
        std::uint32_t raisesAtStart = 0;
        std::optional<RegisterWrite> acknowledge;
    };

    bool Ready(const Command& command);
    int Prepare(const Command& command, Step& step);
    int CheckRegister(const Command& command, const Board& board, const Register& reg, const std::string& text,
                      std::uint32_t count);
    int Refuse(const Command& command, const std::string& problem, int status);
    // Says a failed result on the error stream; true for success.
    bool Report(const Command& command, const std::string& subject, std::int32_t result);
    std::string Explain(std::int32_t result);
    bool Acquire(const Command& command, std::uint32_t board, bool& opened);
    bool Release(const Command& command, std::uint32_t board, bool opened);

    int Run(const Step& step);
    int List(const Step& step);
    int Dump(const Step& step);
    int Access(const Step& step);
    bool AccessOne(const Command& command, const Board& board, std::size_t index);
    int Irq(const Step& step);
    int Demo(const Command& command);
    int Script(const Command& command);
    int Open(const Step& step);
    int Close(const Step& step);
    int Enable(const Step& step);
    int Disable(const Step& step);
    // The set-up of a Linux machine (session_linux.cpp).
    int Doctor(const Step& step);
    int Bind(const Step& step);
    std::optional<RegisterWrite> AcknowledgeOf(const Command& command) const;
    bool StartCounting(const Command& command, std::uint32_t board);
    // Stops a board's count: disables its interrupt and acknowledges the
    // last interrupt counted if it was left so.
    struct CountEnd {
        std::int32_t disabled;      // GALVOR_DisableInt's result
        std::int32_t acknowledged;  // the last acknowledge's
        double seconds;
        InterruptCountEnd count;
        std::optional<SimulatedInput> input;  // simulated boards: after the stop
    };
    CountEnd EndCount(std::uint32_t board);
    // Ends the count and shows its summary; `reached` says whether the
    // count asked for came.
    bool StopCounting(const Command& command, std::uint32_t board, bool& reached);

    Backend& backend_;
    Output& out_;
    std::FILE* err_;
    bool ready_ = false;
    std::uint32_t detected_ = 0;
    std::uint32_t driverVersion_ = 0;
    std::unique_ptr<DriverChannel> channel_;
    std::vector<Board> boards_;
    std::array<Counting, GALVOR_MAX_BOARDS> counting_{};
};

}  // namespace galvor::tool
