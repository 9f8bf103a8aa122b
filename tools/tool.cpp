#include "tool.h"

#include "command_line.h"
#include "output.h"
#include "command_runner.h"

namespace galvor::tool {
namespace {

// On the boards `given` serves, or, without it, on those the command line
// chooses.
int Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err, Backend* given) {
    Output output(out);
    const Parsed parsed = ParseCommandLine(args, in, output, err);
    if (!parsed.invocation) return parsed.status;
    BackendStart start;
    if (given == nullptr) {
        start = StartBackend(parsed.invocation->backend);
        if (!start.backend) {
            std::fprintf(err, "galvor-tool: %s\n", start.problem.c_str());
            return start.status;
        }
    }
    int status;
    {
        // The runner closes its boards before what serves them goes.
        CommandRunner runner(given != nullptr ? *given : *start.backend, output, err);
        status = runner.Execute(parsed.invocation->command);
    }
    return output.Failed() ? output.FailureStatus(err) : status;
}

}  // namespace

int RunTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    return Run(args, in, out, err, nullptr);
}

int RunToolOn(Backend& backend, const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    return Run(args, in, out, err, &backend);
}

}  // namespace galvor::tool
