#include "command_runner.h"

#include <algorithm>
#include <vector>

#include "command_check.h"
#include "console.h"
#include "galvor.h"
#include "text_format.h"

namespace galvor::tool {

CommandRunner::CommandRunner(Backend& backend, Output& out, std::FILE* err, const char* program)
    : report_(err, program, backend, library_), counter_(backend), context_{backend, out, report_, counter_, library_} {}

CommandRunner::~CommandRunner() {
    counter_.EndAll();
    if (library_.ready) GALVOR_CloseAll();
}

int CommandRunner::Execute(const Command& command) {
    if (command.verb == Verb::Run) return Script(command);
#ifdef __linux__
    if (command.verb == Verb::WineSetup) return SetUpWine(context_, command, *RendererFor(context_.out, command));
    const int wine = command.verb == Verb::Doctor && !command.winePrefix.empty()
                         ? CheckWineSetup(context_, command, *RendererFor(context_.out, command))
                         : 0;
#else
    const int wine = 0;
#endif
    Step step;
    if (const int status = Prepare(command, step)) return std::max(status, wine);
    return std::max(Run(step), wine);
}

bool CommandRunner::Ready(const Command& command) {
    if (library_.channel) return true;
    // doctor runs without the driver, to say what keeps it from opening.
    const bool doctor = command.verb == Verb::Doctor;
    if (!library_.ready) {
        const std::int32_t init = GALVOR_DriverInit();
        if (init != GALVOR_NoError) return doctor || report_.Result(command, command.name, init);
        library_.detected = GALVOR_DetectBoards();
        library_.ready = true;
    }
    library_.channel = context_.backend.OpenChannel();
    if (!library_.channel) return doctor || report_.Result(command, command.name, GALVOR_DriverOpenError);
    PciProbe probe(*library_.channel);
    library_.driverVersion = probe.DriverVersion();
    library_.boards = probe.ProbedBoards();
    return true;
}

int CommandRunner::Prepare(const Command& command, Step& step) {
    step = {&command, {}};
    if (command.verb == Verb::Demo) {
        return context_.backend.Simulated() ? 0 : report_.Refuse(command, "runs on simulated boards only (--sim N)", 2);
    }
    if (!Ready(command)) return 1;
    if (command.verb == Verb::Run) return 0;
    CheckedCommand checked =
        CheckCommand(command, library_.boards, AcknowledgeFor(command.counting, context_.backend));
    if (checked.refusal) return report_.Refuse(command, checked.refusal->problem, checked.refusal->status);
    step.boards = std::move(checked.boards);
    return 0;
}

// Every line is checked, its boards resolved, before the first one runs.
int CommandRunner::Script(const Command& command) {
    Step ready;
    if (const int status = Prepare(command, ready)) return status;
    std::vector<Command> lines = command.script;
    std::vector<Step> steps(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i].json = lines[i].json || command.json;
        lines[i].verbose = std::max(lines[i].verbose, command.verbose);
        if (const int status = Prepare(lines[i], steps[i])) return status;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (const int status = Run(steps[i])) return status;
        if (context_.out.Failed()) break;
        // Ctrl-C ends the script; lines that did not run make it a failure.
        if (Interrupted() && i + 1 < steps.size()) {
            report_.Failure(command, command.name,
                            Format("interrupted after line %d: the lines after it did not run", lines[i].line));
            return InterruptedStatus();
        }
    }
    return 0;
}

int CommandRunner::Run(const Step& step) {
    const std::unique_ptr<Renderer> renderer = RendererFor(context_.out, *step.command);
    switch (step.command->verb) {
        case Verb::Access: return AccessRegisters(context_, step, *renderer);
        case Verb::List: return ListBoards(context_, step, *renderer);
        case Verb::Dump: return DumpConfigSpace(context_, step, *renderer);
        case Verb::Irq: return CountInterrupts(context_, step, *renderer);
        case Verb::Demo: return RunDemo(context_, *renderer);
        case Verb::Open: return OpenBoards(context_, step, *renderer);
        case Verb::Close: return CloseBoards(context_, step, *renderer);
        case Verb::Enable: return EnableCounting(context_, step, *renderer);
        case Verb::Disable: return DisableCounting(context_, step, *renderer);
        case Verb::Sleep: return Sleep(step);
#ifdef __linux__
        case Verb::Doctor: return CheckSetup(context_, step, *renderer);
        case Verb::Bind: return BindBoards(context_, step, *renderer);
#else
        // Not on the command line here.
        case Verb::Doctor:
        case Verb::Bind:
#endif
        case Verb::WineSetup:
        case Verb::Run: break;
    }
    return 2;
}

}  // namespace galvor::tool
