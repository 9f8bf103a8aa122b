// Register operations: reads and writes, in order, on each board the
// command selects.
#include <cinttypes>
#include <utility>

#include "board_registers.h"
#include "command_check.h"
#include "commands.h"
#include "text_format.h"

namespace galvor::tool {
namespace {

// One board's registers: the board and bridge windows through the
// library's exports, configuration space through the tool's own requests.
class BoardRegisters {
public:
    BoardRegisters(CommandContext& context, const Command& command, const ProbedBoard& board, std::string subject)
        : context_(context), command_(command), board_(board), subject_(std::move(subject)),
          probe_(*context.library.channel) {}

    bool Read(const Register& reg, std::uint32_t& value) {
        if (reg.window != Window::Config) {
            return context_.report.Result(command_, subject_, ReadBoardRegister(board_.pci.number, reg, value));
        }
        if (probe_.ReadConfig(board_.pci.slot, reg.offset, reg.bytes, value)) return true;
        context_.report.Failure(command_, subject_, "the driver failed the configuration read");
        return false;
    }

    bool Write(const Register& reg, std::uint32_t value) {
        if (reg.window != Window::Config) {
            return context_.report.Result(command_, subject_, WriteBoardRegister(board_.pci.number, reg, value));
        }
        if (probe_.WriteConfig(board_.pci.slot, reg.offset, reg.bytes, value)) return true;
        context_.report.Failure(command_, subject_, "the driver failed the configuration write");
        return false;
    }

private:
    CommandContext& context_;
    const Command& command_;
    const ProbedBoard& board_;
    const std::string subject_;
    PciProbe probe_;
};

// A read, or the writes of the operation's values to consecutive
// registers; a value with a mask is merged with a read of its register.
bool RunOperation(BoardRegisters& registers, const RegisterOperation& operation, const PciBoard& board,
                  Renderer& renderer) {
    Register reg = operation.reg;
    if (operation.values.empty()) {
        std::uint32_t value = 0;
        if (!registers.Read(reg, value)) return false;
        renderer.Access({board, reg, false, value, std::nullopt, std::nullopt});
        return true;
    }
    for (const WriteValue& given : operation.values) {
        RegisterAccess access{board, reg, true, given.value, given.mask, std::nullopt};
        if (given.mask) {
            std::uint32_t was = 0;
            if (!registers.Read(reg, was)) return false;
            access.value = (was & ~*given.mask) | (given.value & *given.mask);
            access.was = was;
        }
        if (!registers.Write(reg, access.value)) return false;
        renderer.Access(access);
        reg.offset += reg.bytes;
    }
    return true;
}

}  // namespace

int AccessRegisters(CommandContext& context, const Step& step, Renderer& renderer) {
    const Command& command = *step.command;
    return ForEachBoard(step, [&](const ProbedBoard& board) {
        const std::uint32_t number = board.pci.number;
        bool opened = false;
        if (UsesLibrary(command) && !AcquireBoard(context, command, number, opened)) return false;
        bool ok = true;
        for (std::size_t i = 0; ok && i < command.operations.size() && !context.out.Failed(); ++i) {
            BoardRegisters registers(context, command, board,
                                     Format("board %" PRIu32 " ", number) + command.operationTexts[i]);
            ok = RunOperation(registers, command.operations[i], board.pci, renderer);
        }
        return ReleaseBoard(context, command, number, opened) && ok;
    });
}

}  // namespace galvor::tool
