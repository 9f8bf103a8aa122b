#include "command_check.h"

#include <algorithm>
#include <cinttypes>

#include "galvor.h"
#include "text_format.h"

namespace galvor::tool {
namespace {

std::optional<Refusal> SelectBoards(const Command& command, const std::vector<ProbedBoard>& known,
                                    std::vector<const ProbedBoard*>& boards) {
    // Without any board doctor says itself what is missing.
    if (command.verb == Verb::Doctor && known.empty()) return std::nullopt;
    const Selection& selection = command.selection;
    for (const std::uint32_t number : selection.numbers) {
        if (number > known.size()) {
            return Refusal{Format("board %" PRIu32 ": ", number) + Counted(known.size(), "board") + " detected", 1};
        }
        boards.push_back(&known[number - 1]);
    }
    if (selection.numbers.empty()) {
        for (const ProbedBoard& board : known) {
            if (PassesFilters(selection, board.pci)) boards.push_back(&board);
        }
    }
    // list and dump show nothing when nothing matches.
    const bool shows = command.verb == Verb::List || command.verb == Verb::Dump;
    if (boards.empty() && !shows) {
        const std::string filters = FiltersText(selection);
        return Refusal{filters.empty() ? "no boards detected" : "no board matches " + filters, 1};
    }
    if (command.verb == Verb::Irq && boards.size() > 1) {
        return Refusal{Counted(boards.size(), "board") + " selected; it counts the interrupts of one", 2};
    }
    return std::nullopt;
}

// `count` registers of the register's width from its offset on.
std::optional<Refusal> CheckRegister(const ProbedBoard& board, const Register& reg, const std::string& text,
                                     std::uint32_t count) {
    if (reg.window == Window::Config) return std::nullopt;
    const std::optional<AddressSpace>& window = reg.window == Window::Board ? board.boardWindow : board.bridgeWindow;
    const std::string subject = Format("board %" PRIu32 ": '%s': ", board.pci.number, text.c_str());
    if (!window) return Refusal{subject + Format("the board has no %s window", WindowName(reg.window)), 2};
    if (std::uint64_t{reg.offset} + std::uint64_t{count} * reg.bytes > window->length) {
        return Refusal{subject + Format("beyond the %" PRIu32 "-byte %s window", window->length, WindowName(reg.window)),
                       2};
    }
    return std::nullopt;
}

std::optional<Refusal> CheckCount(const Command& command, const ProbedBoard& board,
                                  const std::optional<RegisterWrite>& acknowledge) {
    const CountRequest& counting = command.counting;
    if (counting.acknowledge) {
        const Register& reg = counting.acknowledge->reg;
        return CheckRegister(board, reg, "--ack " + RegisterText(reg), 1);
    }
    if (!acknowledge && counting.count.value_or(1) > 1) {
        return Refusal{Format("--count %" PRIu32 " needs --ack: without an acknowledge the board's input stays "
                              "active after the first interrupt",
                              *counting.count),
                       2};
    }
    return std::nullopt;
}

std::optional<Refusal> CheckBoard(const Command& command, const ProbedBoard& board,
                                  const std::optional<RegisterWrite>& acknowledge) {
    if (UsesLibrary(command) && board.pci.number > GALVOR_MAX_BOARDS) {
        return Refusal{Format("board %" PRIu32 ": the library serves boards 1 to %u", board.pci.number,
                              GALVOR_MAX_BOARDS),
                       1};
    }
    for (std::size_t i = 0; i < command.operations.size(); ++i) {
        const RegisterOperation& operation = command.operations[i];
        const std::uint32_t count = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(operation.values.size()));
        if (std::optional<Refusal> refusal = CheckRegister(board, operation.reg, command.operationTexts[i], count)) {
            return refusal;
        }
    }
    if (command.verb != Verb::Irq && command.verb != Verb::Enable) return std::nullopt;
    return CheckCount(command, board, acknowledge);
}

}  // namespace

CheckedCommand CheckCommand(const Command& command, const std::vector<ProbedBoard>& known,
                            const std::optional<RegisterWrite>& acknowledge) {
    CheckedCommand checked;
    if (command.verb == Verb::Sleep) return checked;
    checked.refusal = SelectBoards(command, known, checked.boards);
    for (const ProbedBoard* board : checked.boards) {
        if (checked.refusal) break;
        checked.refusal = CheckBoard(command, *board, acknowledge);
    }
    return checked;
}

bool UsesLibrary(const Command& command) {
    switch (command.verb) {
        case Verb::List:
        case Verb::Dump:
        case Verb::Demo:
        case Verb::Run:
        case Verb::Sleep:
        case Verb::Doctor:
        case Verb::Bind: return false;
        case Verb::Access:
            return std::any_of(command.operations.begin(), command.operations.end(),
                               [](const RegisterOperation& operation) { return operation.reg.window != Window::Config; });
        default: return true;
    }
}

}  // namespace galvor::tool
