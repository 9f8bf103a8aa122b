#include "command_line.h"
#include "invocation.h"
#include "output.h"
#include "tool.h"

namespace galvor::tool {
namespace {

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, Backend* given) {
    return Guarded(kBindName, err, [&] {
        Output output(out);
        const Parsed parsed = ParseBindCommandLine(args, output, err);
        if (!parsed.invocation) return parsed.status;
        if (given != nullptr) return Execute(kBindName, *given, parsed.invocation->command, output, err);
        const BackendStart start = StartDriver();
        return Execute(kBindName, *start.backend, parsed.invocation->command, output, err);
    });
}

}  // namespace

int RunBind(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    return Run(args, out, err, nullptr);
}

int RunBindOn(Backend& backend, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    return Run(args, out, err, &backend);
}

}  // namespace galvor::tool
