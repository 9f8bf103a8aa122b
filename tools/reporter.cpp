#include "reporter.h"

#include <cinttypes>

#include "galvor.h"
#include "text_format.h"

namespace galvor::tool {

// What every error line starts with: the program's name, then in a script
// the line, then the subject where there is one.
std::string Reporter::Prefix(const Command& command, const std::string& subject) const {
    return std::string(program_) + ": " + (command.line != 0 ? Format("run: line %d: ", command.line) : std::string()) +
           (subject.empty() ? "" : subject + ": ");
}

int Reporter::Refuse(const Command& command, const std::string& problem, int status) const {
    Failure(command, command.name, problem);
    return status;
}

bool Reporter::Result(const Command& command, const std::string& subject, std::int32_t result) const {
    if (result == GALVOR_NoError) return true;
    std::fprintf(err_, "%s%s (%" PRId32 "): %s\n", Prefix(command, subject).c_str(), ResultName(result), result,
                 Explain(result).c_str());
    return false;
}

void Reporter::Failure(const Command& command, const std::string& subject, const std::string& problem) const {
    std::fprintf(err_, "%s%s\n", Prefix(command, subject).c_str(), problem.c_str());
}

namespace {

// The cause in the library's reason when that reason is the failure of a
// call that returned `result`: the library writes "<call> = <result>
// <name>: <cause>".
std::string CauseOf(std::int32_t result, const std::string& reason) {
    const std::string marker = Format(" = %" PRId32 " %s: ", result, ResultName(result));
    const std::size_t at = reason.find(marker);
    return at == std::string::npos ? "" : reason.substr(at + marker.size());
}

}  // namespace

std::string Reporter::Explain(std::int32_t result) const {
    const std::string text = ResultText(result);
    const std::string cause = CauseOf(result, backend_.LibraryReason());
    const std::string explained = cause.empty() ? text : text + ": " + cause;
    switch (result) {
        case GALVOR_DriverOpenError: {
            // What serves the library knows why better than the library's
            // general text.
            const std::string missing = backend_.MissingDriver();
            return missing.empty() ? explained : missing;
        }
        case GALVOR_BoardOutOfRange: return text + ": " + Counted(library_.detected, "board") + " detected";
        case GALVOR_OpenFailed:
        case GALVOR_IntError: {
            // The device's own line says what to do about the set-up.
            const std::string problem = backend_.SetupProblem();
            return problem.empty() ? explained : text + ": " + problem;
        }
        default: return explained;
    }
}

std::string BoardSubject(const Command& command, std::uint32_t board) {
    return (command.name.empty() ? "" : command.name + " ") + Format("board %" PRIu32, board);
}

}  // namespace galvor::tool
