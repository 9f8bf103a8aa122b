// The whole tool behind its command line, so that tests run it in process.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "backend.h"

namespace galvor::tool {

// Runs one invocation (the arguments after the program's name) and gives
// its exit status: 0 success, 1 a failure of the library, the boards or the
// output, 2 a usage error, kBrokenPipeStatus (output.h) when the reader of
// the output went away, InterruptedStatus (console.h) when Ctrl-C ended a
// script. Throws nothing: an exception ends the invocation with status 1
// and a line on `err`.
int RunTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);
// The same on the boards a backend of the caller's serves; --sim and
// --rate are left unused.
int RunToolOn(Backend& backend, const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

#ifdef __linux__
// galvor-bind: bind's arguments alone (ParseBindCommandLine), on the
// library's own device, or on the boards a backend of the caller's serves.
// The statuses as RunTool's.
int RunBind(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int RunBindOn(Backend& backend, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
#endif

}  // namespace galvor::tool
