#include "tool.h"

#include "command_line.h"
#include "invocation.h"
#include "output.h"

namespace galvor::tool {
namespace {

// On the boards `given` serves, or, without it, on those the command line
// chooses.
int Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err, Backend* given) {
    return Guarded(kToolName, err, [&] {
        Output output(out);
        const Parsed parsed = ParseCommandLine(args, in, output, err);
        if (!parsed.invocation) return parsed.status;
        if (given != nullptr) return Execute(kToolName, *given, parsed.invocation->command, output, err);
        const BackendStart start = StartBackend(parsed.invocation->backend);
        if (!start.backend) {
            std::fprintf(err, "%s: %s\n", kToolName, start.problem.c_str());
            return start.status;
        }
        return Execute(kToolName, *start.backend, parsed.invocation->command, output, err);
    });
}

}  // namespace

int RunTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    return Run(args, in, out, err, nullptr);
}

int RunToolOn(Backend& backend, const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    return Run(args, in, out, err, &backend);
}

}  // namespace galvor::tool
