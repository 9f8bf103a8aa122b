// Opening and closing boards: a script's open and close, and the open and
// close around a command on a board that no open holds.
#include "commands.h"
#include "galvor.h"

namespace galvor::tool {

bool AcquireBoard(CommandContext& context, const Command& command, std::uint32_t board, bool& opened) {
    opened = false;
    if (GALVOR_ReadBoardStatus(board) == 1) return true;
    if (!context.report.Result(command, BoardSubject(command, board), GALVOR_OpenBoard(board, 1))) return false;
    opened = true;
    return true;
}

bool ReleaseBoard(CommandContext& context, const Command& command, std::uint32_t board, bool opened) {
    return !opened || context.report.Result(command, BoardSubject(command, board), GALVOR_CloseBoard(board));
}

int OpenBoards(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    return ForEachBoard(step, [&](const ProbedBoard& board) {
        const std::uint32_t number = board.pci.number;
        if (!context.report.Result(command, BoardSubject(command, number), GALVOR_OpenBoard(number, 1))) return false;
        renderer.BoardState(number, "open");
        return true;
    });
}

// A board whose interrupts are being counted shows its count first.
int CloseBoards(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    return ForEachBoard(step, [&](const ProbedBoard& board) {
        const std::uint32_t number = board.pci.number;
        bool reached = false;
        if (context.counter.Counting(number) && !StopCounting(context, command, renderer, number, reached)) return false;
        if (!context.report.Result(command, BoardSubject(command, number), GALVOR_CloseBoard(number))) return false;
        renderer.BoardState(number, "closed");
        return true;
    });
}

}  // namespace galvor::tool
