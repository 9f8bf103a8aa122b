// The tool's commands, one function each, which command_runner.cpp calls
// once a command is checked. Each shows what it does through its renderer
// and says its failures through the reporter, and gives its exit status
// (tool.h).
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "command_line.h"
#include "interrupt_counter.h"
#include "library_view.h"
#include "output.h"
#include "pci_probe.h"
#include "renderer.h"
#include "reporter.h"

namespace galvor::tool {

// A checked command with the boards it acts on.
struct Step {
    const Command* command;
    std::vector<const ProbedBoard*> boards;
};

// Runs `action(board)` on each of the step's boards in turn and stops at
// the first that returns false: the exit status 1 then, else 0.
template <typename Action>
int ForEachBoard(const Step& step, Action action) {
    for (const ProbedBoard* board : step.boards) {
        if (!action(*board)) return 1;
    }
    return 0;
}

// What the commands of one invocation share.
struct CommandContext {
    Backend& backend;
    Output& out;
    const Reporter& report;
    InterruptCounter& counter;
    LibraryView& library;
};

// pci_commands.cpp: what the tool's own driver requests show.
int ListBoards(CommandContext& context, const Step& step, Renderer& renderer);
int DumpConfigSpace(CommandContext& context, const Step& step, Renderer& renderer);
// access_command.cpp: register operations.
int AccessRegisters(CommandContext& context, const Step& step, Renderer& renderer);
// board_commands.cpp: a script's open and close.
int OpenBoards(CommandContext& context, const Step& step, Renderer& renderer);
int CloseBoards(CommandContext& context, const Step& step, Renderer& renderer);
// interrupt_commands.cpp: irq, and a script's enable and disable.
int CountInterrupts(CommandContext& context, const Step& step, Renderer& renderer);
int EnableCounting(CommandContext& context, const Step& step, Renderer& renderer);
int DisableCounting(CommandContext& context, const Step& step, Renderer& renderer);
// demo.cpp
int RunDemo(CommandContext& context, Renderer& renderer);
// sleep_command.cpp: a script's sleep, which Ctrl-C ends.
int Sleep(const Step& step);
#ifdef __linux__
// setup_commands_linux.cpp: the set-up of a Linux machine for real boards.
// doctor runs without a driver channel too (CommandRunner::Ready).
int CheckSetup(CommandContext& context, const Step& step, Renderer& renderer);
int BindBoards(CommandContext& context, const Step& step, Renderer& renderer);
// wine_setup_linux.cpp: the Wine shim's set-up in a Wine prefix, which
// needs no driver: wine-setup, and doctor --wine's line before the boards'.
int SetUpWine(CommandContext& context, const Command& command, Renderer& renderer);
int CheckWineSetup(CommandContext& context, const Command& command, Renderer& renderer);
#endif

// Opens the board unless it is open already (a script's open): `opened`
// says whether this call opened it, for ReleaseBoard to close it again.
bool AcquireBoard(CommandContext& context, const Command& command, std::uint32_t board, bool& opened);
bool ReleaseBoard(CommandContext& context, const Command& command, std::uint32_t board, bool opened);
// Ends a board's count and shows its summary; `reached` says whether the
// count asked for (--count) came.
bool StopCounting(CommandContext& context, const Command& command, Renderer& renderer, std::uint32_t board,
                  bool& reached);

}  // namespace galvor::tool
