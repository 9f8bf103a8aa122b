// The tool's command line and the lines of a script: every argument is
// checked and converted here, before anything is opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace galvor::tool {

enum class Verb { List, Read, Write, Dump, Irq, Demo, Run, Open, Close, Enable, Disable };

struct Command {
    Verb verb = Verb::List;
    std::string name;  // as given, for messages
    std::uint32_t board = 0;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
    std::uint32_t width = 8;  // bits
    std::uint32_t mode = 1;   // interrupt mode
    std::optional<std::uint32_t> count;
    std::optional<double> seconds;
    bool verbose = false;
    bool json = false;
    std::vector<Command> script;  // run: its lines, in order
};

struct Invocation {
    BackendChoice backend;
    Command command;
};

// The invocation, or the exit status when there is nothing to run: 0 after
// --help or --version, 2 after a usage error (said on `err`). A script is
// read from its file, or from `in`, and checked whole.
struct Parsed {
    std::optional<Invocation> invocation;
    int status = 0;
};
Parsed ParseCommandLine(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

// Decimal, or hexadecimal after 0x; a leading 0 is still decimal.
std::optional<std::uint64_t> ParseNumber(const std::string& text);

}  // namespace galvor::tool
