// Runs checked commands against the library. A session keeps the library's
// state from one command to the next (a script's lines share it) and leaves
// no board open and no interrupt enabled behind it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "backend.h"
#include "command_line.h"

namespace galvor::tool {

class Session {
public:
    Session(Backend& backend, std::FILE* out, std::FILE* err) : backend_(backend), out_(out), err_(err) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The exit status: 0 success, 1 a failure of the library or the boards,
    // 2 a command that cannot run here.
    int Execute(const Command& command);

private:
    struct Counting {
        bool enabled = false;
        std::chrono::steady_clock::time_point start;
        std::uint32_t raisesAtStart = 0;
    };

    bool Ready(const Command& command);
    bool Acquire(const Command& command, bool& opened);
    bool Release(const Command& command, bool opened);
    // Says a failed result on the error stream; true for success.
    bool Report(const Command& command, std::int32_t result);
    std::string Explain(const Command& command, std::int32_t result);
    // What keeps an access from reaching its window, as the card's
    // resources tell: no such window, or an offset beyond its end.
    std::optional<std::string> WindowProblem(const Command& command);
    void Print(const std::string& text);

    int List(const Command& command);
    int Access(const Command& command);
    int Dump(const Command& command);
    int Irq(const Command& command);
    int Demo(const Command& command);
    int Run(const Command& command);
    int Open(const Command& command);
    int Close(const Command& command);
    bool StartCounting(const Command& command);
    bool StopCounting(const Command& command);

    Backend& backend_;
    std::FILE* out_;
    std::FILE* err_;
    bool ready_ = false;
    std::uint32_t detected_ = 0;
    std::array<Counting, 8> counting_{};
};

}  // namespace galvor::tool
