// What galvor-tool and galvor-bind share around one invocation, once its
// command line is parsed.
#pragma once

#include <cstdio>
#include <functional>

#include "backend.h"
#include "command_line.h"
#include "output.h"

namespace galvor::tool {

// Runs the command on the boards `backend` serves and closes what it left
// open: its exit status, or output's failure status once output failed.
int Execute(const char* program, Backend& backend, const Command& command, Output& output, std::FILE* err);

// Runs `invocation`; an exception it throws ends it with a line on `err`
// and status 1 rather than an abort, its boards released as its runner
// went.
int Guarded(const char* program, std::FILE* err, const std::function<int()>& invocation);

}  // namespace galvor::tool
