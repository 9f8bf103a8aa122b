#include "session.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <thread>

#include <nlohmann/json.hpp>

#include "board_registers.h"
#include "console.h"
#include "galvor_bridge.h"
#include "interrupt_count.h"

namespace galvor::tool {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// The demo's scratch registers in the board window, clear of the demo
// board's command bytes, and the interrupts it waits for on each board.
constexpr std::uint32_t kDemoByteOffset = 0x10;
// Even, as a word access wants, and past the byte at 0x10, so the two demo writes do not overwrite
// each other.
constexpr std::uint32_t kDemoWordOffset = 0x12;
constexpr std::uint32_t kDemoInterrupts = 100;
// A bound for a library that delivers none; they come within a fraction
// of it.
constexpr auto kDemoInterruptTime = std::chrono::seconds(10);
// The pause between two looks at the counters; a reached count or time limit is noticed about this
// much late at worst.
constexpr auto kPoll = std::chrono::milliseconds(5);
// A line rewritten in place on a terminal can change ten times a second; elsewhere each update is
// a new line of output, so they come once a second.
constexpr auto kLiveLinePeriod = std::chrono::milliseconds(100);
constexpr auto kPlainLinePeriod = std::chrono::seconds(1);
// The bytes of a row of lspci's dump.
constexpr std::uint32_t kDumpRowBytes = 16;

const char* ResultName(std::int32_t result) {
    const char* name = GalvorResultName(result);
    return name != nullptr ? name : "unknown result";
}

// Declared apart from its definition because GCC does not accept the attribute on a definition.
// With it the compiler checks the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Text beyond 511 characters is cut off, not written past the buffer.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string Location(const PciBoard& board) {
    // Bus 1, device 10, function 0 gives 01:0a.0, the form that the -s filter reads back.
    return Format("%02" PRIx32 ":%02" PRIx32 ".%" PRIx32, board.slot.bus, board.slot.slot, board.slot.function);
}

// "1 board", "2 boards".
std::string Counted(std::uint64_t count, const char* thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string Hex4(std::uint32_t value) { return Format("%04" PRIx32, value); }
std::string Hex8(std::uint32_t value) { return Format("%08" PRIx32, value); }

// Revision 2 of the bridge is the 9052.
std::string BoardName(const PciBoard& board) { return board.revision >= 2 ? "PCI 9052 board" : "PCI 9050 board"; }

// lspci's line of a device, with the board's number where lspci has the
// class: names, numbers (-n) or both (-nn).
std::string BoardLine(const PciBoard& board, int numeric) {
    const std::string ids = Hex4(board.vendor) + ":" + Hex4(board.device);
    const std::string what = numeric == 0 ? BoardName(board) : numeric == 1 ? ids : BoardName(board) + " [" + ids + "]";
    return Format("%s board %" PRIu32 ": %s (rev %02x)", Location(board).c_str(), board.number, what.c_str(),
                  board.revision);
}

// Sizes as lspci gives them.
std::string Size(std::uint32_t bytes) {
    // Only exact multiples get a suffix, so no size is rounded: 4096 gives 4K, 1536 stays 1536,
    // and 1 MiB plus 1 KiB gives 1025K.
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return Format("%" PRIu32 "M", bytes >> 20);
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return Format("%" PRIu32 "K", bytes >> 10);
    return Format("%" PRIu32, bytes);
}

std::string Range(bool memory, std::uint32_t base, std::uint32_t length) {
    return Format("%s at %s [size=%s]", memory ? "Memory" : "I/O ports", (memory ? Hex8(base) : Hex4(base)).c_str(),
                  Size(length).c_str());
}

// The tool's name of the window an address space is, if any.
const char* SpaceWindow(std::uint32_t index) {
    // Spaces other than these two have no window name and give nullptr, which callers must test
    // before formatting it.
    if (index == GALVOR_BRIDGE_REGISTER_SPACE) return WindowName(Window::Bridge);
    if (index == GALVOR_BOARD_REGISTER_SPACE) return WindowName(Window::Board);
    return nullptr;
}

// Whether the command needs the library for its selected boards. If so, the library's board limit
// applies, and Access opens the boards. An access to configuration registers alone goes through
// the driver channel, so it needs neither; one board or bridge register among the operations is
// enough to change that.
bool UsesLibrary(const Command& command) {
    switch (command.verb) {
        case Verb::List:
        case Verb::Dump:
        case Verb::Demo:
        case Verb::Run:
        case Verb::Doctor:
        case Verb::Bind: return false;
        case Verb::Access:
            return std::any_of(command.operations.begin(), command.operations.end(),
                               [](const RegisterOperation& operation) { return operation.reg.window != Window::Config; });
        default: return true;
    }
}

std::string LinePrefix(const Command& command) {
    return command.line != 0 ? Format("run: line %d: ", command.line) : std::string();
}

std::string BoardSubject(const Command& command, std::uint32_t board) {
    return (command.name.empty() ? "" : command.name + " ") + Format("board %" PRIu32, board);
}

}  // namespace

// Counts end before the boards are closed, because EndCount still disables the interrupt and may
// write a last acknowledge to the board. Its results are dropped, since no command is left to
// report them for.
Session::~Session() {
    for (std::uint32_t board = 1; board <= counting_.size(); ++board) {
        if (counting_[board - 1].enabled) EndCount(board);
    }
    if (ready_) GALVOR_CloseAll();
}

// Hands the status back unchanged, so that a caller can print the problem and leave in one return
// statement.
int Session::Refuse(const Command& command, const std::string& problem, int status) {
    const std::string name = command.name.empty() ? "" : command.name + ": ";
    std::fprintf(err_, "galvor-tool: %s%s%s\n", LinePrefix(command).c_str(), name.c_str(), problem.c_str());
    return status;
}

// Prints nothing and gives true for GALVOR_NoError, so a library call can be wrapped in it and the
// outcome used directly as a condition.
bool Session::Report(const Command& command, const std::string& subject, std::int32_t result) {
    if (result == GALVOR_NoError) return true;
    std::string explanation = Explain(result);
    const std::string problem = backend_.SetupProblem();
    // Opening a card and setting up its interrupt are the steps a faulty system set-up can spoil,
    // so only their messages carry what the backend found.
    if ((result == GALVOR_OpenFailed || result == GALVOR_IntError) && !problem.empty()) explanation += ": " + problem;
    std::fprintf(err_, "%s%s: %s (%" PRId32 "): %s\n", LinePrefix(command).c_str(), subject.c_str(), ResultName(result),
                 result, explanation.c_str());
    return false;
}

// A member and not a plain table, because two of the texts depend on the session: the backend
// describes its own missing driver, and a board out of range is told with the number detected.
std::string Session::Explain(std::int32_t result) {
    switch (result) {
        case GALVOR_DriverOpenError: return backend_.MissingDriver();
        case GALVOR_DriverNotInit: return "the driver check has not succeeded";
        case GALVOR_IntError: return "interrupt set-up refused";
        case GALVOR_BoardNotOpen: return "the board is not open";
        case GALVOR_OpenFailed: return "opening the card failed";
        case GALVOR_BoardNumberZero: return "board number 0";
        case GALVOR_BoardOutOfRange: return Counted(detected_, "board") + " detected";
        case GALVOR_InvalidIntMode: return "invalid interrupt mode";
        case GALVOR_IntStopTimeout: return "the board's interrupt thread did not end in time";
        case GALVOR_AccessFailed: return "the register access failed";
        default: return "unknown result";
    }
}

// The driver check, detection, and the boards as the driver lists them.
bool Session::Ready(const Command& command) {
    // An open channel means that the board list is complete, so later commands reuse it. The
    // driver check has a flag of its own: it may have succeeded already when the channel failed to
    // open, or in the demo, and then only the rest is done.
    if (channel_) return true;
    const std::string subject = command.name.empty() ? "galvor-tool" : command.name;
    if (!ready_) {
        if (!Report(command, subject, GALVOR_DriverInit())) return false;
        detected_ = GALVOR_DetectBoards();
        ready_ = true;
    }
    channel_ = backend_.OpenChannel();
    // A missing channel is given a library result code so that it is reported with the same words
    // as a failed driver check.
    if (!Report(command, subject, channel_ ? GALVOR_NoError : GALVOR_DriverOpenError)) return false;
    PciProbe probe(*channel_);
    driverVersion_ = probe.DriverVersion();
    for (const PciBoard& pci : probe.Boards()) {
        // The two register windows start out empty and stay so when the board has no such address
        // space; CheckRegister turns that into a refusal.
        Board board{pci, probe.Spaces(pci.slot), std::nullopt, std::nullopt};
        for (const AddressSpace& space : board.spaces) {
            if (space.index == GALVOR_BOARD_REGISTER_SPACE) board.boardWindow = space;
            if (space.index == GALVOR_BRIDGE_REGISTER_SPACE) board.bridgeWindow = space;
        }
        // Steps keep pointers to these elements, so the list must not change once a step has been
        // prepared. It is filled here only, before Prepare takes the first pointer.
        boards_.push_back(board);
    }
    return true;
}

// Checks that `count` consecutive registers, starting at this one, lie inside the board's window.
// Gives 0 if they do, else the status of the refusal it has printed; `text` is the operation as
// the user wrote it.
int Session::CheckRegister(const Command& command, const Board& board, const Register& reg, const std::string& text,
                           std::uint32_t count) {
    // The size of configuration space does not differ by board, so there is nothing to compare
    // with the board's resources.
    if (reg.window == Window::Config) return 0;
    const std::optional<AddressSpace>& window = reg.window == Window::Board ? board.boardWindow : board.bridgeWindow;
    const std::string subject = Format("board %" PRIu32 ": '%s': ", board.pci.number, text.c_str());
    if (!window) return Refuse(command, subject + Format("the board has no %s window", WindowName(reg.window)), 2);
    // The sum is taken in 64 bits: offset FFFFFFFE plus 4 would wrap to 2 in 32 bits and pass. In
    // a 128-byte window a .l register at 7C ends at 128 and fits, while one at 7E ends at 130 and
    // is refused.
    if (std::uint64_t{reg.offset} + std::uint64_t{count} * reg.bytes > window->length) {
        return Refuse(command,
                      subject + Format("beyond the %" PRIu32 "-byte %s window", window->length, WindowName(reg.window)),
                      2);
    }
    return 0;
}

// Fills in the step and refuses what can be refused without a register access. The handlers repeat
// none of these checks, so a step may go to Run only after this has returned 0.
int Session::Prepare(const Command& command, Step& step) {
    // The step points at the command and does not copy it, so the command must outlive the step.
    step = {&command, {}};
    if (command.verb == Verb::Demo) {
        // The demo makes the driver check and detection itself, so it leaves before Ready. It also
        // dereferences the simulation without a test, which this refusal makes possible.
        return backend_.Simulated() ? 0 : Refuse(command, "runs on simulated boards only (--sim N)", 2);
    }
    if (!Ready(command)) return 1;
    // A script selects no boards of its own; Script prepares each of its lines separately.
    if (command.verb == Verb::Run) return 0;
    const Selection& selection = command.selection;
    for (const std::uint32_t number : selection.numbers) {
        if (number > boards_.size()) {
            return Refuse(command, Format("board %" PRIu32 ": ", number) + Counted(boards_.size(), "board") + " detected",
                          1);
        }
        step.boards.push_back(&boards_[number - 1]);
    }
    // Filters are looked at only when no board numbers were given. Without filters every board
    // passes, so a command with no selection acts on all of them.
    if (selection.numbers.empty()) {
        for (const Board& board : boards_) {
            if (PassesFilters(selection, board.pci)) step.boards.push_back(&board);
        }
    }
    // An empty list is a proper answer to List and Dump; the other verbs have nothing to act on
    // without a board.
    const bool shows = command.verb == Verb::List || command.verb == Verb::Dump;
    if (step.boards.empty() && !shows) {
        const std::string filters = FiltersText(selection);
        return Refuse(command, filters.empty() ? "no boards detected" : "no board matches " + filters, 1);
    }
    // Irq takes the first board of the step and polls that one alone, so a wider selection is
    // refused, not cut down.
    if (command.verb == Verb::Irq && step.boards.size() > 1) {
        return Refuse(command, Counted(step.boards.size(), "board") + " selected; it counts the interrupts of one", 2);
    }
    for (const Board* board : step.boards) {
        // The driver may list more boards than the library serves. List, Dump and configuration
        // accesses can still reach those, as they do not go through the library.
        if (UsesLibrary(command) && board->pci.number > GALVOR_MAX_BOARDS) {
            return Refuse(command, Format("board %" PRIu32 ": the library serves boards 1 to %u", board->pci.number,
                                          GALVOR_MAX_BOARDS),
                          1);
        }
        for (std::size_t i = 0; i < command.operations.size(); ++i) {
            const RegisterOperation& operation = command.operations[i];
            // A read has no values but still touches one register. A write of three values to
            // board:10.w covers three registers, the bytes 10 to 15, and all of them must fit.
            const std::uint32_t count = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(operation.values.size()));
            if (const int status = CheckRegister(command, *board, operation.reg, command.operationTexts[i], count)) {
                return status;
            }
        }
        const CountRequest& counting = command.counting;
        // Only these two verbs count interrupts, so the acknowledge is checked for them alone.
        if (command.verb != Verb::Irq && command.verb != Verb::Enable) continue;
        if (counting.acknowledge) {
            const Register& reg = counting.acknowledge->reg;
            if (const int status = CheckRegister(command, *board, reg, "--ack " + RegisterText(reg), 1)) return status;
        } else if (!AcknowledgeOf(command) && counting.count.value_or(1) > 1) {
            // The count is certainly set here, since an unset one reads as 1 above. A simulated
            // board can supply its own acknowledge through AcknowledgeOf and then needs no --ack.
            return Refuse(command,
                          Format("--count %" PRIu32 " needs --ack: without an acknowledge the board's input stays "
                                 "active after the first interrupt",
                                 *counting.count),
                          2);
        }
    }
    return 0;
}

// A script goes its own way because it prepares itself and then each of its lines; other commands
// make a single step.
int Session::Execute(const Command& command) {
    if (command.verb == Verb::Run) return Script(command);
    Step step;
    if (const int status = Prepare(command, step)) return status;
    return Run(step);
}

int Session::Run(const Step& step) {
    switch (step.command->verb) {
        case Verb::Access: return Access(step);
        case Verb::List: return List(step);
        case Verb::Dump: return Dump(step);
        case Verb::Irq: return Irq(step);
        case Verb::Demo: return Demo(*step.command);
        case Verb::Open: return Open(step);
        case Verb::Close: return Close(step);
        case Verb::Enable: return Enable(step);
        case Verb::Disable: return Disable(step);
#ifdef __linux__
        case Verb::Doctor: return Doctor(step);
        case Verb::Bind: return Bind(step);
#else
        case Verb::Doctor:
        case Verb::Bind:
#endif
        // Scripts are started by Execute, so this verb has no handler here and ends in status 2,
        // as Doctor and Bind do on systems other than Linux.
        case Verb::Run: break;
    }
    return 2;
}

// Makes sure that the board is open. `opened` is true only if this call opened it, and must be
// passed on to Release, so that a board opened by an earlier script line stays open.
bool Session::Acquire(const Command& command, std::uint32_t board, bool& opened) {
    opened = false;
    if (GALVOR_ReadBoardStatus(board) == 1) return true;
    if (!Report(command, BoardSubject(command, board), GALVOR_OpenBoard(board, 1))) return false;
    opened = true;
    return true;
}

bool Session::Release(const Command& command, std::uint32_t board, bool opened) {
    return !opened || Report(command, BoardSubject(command, board), GALVOR_CloseBoard(board));
}

// Builds the text lines and the JSON entry of a board side by side, adding to both at each level
// of -v, and prints only the form asked for. Text goes out board by board, JSON as one object
// after the last board.
int Session::List(const Step& step) {
    const Command& command = *step.command;
    // JSON output has no heading line, as the same two numbers are members of its one object.
    if (command.verbose > 0 && !command.json) {
        out_.Line(Format("driver version %" PRIu32 ", ", driverVersion_) + Counted(detected_, "board") + " detected");
    }
    Json list = {{"driverVersion", driverVersion_}, {"boardsDetected", detected_}, {"boards", Json::array()}};
    PciProbe probe(*channel_);
    for (const Board* board : step.boards) {
        const PciBoard& pci = board->pci;
        if (command.machine) {
            out_.Line(Format("%s \"%s\" \"%s\" \"%s\" -r%02x -p%02x \"%s\" \"%s\"", Location(pci).c_str(),
                             Hex4(pci.classCode).c_str(), Hex4(pci.vendor).c_str(), Hex4(pci.device).c_str(),
                             pci.revision, pci.progIf, Hex4(pci.subsystemVendor).c_str(), Hex4(pci.subsystem).c_str()));
            continue;
        }
        Json entry = {{"board", pci.number},
                      {"location", Location(pci)},
                      {"vendor", Hex4(pci.vendor)},
                      {"device", Hex4(pci.device)},
                      {"subsystemVendor", Hex4(pci.subsystemVendor)},
                      {"subsystem", Hex4(pci.subsystem)},
                      {"revision", Format("%02x", pci.revision)}};
        std::vector<std::string> lines = {BoardLine(pci, command.numeric)};
        if (command.verbose > 0) {
            lines.push_back("\tSubsystem: " + Hex4(pci.subsystemVendor) + ":" + Hex4(pci.subsystem));
            // Pin 0 means that the device uses no interrupt pin. Pins 1 to 4 become the letters A
            // to D: 'A' + 1 - 1 is A.
            if (pci.interruptPin != 0) {
                lines.push_back(Format("\tInterrupt: pin %c routed to IRQ %u", 'A' + pci.interruptPin - 1,
                                       pci.interruptLine));
                entry["interrupt"] = {{"pin", std::string(1, static_cast<char>('A' + pci.interruptPin - 1))},
                                      {"line", pci.interruptLine}};
            }
            entry["spaces"] = Json::array();
            for (const AddressSpace& space : board->spaces) {
                const char* window = SpaceWindow(space.index);
                lines.push_back(Format("\tRegion %" PRIu32 ": ", space.index) +
                                Range(space.memory, space.base, space.length) +
                                (window ? Format(" [window %s]", window) : ""));
                Json json = {{"index", space.index},
                             {"kind", space.memory ? "memory" : "port"},
                             {"base", space.memory ? Hex8(space.base) : Hex4(space.base)},
                             {"length", space.length}};
                if (window) json["window"] = window;
                entry["spaces"].push_back(json);
            }
        }
        if (command.verbose > 1) {
            // The resources are not kept with the board; they are asked of the driver anew for
            // each board at the second -v.
            const GalvorCardResources resources = probe.Resources(pci.slot);
            lines.push_back("\tDriver resources:");
            entry["resources"] = Json::array();
            for (std::uint32_t i = 0; i < resources.itemCount; ++i) {
                const GalvorCardItem& item = resources.items[i];
                Json json = {{"item", i}};
                std::string text;
                if (item.type == GALVOR_ITEM_MEMORY || item.type == GALVOR_ITEM_IO) {
                    const bool memory = item.type == GALVOR_ITEM_MEMORY;
                    text = Range(memory, item.base, item.length);
                    json["type"] = memory ? "memory" : "port";
                    json["base"] = memory ? Hex8(item.base) : Hex4(item.base);
                    json["length"] = item.length;
                } else if (item.type == GALVOR_ITEM_INTERRUPT) {
                    // An interrupt item carries its line number in the field that holds the base
                    // address of the other kinds.
                    text = Format("Interrupt line %" PRIu32, item.base);
                    json["type"] = "interrupt";
                    json["line"] = item.base;
                } else {
                    // An item of a kind unknown here is still listed, and its JSON type is then
                    // the bare number in place of a word.
                    text = Format("item of type %" PRIu32, item.type);
                    json["type"] = item.type;
                }
                lines.push_back(Format("\t\t%" PRIu32 ": ", i) + text);
                entry["resources"].push_back(json);
            }
        }
        // The empty line parts one verbose block from the next, as in lspci's output.
        if (command.verbose > 0) lines.push_back("");
        list["boards"].push_back(entry);
        if (command.json) continue;
        for (const std::string& line : lines) out_.Line(line);
    }
    if (command.json) out_.Line(list.dump());
    return 0;
}

int Session::Dump(const Step& step) {
    const Command& command = *step.command;
    PciProbe probe(*channel_);
    for (const Board* board : step.boards) {
        const std::vector<std::uint8_t> bytes = probe.ConfigSpace(board->pci.slot, command.dumpBytes);
        if (command.json) {
            std::string hex;
            for (const std::uint8_t byte : bytes) hex += Format("%02x", byte);
            // Each board gives a JSON object on a line of its own, unlike List, which wraps all
            // boards in one.
            out_.Line(Json{{"board", board->pci.number}, {"location", Location(board->pci)}, {"config", hex}}.dump());
            continue;
        }
        out_.Line(BoardLine(board->pci, 0));
        // Every row is a full one, so the length must be a multiple of 16: 64 bytes give the rows
        // 00, 10, 20 and 30.
        for (std::uint32_t row = 0; row < bytes.size(); row += kDumpRowBytes) {
            std::string line = Format("%02" PRIx32 ":", row);
            for (std::uint32_t i = 0; i < kDumpRowBytes; ++i) line += Format(" %02x", bytes[row + i]);
            out_.Line(line);
        }
        out_.Line("");
    }
    return 0;
}

// Runs all operations on one board before it goes on to the next. The first failure ends the
// command, and what was written before it stays written.
int Session::Access(const Step& step) {
    const Command& command = *step.command;
    for (const Board* board : step.boards) {
        const std::uint32_t number = board->pci.number;
        bool opened = false;
        if (UsesLibrary(command) && !Acquire(command, number, opened)) return 1;
        bool ok = true;
        // Output that can no longer be written ends the operations too, but does not in itself
        // count as a failure here.
        for (std::size_t i = 0; ok && i < command.operations.size() && !out_.Failed(); ++i) {
            ok = AccessOne(command, *board, i);
        }
        // Release stands first in the condition so that a board opened here is closed even after a
        // failed operation.
        if (!Release(command, number, opened) || !ok) return 1;
    }
    return 0;
}

// One operation on one board: a read, or the writes of its values, each
// said as the command asks.
bool Session::AccessOne(const Command& command, const Board& board, std::size_t index) {
    const RegisterOperation& operation = command.operations[index];
    const std::uint32_t number = board.pci.number;
    const std::string subject = Format("board %" PRIu32 " ", number) + command.operationTexts[index];
    PciProbe probe(*channel_);
    // Reads through the library for the board and bridge windows and through the driver channel
    // for configuration space. The channel gives only success or failure, no result code for
    // Report, so that message is written here; the write below follows the same split.
    auto read = [&](const Register& reg, std::uint32_t& value) {
        if (reg.window != Window::Config) return Report(command, subject, ReadBoardRegister(number, reg, value));
        if (probe.ReadConfig(board.pci.slot, reg.offset, reg.bytes, value)) return true;
        std::fprintf(err_, "%s%s: the driver failed the configuration read\n", LinePrefix(command).c_str(),
                     subject.c_str());
        return false;
    };
    auto write = [&](const Register& reg, std::uint32_t value) {
        if (reg.window != Window::Config) return Report(command, subject, WriteBoardRegister(number, reg, value));
        if (probe.WriteConfig(board.pci.slot, reg.offset, reg.bytes, value)) return true;
        std::fprintf(err_, "%s%s: the driver failed the configuration write\n", LinePrefix(command).c_str(),
                     subject.c_str());
        return false;
    };
    // The first letter of `access` tells a read from a write. Without -v or JSON a read prints its
    // bare value and a write prints nothing; with -v a line reads like "01:00.0 board 1:
    // board:10.b = 12", with "<-" for a write.
    auto show = [&](const Register& reg, const char* access, std::uint32_t value, const Json& extra,
                    const std::string& note) {
        if (command.json) {
            Json json = {{"access", access},
                         {"board", number},
                         {"location", Location(board.pci)},
                         {"window", WindowName(reg.window)},
                         {"offset", Format("%02" PRIx32, reg.offset)},
                         {"width", std::string(1, WidthLetter(reg.bytes))},
                         {"value", HexValue(value, reg.bytes)}};
            json.update(extra);
            out_.Line(json.dump());
        } else if (command.verbose > 0) {
            out_.Line(Format("%s board %" PRIu32 ": %s %s %s", Location(board.pci).c_str(), number,
                             RegisterText(reg).c_str(), access[0] == 'r' ? "=" : "<-",
                             HexValue(value, reg.bytes).c_str()) +
                      note);
        } else if (access[0] == 'r') {
            out_.Line(HexValue(value, reg.bytes));
        }
    };
    // A copy, because a write of several values moves its offset along.
    Register reg = operation.reg;
    if (operation.values.empty()) {
        std::uint32_t value = 0;
        if (!read(reg, value)) return false;
        show(reg, "read", value, Json::object(), "");
        return true;
    }
    for (const WriteValue& given : operation.values) {
        std::uint32_t value = given.value;
        Json extra = Json::object();
        std::string note;
        if (given.mask) {
            std::uint32_t was = 0;
            if (!read(reg, was)) return false;
            // Bits outside the mask keep what was read, and bits of the value outside the mask are
            // dropped: was F0, value 35 and mask 0F give F0 | 05 = F5.
            value = (was & ~*given.mask) | (given.value & *given.mask);
            extra = {{"mask", HexValue(*given.mask, reg.bytes)}, {"was", HexValue(was, reg.bytes)}};
            note = " (was " + HexValue(was, reg.bytes) + ", mask " + HexValue(*given.mask, reg.bytes) + ")";
        }
        if (!write(reg, value)) return false;
        show(reg, "write", value, extra, note);
        // The next value goes to the register that follows: from board:10.w to 12, then 14.
        reg.offset += reg.bytes;
    }
    return true;
}

// An acknowledge given with the command goes before the simulation's own. With neither, the tool
// cannot clear the board's input, and callers then expect a single interrupt.
std::optional<RegisterWrite> Session::AcknowledgeOf(const Command& command) const {
    if (command.counting.acknowledge) return command.counting.acknowledge;
    if (const Simulation* simulation = backend_.Simulated()) return simulation->Acknowledge();
    return std::nullopt;
}

// Starts a count that StopCounting or EndCount must end. The counter is set up first, its callback
// installed next and the interrupt enabled last, so that the very first interrupt already finds a
// counter waiting.
bool Session::StartCounting(const Command& command, std::uint32_t board) {
    Counting& counting = counting_[board - 1];
    counting.acknowledge = AcknowledgeOf(command);
    const GalvorBoardCallback callback =
        StartInterruptCount(board, counting.acknowledge, command.counting.count.value_or(UINT32_MAX));
    const Simulation* simulation = backend_.Simulated();
    // Taken before the interrupt is enabled, so that the difference at the end covers each raise
    // since then and none of an earlier count.
    counting.raisesAtStart = simulation ? simulation->Input(board).raises : 0;
    const std::string subject = BoardSubject(command, board);
    if (!Report(command, subject, GALVOR_InstallCallBackFunc(board, command.counting.mode, callback)) ||
        !Report(command, subject, GALVOR_EnableInt(board))) {
        return false;
    }
    // Set only after both library calls succeeded. Close, Disable and the destructor go by this
    // flag to decide whether there is a count to end.
    counting.enabled = true;
    counting.start = Clock::now();
    if (command.verb == Verb::Enable && command.verbose > 0) {
        out_.Line(Format("board %" PRIu32 ": counting interrupts", board));
    }
    return true;
}

// Ends the count and gathers the results without printing, so that the destructor can use it as
// well; StopCounting does the reporting.
Session::CountEnd Session::EndCount(std::uint32_t board) {
    Counting& counting = counting_[board - 1];
    StopInterruptCount(board);
    // A braced list is evaluated from left to right, and this relies on it: the interrupt is
    // disabled first, then the time is taken, and only then is the counter's result collected. The
    // second member is the acknowledge's result, which stays GALVOR_NoError if none is written
    // below.
    CountEnd end{GALVOR_DisableInt(board), GALVOR_NoError,
                 std::chrono::duration<double>(Clock::now() - counting.start).count(), EndInterruptCount(board),
                 std::nullopt};
    counting.enabled = false;
    // Read before the acknowledge below, which may clear the input: StopCounting needs to know
    // whether it was still active.
    if (const Simulation* simulation = backend_.Simulated()) end.input = simulation->Input(board);
    // The last interrupt counted is acknowledged now that no further one
    // can come.
    if (end.count.unacknowledged && counting.acknowledge) {
        end.acknowledged = WriteBoardRegister(board, counting.acknowledge->reg, counting.acknowledge->value);
    }
    return end;
}

// Ends a count, reports any failed step and prints the summary. The return value says whether the
// library calls succeeded; `reached` says apart from that whether --count was met, and is true
// when none was given.
bool Session::StopCounting(const Command& command, std::uint32_t board, bool& reached) {
    const Counting& counting = counting_[board - 1];
    const std::string subject = BoardSubject(command, board);
    const CountEnd end = EndCount(board);
    bool ok = Report(command, subject, end.disabled);
    // Report comes before `&& ok` so that each failure is printed, not just the first.
    ok = Report(command, subject, end.acknowledged) && ok;
    ok = Report(command, subject + " --ack", end.count.acknowledgeResult) && ok;
    const std::uint32_t counted = end.count.counted;
    const double rate = end.seconds > 0 ? counted / end.seconds : 0;
    Json summary = {{"command", command.name}, {"board", board},         {"location", Location(boards_[board - 1].pci)},
                    {"interrupts", counted},   {"seconds", end.seconds}, {"rate", rate}};
    std::string text = Format("board %" PRIu32 ": ", board) + Counted(counted, "interrupt") +
                       Format(" in %.2f s, %.0f/s", end.seconds, rate);
    if (end.input) {
        // A raise that no callback saw and that still holds the input
        // active came while the count ended: it is not lost.
        const std::uint32_t raised = end.input->raises - counting.raisesAtStart;
        // With 100 counted and 101 raised, an input that is still active and not owed to a counted
        // interrupt explains the extra raise: pending 1, lost 0. With 103 raised, two are lost.
        const std::uint32_t pending = end.input->active && !end.count.unacknowledged ? 1 : 0;
        // The comparison comes first because the numbers are unsigned: a count above the raises
        // would otherwise wrap to a huge loss.
        const std::uint32_t lost = raised > counted + pending ? raised - counted - pending : 0;
        summary["raised"] = raised;
        summary["lost"] = lost;
        text += Format("; raised %" PRIu32 ", lost %" PRIu32, raised, lost);
    }
    // An interrupt was counted but no acknowledge is known, so the board still holds its input
    // active. The user is told, in JSON by a member and in text by a line of its own.
    const bool leftActive = end.count.unacknowledged && !counting.acknowledge;
    if (leftActive) summary["acknowledged"] = false;
    out_.Line(command.json ? summary.dump() : text);
    if (leftActive && !command.json) {
        out_.Line(Format("board %" PRIu32 ": its interrupt input stays active until acknowledged (--ack REG=VALUE)",
                         board));
    }
    reached = !command.counting.count || counted >= *command.counting.count;
    return ok;
}

// Counts on one board until the count, the time limit, the interrupt key or a failed output ends
// it, then prints the summary. Prepare has made sure that the step has exactly one board.
int Session::Irq(const Step& step) {
    const Command& command = *step.command;
    const std::uint32_t board = step.boards.front()->pci.number;
    bool opened = false;
    if (!Acquire(command, board, opened)) return 1;
    if (!StartCounting(command, board)) {
        Release(command, board, opened);
        return 1;
    }
    const Counting& counting = counting_[board - 1];
    // Without an acknowledge the input stays active after the first interrupt and no second one
    // can be expected, so one is enough to stop. Prepare has already refused a larger --count.
    const std::uint32_t limit = counting.acknowledge ? command.counting.count.value_or(UINT32_MAX) : 1;
    const bool live = !command.json && out_.Terminal();
    Clock::time_point shown = counting.start;
    while (!InterruptKeyPressed() && !out_.Failed()) {
        const std::uint32_t counted = InterruptsCounted(board);
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - counting.start).count();
        if (counted >= limit) break;
        if (command.counting.seconds && seconds >= *command.counting.seconds) break;
        // `shown` starts at the count's start, so the first progress line appears after a full
        // period, and a shorter count prints only its summary.
        if (!command.json && now - shown >= (live ? kLiveLinePeriod : kPlainLinePeriod)) {
            shown = now;
            const std::string line = Format("board %" PRIu32 ": ", board) + Counted(counted, "interrupt") +
                                     Format(", %.0f/s", seconds > 0 ? counted / seconds : 0);
            if (live) {
                out_.LiveLine(line);
            } else {
                out_.Line(line);
            }
        }
        std::this_thread::sleep_for(kPoll);
    }
    // Comes before the summary so that its text does not land on the progress line.
    out_.EndLiveLine();
    bool reached = false;
    const bool stopped = StopCounting(command, board, reached);
    // Kept apart from the return below, where a failed stop would skip it and leave the board
    // open.
    const bool closed = Release(command, board, opened);
    // A count cut short by the key or the time limit gives status 1 if --count was not met;
    // without --count such an end gives 0.
    return stopped && closed && reached ? 0 : 1;
}

// Takes each simulated board through the library's calls and prints every call with its result. A
// failed call is tallied and the demo goes on, so one run shows all failures. It works from the
// library's own detection and uses neither the session's board list nor its channel.
int Session::Demo(const Command& command) {
    std::uint32_t calls = 0, failed = 0;
    // Receives the result of a call already made and `what` as its printed form. The value is
    // shown only on success, since a failed read has none to show.
    auto call = [&](const std::string& what, std::int32_t result, const std::string& value = "") {
        ++calls;
        if (result != GALVOR_NoError) ++failed;
        if (command.json) return result == GALVOR_NoError;
        std::string line = Format("%-42s %" PRId32 " %s", what.c_str(), result, ResultName(result));
        if (result == GALVOR_NoError && !value.empty()) line += ": " + value;
        out_.Line(line);
        return result == GALVOR_NoError;
    };
    // For calls that return a value and no result code: they add to the number of calls but cannot
    // count as failed.
    auto show = [&](const std::string& what, const std::string& value) {
        ++calls;
        if (!command.json) out_.Line(Format("%-42s %s", what.c_str(), value.c_str()));
    };
    auto hex = [](std::uint32_t value, std::uint32_t bytes) {
        // Two digits for each byte, with leading zeros: 5 as a word gives 0x0005.
        return Format("0x%0*" PRIX32, static_cast<int>(2 * bytes), value);
    };

    show("GALVOR_GetDllVersion()", Format("0x%" PRIX32, GALVOR_GetDllVersion()));
    call("GALVOR_DriverInit()", GALVOR_DriverInit());
    const std::uint32_t boards = GALVOR_DetectBoards();
    show("GALVOR_DetectBoards()", std::to_string(boards));
    // The demo has now made Ready's library calls itself. A later Ready goes straight to the
    // channel, and the destructor closes the library's boards.
    ready_ = true;
    detected_ = boards;
    // The arrays below have a place for each board the library serves, so boards beyond that are
    // detected but not used.
    const std::uint32_t used = std::min(boards, GALVOR_MAX_BOARDS);
    for (std::uint32_t board = 1; board <= used; ++board) {
        std::uint32_t vendor = 0, device = 0, subsystemVendor = 0, subsystem = 0;
        // A statement of its own, because the order in which a call's arguments are evaluated is
        // not fixed: inside call() the ids might be formatted before they were read. The reads
        // below are split for the same reason.
        const std::int32_t id = GALVOR_ReadBoardId(board, &vendor, &device, &subsystemVendor, &subsystem);
        call(Format("GALVOR_ReadBoardId(%" PRIu32 ")", board), id,
             Format("%04" PRIX32 ":%04" PRIX32 " %04" PRIX32 ":%04" PRIX32, vendor, device, subsystemVendor,
                    subsystem));
        call(Format("GALVOR_OpenBoard(%" PRIu32 ", 1)", board), GALVOR_OpenBoard(board, 1));
        // Board 1 gets A1, board 2 gets A2, so the printed values tell the boards apart.
        const std::uint32_t pattern = 0xA0 + board;
        call(Format("GALVOR_WriteByte(%" PRIu32 ", 0x%" PRIX32 ", 0x%" PRIX32 ")", board, kDemoByteOffset, pattern),
             GALVOR_WriteByte(board, kDemoByteOffset, pattern));
        std::uint8_t byte = 0;
        const std::int32_t readByte = GALVOR_ReadByte(board, kDemoByteOffset, &byte);
        call(Format("GALVOR_ReadByte(%" PRIu32 ", 0x%" PRIX32 ")", board, kDemoByteOffset), readByte, hex(byte, 1));
        const std::uint32_t wordPattern = 0xBEEF;
        call(Format("GALVOR_WriteWord(%" PRIu32 ", 0x%" PRIX32 ", 0x%" PRIX32 ")", board, kDemoWordOffset, wordPattern),
             GALVOR_WriteWord(board, kDemoWordOffset, wordPattern));
        std::uint16_t word = 0;
        const std::int32_t readWord = GALVOR_ReadWord(board, kDemoWordOffset, &word);
        call(Format("GALVOR_ReadWord(%" PRIu32 ", 0x%" PRIX32 ")", board, kDemoWordOffset), readWord, hex(word, 2));
        std::uint32_t dword = 0;
        const std::int32_t readDword = GALVOR_ReadPciDword(board, GALVOR_BRIDGE_INTERRUPT_CONTROL, &dword);
        call(Format("GALVOR_ReadPciDword(%" PRIu32 ", 0x%" PRIX32 ")", board, GALVOR_BRIDGE_INTERRUPT_CONTROL),
             readDword, hex(dword, 4));
    }
    const Simulation& simulation = *backend_.Simulated();
    std::array<std::uint32_t, GALVOR_MAX_BOARDS> raisesAtStart{};
    for (std::uint32_t board = 1; board <= used; ++board) {
        const GalvorBoardCallback callback = StartInterruptCount(board, simulation.Acknowledge(), kDemoInterrupts);
        // Noted before the interrupt is enabled, as in StartCounting, so that the raises of this
        // run can be told from earlier ones.
        raisesAtStart[board - 1] = simulation.Input(board).raises;
        call(Format("GALVOR_InstallCallBackFunc(%" PRIu32 ", 1, count)", board),
             GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, callback));
        // A board that could not be enabled keeps the flag false, and the wait below passes over
        // it; otherwise it would hold the demo up to the deadline.
        counting_[board - 1].enabled = call(Format("GALVOR_EnableInt(%" PRIu32 ")", board), GALVOR_EnableInt(board));
    }
    // Each board's timer raises its interrupt until its count is reached.
    const Clock::time_point deadline = Clock::now() + kDemoInterruptTime;
    auto allCounted = [&] {
        for (std::uint32_t board = 1; board <= used; ++board) {
            if (counting_[board - 1].enabled && InterruptsCounted(board) < kDemoInterrupts) return false;
        }
        return true;
    };
    while (!allCounted() && Clock::now() < deadline && !InterruptKeyPressed()) std::this_thread::sleep_for(kPoll);
    Json summary = {{"command", "demo"}, {"boards", Json::array()}};
    std::string text;
    for (std::uint32_t board = 1; board <= used; ++board) {
        // The same order as in EndCount: stop the counter, disable the interrupt, then collect the
        // result, so that no interrupt is still to come when the number is read.
        StopInterruptCount(board);
        call(Format("GALVOR_DisableInt(%" PRIu32 ")", board), GALVOR_DisableInt(board));
        counting_[board - 1].enabled = false;
        const std::uint32_t counted = EndInterruptCount(board).counted;
        const std::uint32_t raised = simulation.Input(board).raises - raisesAtStart[board - 1];
        summary["boards"].push_back({{"board", board}, {"interrupts", counted}, {"raised", raised}});
        text += Format("; board %" PRIu32 ": ", board) + Counted(counted, "interrupt") +
                Format(", raised %" PRIu32, raised);
    }
    call("GALVOR_RemoveAllCallBackFunc()", GALVOR_RemoveAllCallBackFunc());
    // Asked before GALVOR_CloseAll, so it shows the state of board 1 while the demo still has its
    // boards open.
    show("GALVOR_ReadBoardStatus(1)", std::to_string(GALVOR_ReadBoardStatus(1)));
    call("GALVOR_CloseAll()", GALVOR_CloseAll());
    summary["calls"] = calls;
    summary["failed"] = failed;
    out_.Line(command.json ? summary.dump()
                           : Format("demo: %" PRIu32 " calls, %" PRIu32 " failed", calls, failed) + text);
    // Only result codes decide the status. A board that counted fewer interrupts than it raised,
    // or ran into the deadline, shows in the summary but does not make the demo fail.
    return failed == 0 ? 0 : 1;
}

// Every line is checked, its boards resolved, before the first one runs.
int Session::Script(const Command& command) {
    Step ready;
    // Brings up the driver and the board list under the script's own name, so that a missing
    // driver is not blamed on its first line.
    if (const int status = Prepare(command, ready)) return status;
    std::vector<Command> lines = command.script;
    // The steps point at the elements of `lines`, so that vector must neither grow nor go away
    // before the last step has run.
    std::vector<Step> steps(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Options of the script reach down to its lines and never weaken them: JSON on either side
        // turns it on, and the higher of the two verbose levels holds.
        lines[i].json = lines[i].json || command.json;
        lines[i].verbose = std::max(lines[i].verbose, command.verbose);
        if (const int status = Prepare(lines[i], steps[i])) return status;
    }
    for (const Step& step : steps) {
        // The first failing line ends the script with its status. Boards it left open or counting
        // are dealt with by the destructor.
        if (const int status = Run(step)) return status;
        // An interrupt key or a failed output stops the lines that remain, yet the script still
        // ends with 0.
        if (InterruptKeyPressed() || out_.Failed()) break;
    }
    return 0;
}

int Session::Open(const Step& step) {
    const Command& command = *step.command;
    for (const Board* board : step.boards) {
        const std::uint32_t number = board->pci.number;
        // Calls the library even for a board that is already open, where Acquire would skip the
        // call, so the user sees the library's own answer. Boards opened before a failure stay
        // open.
        if (!Report(command, BoardSubject(command, number), GALVOR_OpenBoard(number, 1))) return 1;
        if (command.verbose > 0) out_.Line(Format("board %" PRIu32 ": open", number));
    }
    return 0;
}

int Session::Close(const Step& step) {
    const Command& command = *step.command;
    for (const Board* board : step.boards) {
        const std::uint32_t number = board->pci.number;
        bool reached = false;
        // The count ends while the board is still open, because its last acknowledge is a register
        // write. Whether --count was reached does not matter here; only a failed call stops the
        // close.
        if (counting_[number - 1].enabled && !StopCounting(command, number, reached)) return 1;
        if (!Report(command, BoardSubject(command, number), GALVOR_CloseBoard(number))) return 1;
        if (command.verbose > 0) out_.Line(Format("board %" PRIu32 ": closed", number));
    }
    return 0;
}

// A board that was not open stays open until close or the script's end.
int Session::Enable(const Step& step) {
    const Command& command = *step.command;
    for (const Board* board : step.boards) {
        bool opened = false;
        // `opened` is not kept, as no Release follows: the count has to outlive this command. If a
        // later board fails, those before it go on counting until something ends them.
        if (!Acquire(command, board->pci.number, opened) || !StartCounting(command, board->pci.number)) return 1;
    }
    return 0;
}

int Session::Disable(const Step& step) {
    const Command& command = *step.command;
    for (const Board* board : step.boards) {
        const std::uint32_t number = board->pci.number;
        // Without this check StopCounting would print a summary of a count that never started. The
        // boards before this one have already been stopped by then, and a stopped board stays
        // open.
        if (!counting_[number - 1].enabled) {
            std::fprintf(err_, "%s%s: its interrupts are not being counted\n", LinePrefix(command).c_str(),
                         BoardSubject(command, number).c_str());
            return 1;
        }
        bool reached = false;
        if (!StopCounting(command, number, reached)) return 1;
    }
    return 0;
}

}  // namespace galvor::tool
