#include "invocation.h"

#include <exception>
#include <new>

#include "command_runner.h"

namespace galvor::tool {

int Execute(const char* program, Backend& backend, const Command& command, Output& output, std::FILE* err) {
    int status;
    {
        // The runner closes its boards before what serves them goes.
        CommandRunner runner(backend, output, err, program);
        status = runner.Execute(command);
    }
    return output.Failed() ? output.FailureStatus(err, program) : status;
}

int Guarded(const char* program, std::FILE* err, const std::function<int()>& invocation) {
    try {
        return invocation();
    } catch (const std::bad_alloc&) {
        std::fprintf(err, "%s: out of memory\n", program);
    } catch (const std::exception& error) {
        std::fprintf(err, "%s: unexpected error: %s\n", program, error.what());
    }
    return 1;
}

}  // namespace galvor::tool
