// irq counts one board's interrupts until its count, its time or Ctrl-C;
// a script's enable and disable count the boards' interrupts between them.
#include <chrono>
#include <thread>

#include "commands.h"
#include "console.h"

namespace galvor::tool {
namespace {

// How often irq looks at its count.
constexpr auto kPoll = std::chrono::milliseconds(5);

bool StartCounting(CommandContext& context, const Command& command, std::uint32_t board) {
    return context.report.Result(command, BoardSubject(command, board), context.counter.Start(board, command.counting));
}

void WaitForCount(CommandContext& context, const Command& command, Renderer& renderer, std::uint32_t board) {
    const InterruptCounter& counter = context.counter;
    while (!InterruptKeyPressed() && !context.out.Failed() && !counter.Complete(board)) {
        const double seconds = counter.Seconds(board);
        if (command.counting.seconds && seconds >= *command.counting.seconds) break;
        renderer.CountProgress(board, counter.Counted(board), seconds);
        std::this_thread::sleep_for(kPoll);
    }
    renderer.EndProgress();
}

}  // namespace

bool StopCounting(CommandContext& context, const Command& command, Renderer& renderer, std::uint32_t board,
                  bool& reached) {
    const std::string subject = BoardSubject(command, board);
    const CountEnd end = context.counter.End(board);
    bool ok = context.report.Result(command, subject, end.disabled);
    ok = context.report.Result(command, subject, end.acknowledged) && ok;
    ok = context.report.Result(command, subject + " --ack", end.callbackAcknowledge) && ok;
    renderer.CountSummary(command.name, context.library.boards[board - 1].pci, end.tally);
    reached = !command.counting.count || end.tally.counted >= *command.counting.count;
    return ok;
}

int CountInterrupts(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    const std::uint32_t board = step.boards.front()->pci.number;
    bool opened = false;
    if (!AcquireBoard(context, command, board, opened)) return 1;
    if (!StartCounting(context, command, board)) {
        ReleaseBoard(context, command, board, opened);
        return 1;
    }
    WaitForCount(context, command, renderer, board);
    bool reached = false;
    const bool stopped = StopCounting(context, command, renderer, board, reached);
    const bool closed = ReleaseBoard(context, command, board, opened);
    return stopped && closed && reached ? 0 : 1;
}

// A board that was not open stays open until close or the script's end.
int EnableCounting(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    for (const ProbedBoard* board : step.boards) {
        const std::uint32_t number = board->pci.number;
        bool opened = false;
        if (!AcquireBoard(context, command, number, opened) || !StartCounting(context, command, number)) return 1;
        renderer.BoardState(number, "counting interrupts");
    }
    return 0;
}

int DisableCounting(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    for (const ProbedBoard* board : step.boards) {
        const std::uint32_t number = board->pci.number;
        if (!context.counter.Counting(number)) {
            context.report.Failure(command, BoardSubject(command, number), "its interrupts are not being counted");
            return 1;
        }
        bool reached = false;
        if (!StopCounting(context, command, renderer, number, reached)) return 1;
    }
    return 0;
}

}  // namespace galvor::tool
