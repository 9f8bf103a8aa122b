#include "tool.h"

#include "backend.h"
#include "command_line.h"
#include "session.h"

namespace galvor::tool {

int RunTool(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    const Parsed parsed = ParseCommandLine(args, in, out, err);
    if (!parsed.invocation) return parsed.status;
    const BackendStart start = StartBackend(parsed.invocation->backend);
    if (!start.backend) {
        std::fprintf(err, "galvor-tool: %s\n", start.problem.c_str());
        return start.status;
    }
    // The session closes its boards before what serves them goes.
    Session session(*start.backend, out, err);
    return session.Execute(parsed.invocation->command);
}

}  // namespace galvor::tool
