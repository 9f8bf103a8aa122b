// Runs the commands of one invocation against the library. The library's
// state lasts from one command to the next (a script's lines share it);
// what the commands leave open, enabled or counting is ended when the
// runner goes. A command is checked, its boards resolved and its registers
// checked against their windows (command_check.h), before it runs; a
// script's lines are all checked before the first one runs.
#pragma once

#include <cstdio>

#include "backend.h"
#include "commands.h"
#include "interrupt_counter.h"
#include "library_view.h"
#include "output.h"
#include "reporter.h"

namespace galvor::tool {

class CommandRunner {
public:
    // Its error lines start with `program`'s name.
    CommandRunner(Backend& backend, Output& out, std::FILE* err, const char* program);
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // The exit status: 0 success, 1 a failure of the library, the boards or
    // the output, 2 a command that cannot run here.
    int Execute(const Command& command);

private:
    // The driver check and detection, once, and the boards as the driver
    // lists them; doctor goes on without the driver, with no channel.
    bool Ready(const Command& command);
    int Prepare(const Command& command, Step& step);
    int Script(const Command& command);
    int Run(const Step& step);

    LibraryView library_;
    Reporter report_;
    InterruptCounter counter_;
    CommandContext context_;
};

}  // namespace galvor::tool
