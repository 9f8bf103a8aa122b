// The tool's command line and the lines of a script: every argument is
// checked and converted here, before anything is opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "galvor.h"
#include "output.h"
#include "registers.h"
#include "selection.h"

namespace galvor::tool {

// The programs' names, with which their error lines start.
inline constexpr const char* kToolName = "galvor-tool";
inline constexpr const char* kBindName = "galvor-bind";

enum class Verb { Access, List, Dump, Irq, Demo, Run, Open, Close, Enable, Disable, Sleep, Doctor, Bind, WineSetup };

// How irq and enable count a board's interrupts.
struct CountRequest {
    std::uint32_t mode = GALVOR_InterruptModeHigh;
    std::optional<std::uint32_t> count;
    std::optional<double> seconds;
    std::optional<RegisterWrite> acknowledge;
};

struct Command {
    Verb verb = Verb::Access;
    std::string name;  // as given, for messages
    int line = 0;      // its line in a script; 0 on the command line
    Selection selection;
    std::vector<RegisterOperation> operations;  // access: in order
    // For messages: as given on the command line; in a script the register
    // as the tool writes it, so that no message shows the script's text.
    std::vector<std::string> operationTexts;
    CountRequest counting;
    int verbose = 0;             // -v, -vv
    int numeric = 0;             // list: -n, -nn
    bool machine = false;        // list: -m
    std::uint32_t dumpBytes = 0; // dump: -x, -xxx
    double sleepSeconds = 0;     // sleep
    bool json = false;
    std::vector<Command> script;  // run: its lines, in order
    std::string winePrefix;       // wine-setup, doctor --wine: the Wine prefix
    std::string shimFolder;       // --shim: the Wine shim's folder; empty for the installed one
};

struct Invocation {
    BackendChoice backend;
    Command command;
};

// The invocation, or the exit status when there is nothing to run: 0 after
// --help or --version, 2 after a usage error (said on `err`), or output's
// failure status. A script is read whole from its file, or from `in`, and
// every line is checked; a script that cannot be read to its end gives 1,
// one that Ctrl-C interrupted InterruptedStatus (console.h), and neither
// runs in part.
struct Parsed {
    std::optional<Invocation> invocation;
    int status = 0;
};
Parsed ParseCommandLine(const std::vector<std::string>& args, std::FILE* in, Output& out, std::FILE* err);
#ifdef __linux__
// galvor-bind's: bind's arguments and nothing else, for root through sudo.
// Its invocation is a bind; it names no backend, and reads nothing.
Parsed ParseBindCommandLine(const std::vector<std::string>& args, Output& out, std::FILE* err);
#endif

}  // namespace galvor::tool
