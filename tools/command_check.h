// Before a command runs: the boards it acts on, resolved among those the
// driver lists, and its registers checked against their windows. Nothing
// is opened, read or written here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "pci_probe.h"
#include "registers.h"

namespace galvor::tool {

// Why a command does not run, with its exit status: 1 when the boards it
// names are not there, 2 when it cannot run on them.
struct Refusal {
    std::string problem;
    int status;
};

struct CheckedCommand {
    std::vector<const ProbedBoard*> boards;  // in the order the command names them, else in scan order
    std::optional<Refusal> refusal;
};

// `acknowledge` is what will acknowledge each interrupt of a count
// (AcknowledgeFor), if anything.
CheckedCommand CheckCommand(const Command& command, const std::vector<ProbedBoard>& known,
                            const std::optional<RegisterWrite>& acknowledge);

// Whether the command calls the library's exports on its boards; list,
// dump and configuration space need only the tool's own driver requests.
bool UsesLibrary(const Command& command);

}  // namespace galvor::tool
