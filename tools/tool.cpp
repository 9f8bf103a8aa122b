#include "tool.h"

#include <exception>
#include <new>

#include "command_line.h"
#include "output.h"
#include "command_runner.h"

namespace galvor::tool {
namespace {

// On the boards `given` serves, or, without it, on those the command line
// chooses.
int RunCommandLine(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err,
                   Backend* given) {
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

// What the tool did not foresee ends it with a line that says so, its
// boards released as the runner went, rather than with an abort.
int Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err, Backend* given) {
    try {
        return RunCommandLine(args, in, out, err, given);
    } catch (const std::bad_alloc&) {
        std::fprintf(err, "galvor-tool: out of memory\n");
    } catch (const std::exception& error) {
        std::fprintf(err, "galvor-tool: unexpected error: %s\n", error.what());
    }
    return 1;
}

}  // namespace

int RunTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    return Run(args, in, out, err, nullptr);
}

int RunToolOn(Backend& backend, const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    return Run(args, in, out, err, &backend);
}

}  // namespace galvor::tool
