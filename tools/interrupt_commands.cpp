// irq counts one board's interrupts until its count, its time or Ctrl-C;
// a script's enable and disable count the boards' interrupts between them.
#include <chrono>
#include <cinttypes>
#include <thread>

#include "board_registers.h"
#include "commands.h"
#include "console.h"
#include "galvor_bridge.h"
#include "text_format.h"

namespace galvor::tool {
namespace {

// How often irq looks at its count.
constexpr auto kPoll = std::chrono::milliseconds(5);
// How long a count may stand still after an interrupt before irq looks
// whether the board's input stays active.
constexpr double kStallSeconds = 1;

bool StartCounting(CommandContext& context, const Command& command, std::uint32_t board) {
    return context.report.Result(command, BoardSubject(command, board), context.counter.Start(board, command.counting));
}

// Whether the bridge's status bit shows the board's interrupt input
// active; false when the register cannot be read.
bool InputActive(std::uint32_t board) {
    std::uint32_t control = 0;
    const Register reg{Window::Bridge, GALVOR_BRIDGE_INTERRUPT_CONTROL, 4};
    return ReadBoardRegister(board, reg, control) == GALVOR_NoError && (control & GALVOR_BRIDGE_LOCAL1_ACTIVE) != 0;
}

// A count that stands still while the board's input stays active: the
// acknowledge did not drop the input, and the library enables the
// interrupt again only once it is inactive.
std::string StallHint(const CommandContext& context, const RegisterWrite& acknowledge) {
    std::string hint = Format("no interrupt for %g s and the board's interrupt input is still active: --ack %s=%s "
                              "does not acknowledge it",
                              kStallSeconds, RegisterText(acknowledge.reg).c_str(),
                              HexValue(acknowledge.value, acknowledge.reg.bytes).c_str());
    if (const Simulation* simulation = context.backend.Simulated()) {
        const RegisterWrite own = simulation->Acknowledge();
        hint += Format(" (simulated boards take %s=%s)", RegisterText(own.reg).c_str(),
                       HexValue(own.value, own.reg.bytes).c_str());
    }
    return hint + "; Ctrl-C ends the count";
}

enum class WaitEnd { Complete, TimeUp, Interrupted, OutputFailed };

WaitEnd WaitForCount(CommandContext& context, const Command& command, Renderer& renderer, std::uint32_t board) {
    const InterruptCounter& counter = context.counter;
    const std::optional<RegisterWrite>& acknowledge = command.counting.acknowledge;
    std::uint32_t last = 0;
    double lastChange = 0;
    bool hinted = false;
    WaitEnd end = WaitEnd::Complete;
    while (!counter.Complete(board)) {
        const double seconds = counter.Seconds(board);
        if (Interrupted()) end = WaitEnd::Interrupted;
        if (context.out.Failed()) end = WaitEnd::OutputFailed;
        if (command.counting.seconds && seconds >= *command.counting.seconds) end = WaitEnd::TimeUp;
        if (end != WaitEnd::Complete) break;
        const std::uint32_t counted = counter.Counted(board);
        if (counted != last) {
            last = counted;
            lastChange = seconds;
        } else if (acknowledge && counted > 0 && !hinted && seconds - lastChange >= kStallSeconds) {
            hinted = InputActive(board);
            if (hinted) context.report.Failure(command, BoardSubject(command, board), StallHint(context, *acknowledge));
        }
        renderer.CountProgress(board, counted, seconds);
        std::this_thread::sleep_for(kPoll);
    }
    renderer.EndProgress();
    return end;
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
    const WaitEnd waited = WaitForCount(context, command, renderer, board);
    bool reached = false;
    const bool stopped = StopCounting(context, command, renderer, board, reached);
    if (!reached && waited != WaitEnd::OutputFailed) {
        const std::string why = waited == WaitEnd::TimeUp ? Format("in --seconds %g", *command.counting.seconds)
                                                          : std::string("before it was interrupted");
        context.report.Failure(command, BoardSubject(command, board),
                               Format("--count %" PRIu32 " not reached %s", *command.counting.count, why.c_str()));
    }
    const bool closed = ReleaseBoard(context, command, board, opened);
    return stopped && closed && reached ? 0 : 1;
}

// A board that was not open stays open until close or the script's end.
int EnableCounting(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    return ForEachBoard(step, [&](const ProbedBoard& board) {
        const std::uint32_t number = board.pci.number;
        bool opened = false;
        if (!AcquireBoard(context, command, number, opened) || !StartCounting(context, command, number)) return false;
        renderer.BoardState(number, "counting interrupts");
        return true;
    });
}

int DisableCounting(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    return ForEachBoard(step, [&](const ProbedBoard& board) {
        const std::uint32_t number = board.pci.number;
        if (!context.counter.Counting(number)) {
            context.report.Failure(command, BoardSubject(command, number), "its interrupts are not being counted");
            return false;
        }
        bool reached = false;
        return StopCounting(context, command, renderer, number, reached);
    });
}

}  // namespace galvor::tool
