// The tool's error lines on standard error, one a failure, each after the
// program's name ("galvor-tool: ") and in a script its line ("run: line 3: "):
//   a command refused before it runs:  [COMMAND: ]PROBLEM
//   a failed result of the library:     [SUBJECT: ]NAME (CODE): TEXT[: CONTEXT]
//   a failure without a result code:    [SUBJECT: ]PROBLEM
// TEXT is the library's (GalvorResultText); CONTEXT is what the tool knows
// beyond it: the number of boards detected, the machine's set-up problem.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "backend.h"
#include "command_line.h"
#include "library_view.h"

namespace galvor::tool {

class Reporter {
public:
    Reporter(std::FILE* err, const char* program, const Backend& backend, const LibraryView& library)
        : err_(err), program_(program), backend_(backend), library_(library) {}

    // Says why the command does not run; gives `status`.
    int Refuse(const Command& command, const std::string& problem, int status) const;
    // Says a failed result; true for GALVOR_NoError, which it does not say.
    // An empty subject is left out.
    bool Result(const Command& command, const std::string& subject, std::int32_t result) const;
    void Failure(const Command& command, const std::string& subject, const std::string& problem) const;

private:
    std::string Explain(std::int32_t result) const;
    std::string Prefix(const Command& command, const std::string& subject) const;

    std::FILE* err_;
    const char* program_;
    const Backend& backend_;
    const LibraryView& library_;
};

// The subject of a board's results: "board 1", with the command's name
// before it where it has one ("irq board 1").
std::string BoardSubject(const Command& command, std::uint32_t board);

}  // namespace galvor::tool
