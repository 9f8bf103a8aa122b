// The whole tool behind its command line, so that tests run it in process.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace galvor::tool {

// Runs one invocation (the arguments after the program's name) and gives
// its exit status: 0 success, 1 a failure of the library or the boards,
// 2 a usage error.
int RunTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace galvor::tool
