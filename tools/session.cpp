#include "session.h"

#include <atomic>
#include <cstdarg>
#include <cinttypes>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_callbacks.h"
#include "console.h"
#include "galvor.h"
#include "galvor_bridge.h"
#include "pci_card.h"
#include "pci_probe.h"

namespace galvor::tool {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// The demo's scratch registers in the board window, clear of the demo
// board's command bytes.
constexpr std::uint32_t kDemoByteOffset = 0x10;
constexpr std::uint32_t kDemoWordOffset = 0x12;
constexpr std::uint32_t kDemoInterrupts = 100;
constexpr auto kDemoInterruptTime = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kLiveLinePeriod = std::chrono::milliseconds(100);
constexpr auto kPlainLinePeriod = std::chrono::seconds(1);

// Interrupt callbacks: one per board, each acknowledging the board and
// counting.
std::array<std::atomic<std::uint32_t>, kCallbackBoards> interruptCounts{};

void CountInterrupt(std::uint32_t board) {
    GALVOR_WriteByte(board, sim::kDemoAcknowledge, 1);
    interruptCounts[board - 1].fetch_add(1, std::memory_order_relaxed);
}
constexpr const auto& kCallbacks = kBoardCallbacks<CountInterrupt>;

const char* ResultName(std::int32_t result) {
    switch (result) {
        case GALVOR_NoError: return "GALVOR_NoError";
        case GALVOR_DriverOpenError: return "GALVOR_DriverOpenError";
        case GALVOR_DriverNotInit: return "GALVOR_DriverNotInit";
        case GALVOR_IntError: return "GALVOR_IntError";
        case GALVOR_BoardNotOpen: return "GALVOR_BoardNotOpen";
        case GALVOR_OpenFailed: return "GALVOR_OpenFailed";
        case GALVOR_BoardNumberZero: return "GALVOR_BoardNumberZero";
        case GALVOR_BoardOutOfRange: return "GALVOR_BoardOutOfRange";
        case GALVOR_InvalidIntMode: return "GALVOR_InvalidIntMode";
        case GALVOR_IntStopTimeout: return "GALVOR_IntStopTimeout";
        case GALVOR_AccessFailed: return "GALVOR_AccessFailed";
        default: return "unknown result";
    }
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string Location(const GalvorPciSlot& slot) {
    return Format("%02" PRIx32 ":%02" PRIx32 ".%" PRIx32, slot.bus, slot.slot, slot.function);
}

// The value with as many hex digits as the access has.
std::string Value(std::uint32_t value, std::uint32_t width) {
    return Format("0x%0*" PRIX32, static_cast<int>(width / 4), value);
}

std::string Subject(const Command& command) {
    std::string subject = command.name;
    if (command.board != 0) subject += Format(" board %" PRIu32, command.board);
    if (command.verb == Verb::Read || command.verb == Verb::Write) {
        subject += Format(" offset 0x%" PRIX32, command.offset);
    }
    return subject;
}

bool IsBridgeAccess(const Command& command) { return command.width == 32; }

}  // namespace

Session::~Session() {
    for (std::uint32_t board = 1; board <= counting_.size(); ++board) {
        if (counting_[board - 1].enabled) GALVOR_DisableInt(board);
    }
    if (ready_) GALVOR_CloseAll();
}

// Each line goes out whole at once, also where the C library buffers a
// line-buffered stream fully (Windows).
void Session::Print(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

bool Session::Report(const Command& command, std::int32_t result) {
    if (result == GALVOR_NoError) return true;
    std::fprintf(err_, "%s: %s (%" PRId32 "): %s\n", Subject(command).c_str(), ResultName(result), result,
                 Explain(command, result).c_str());
    return false;
}

std::string Session::Explain(const Command& command, std::int32_t result) {
    switch (result) {
        case GALVOR_DriverOpenError: return "the kernel driver cannot be opened";
        case GALVOR_DriverNotInit: return "the driver check has not succeeded";
        case GALVOR_IntError: return "interrupt set-up refused";
        case GALVOR_BoardNotOpen: return "the board is not open";
        case GALVOR_OpenFailed: return "opening the card failed";
        case GALVOR_BoardNumberZero: return "board number 0";
        case GALVOR_BoardOutOfRange: return Format("%" PRIu32 " boards detected", detected_);
        case GALVOR_InvalidIntMode: return "invalid interrupt mode";
        case GALVOR_IntStopTimeout: return "the board's interrupt thread did not end in time";
        case GALVOR_AccessFailed: break;
        default: return "unknown result";
    }
    if (const std::optional<std::string> problem = WindowProblem(command)) return *problem;
    return Format("the access to the %s window failed", IsBridgeAccess(command) ? "bridge" : "board");
}

std::optional<std::string> Session::WindowProblem(const Command& command) {
    // Which window, and how long it is, comes from the card's resources.
    const char* window = IsBridgeAccess(command) ? "bridge" : "board";
    const std::unique_ptr<DriverChannel> channel = backend_.OpenChannel();
    if (!channel) return std::nullopt;
    PciProbe probe(*channel);
    const std::optional<PciBoard> board = probe.Board(command.board);
    if (!board) return std::nullopt;
    std::optional<AddressSpace> space;
    if (IsBridgeAccess(command)) {
        space = probe.Space(board->slot, kBridgeMemorySpace);
        if (!space) space = probe.Space(board->slot, kBridgeIoSpace);
    } else {
        space = probe.Space(board->slot, kBoardSpace);
    }
    if (!space) return Format("the board has no %s window", window);
    if (std::uint64_t{command.offset} + command.width / 8 > space->length) {
        return Format("offset beyond the %" PRIu32 "-byte %s window", space->length, window);
    }
    return std::nullopt;
}

bool Session::Ready(const Command& command) {
    if (ready_) return true;
    if (!Report(command, GALVOR_DriverInit())) return false;
    detected_ = GALVOR_DetectBoards();
    ready_ = true;
    return true;
}

bool Session::Acquire(const Command& command, bool& opened) {
    opened = false;
    if (!Ready(command)) return false;
    if (GALVOR_ReadBoardStatus(command.board) == 1) return true;
    if (!Report(command, GALVOR_OpenBoard(command.board, 1))) return false;
    opened = true;
    return true;
}

bool Session::Release(const Command& command, bool opened) {
    return !opened || Report(command, GALVOR_CloseBoard(command.board));
}

int Session::Execute(const Command& command) {
    switch (command.verb) {
        case Verb::List: return List(command);
        case Verb::Read:
        case Verb::Write: return Access(command);
        case Verb::Dump: return Dump(command);
        case Verb::Irq: return Irq(command);
        case Verb::Demo: return Demo(command);
        case Verb::Run: return Run(command);
        case Verb::Open: return Open(command);
        case Verb::Close: return Close(command);
        case Verb::Enable: return StartCounting(command) ? 0 : 1;
        case Verb::Disable: return StopCounting(command) ? 0 : 1;
    }
    return 2;
}

int Session::List(const Command& command) {
    if (!Ready(command)) return 1;
    const std::unique_ptr<DriverChannel> channel = backend_.OpenChannel();
    if (!Report(command, channel ? GALVOR_NoError : GALVOR_DriverOpenError)) return 1;
    PciProbe probe(*channel);
    const std::uint32_t version = probe.DriverVersion();
    const std::vector<PciBoard> boards = probe.Boards();
    Json list = {{"driverVersion", version}, {"boardsDetected", detected_}, {"boards", Json::array()}};
    if (!command.json) Print(Format("driver version %" PRIu32 ", %" PRIu32 " boards detected", version, detected_));
    for (const PciBoard& board : boards) {
        Json entry = {{"board", board.number},           {"vendor", board.vendor},
                      {"device", board.device},          {"subsystemVendor", board.subsystemVendor},
                      {"subsystem", board.subsystem},    {"location", Location(board.slot)}};
        if (!command.json) {
            Print(Format("board %" PRIu32 ": %04x:%04x subsystem %04x:%04x at %s", board.number, board.vendor,
                         board.device, board.subsystemVendor, board.subsystem, Location(board.slot).c_str()));
        }
        if (command.verbose) {
            entry["spaces"] = Json::array();
            for (const AddressSpace& space : probe.Spaces(board.slot)) {
                entry["spaces"].push_back({{"index", space.index},
                                           {"kind", space.memory ? "memory" : "port"},
                                           {"base", space.base},
                                           {"length", space.length}});
                if (!command.json) {
                    Print(Format("  space %" PRIu32 ": %-6s base 0x%08" PRIX32 " length %" PRIu32, space.index,
                                 space.memory ? "memory" : "port", space.base, space.length));
                }
            }
            const std::optional<InterruptItem> interrupt = probe.Interrupt(board.slot);
            if (interrupt) {
                entry["interrupt"] = {{"item", interrupt->item}, {"line", interrupt->line}};
                if (!command.json) {
                    Print(Format("  interrupt: item %" PRIu32 ", line %" PRIu32, interrupt->item, interrupt->line));
                }
            } else if (!command.json) {
                Print("  interrupt: none");
            }
        }
        list["boards"].push_back(entry);
    }
    if (command.json) Print(list.dump());
    return 0;
}

int Session::Access(const Command& command) {
    // A usage error: refused before the board is opened or touched.
    if (const std::optional<std::string> problem = WindowProblem(command)) {
        std::fprintf(err_, "%s: %s\n", Subject(command).c_str(), problem->c_str());
        return 2;
    }
    bool opened = false;
    if (!Acquire(command, opened)) return 1;
    const bool read = command.verb == Verb::Read;
    std::uint32_t value = command.value;
    std::int32_t result;
    if (command.width == 8) {
        std::uint8_t byte = 0;
        result = read ? GALVOR_ReadByte(command.board, command.offset, &byte)
                      : GALVOR_WriteByte(command.board, command.offset, value);
        if (read) value = byte;
    } else if (command.width == 16) {
        std::uint16_t word = 0;
        result = read ? GALVOR_ReadWord(command.board, command.offset, &word)
                      : GALVOR_WriteWord(command.board, command.offset, value);
        if (read) value = word;
    } else {
        result = read ? GALVOR_ReadPciDword(command.board, command.offset, &value)
                      : GALVOR_WritePciDword(command.board, command.offset, value);
    }
    const bool ok = Report(command, result);
    const bool closed = Release(command, opened);
    if (!ok) return 1;
    if (command.json) {
        Print(Json{{"command", read ? "read" : "write"},
                   {"board", command.board},
                   {"offset", command.offset},
                   {"width", command.width},
                   {"value", value}}
                  .dump());
    } else {
        Print(Format("board %" PRIu32 " offset 0x%" PRIX32 " %s %s", command.board, command.offset,
                     read ? "=" : "<-", Value(value, command.width).c_str()));
    }
    return closed ? 0 : 1;
}

int Session::Dump(const Command& command) {
    bool opened = false;
    if (!Acquire(command, opened)) return 1;
    const std::unique_ptr<DriverChannel> channel = backend_.OpenChannel();
    std::optional<PciBoard> board;
    std::array<std::uint8_t, GALVOR_PCI_CONFIG_BYTES> bytes{};
    if (channel) {
        PciProbe probe(*channel);
        board = probe.Board(command.board);
        if (board) bytes = probe.ConfigSpace(board->slot);
    }
    if (!Release(command, opened)) return 1;
    if (!board) {
        std::fprintf(err_, "%s: the driver lists no such board\n", Subject(command).c_str());
        return 1;
    }
    Print(Format("%s Board %" PRIu32 ": %04x:%04x subsystem %04x:%04x", Location(board->slot).c_str(), board->number,
                 board->vendor, board->device, board->subsystemVendor, board->subsystem));
    for (std::uint32_t row = 0; row < GALVOR_PCI_CONFIG_BYTES; row += 16) {
        std::string line = Format("%02" PRIx32 ":", row);
        for (std::uint32_t i = 0; i < 16; ++i) line += Format(" %02x", bytes[row + i]);
        Print(line);
    }
    Print("");
    return 0;
}

bool Session::StartCounting(const Command& command) {
    bool opened = false;
    if (!Acquire(command, opened)) return false;
    Counting& counting = counting_[command.board - 1];
    interruptCounts[command.board - 1] = 0;
    counting.raisesAtStart = backend_.Raises(command.board).value_or(0);
    if (!Report(command, GALVOR_InstallCallBackFunc(command.board, command.mode, kCallbacks[command.board - 1])) ||
        !Report(command, GALVOR_EnableInt(command.board))) {
        Release(command, opened);
        return false;
    }
    counting.enabled = true;
    counting.start = Clock::now();
    if (command.verb == Verb::Enable && !command.json) {
        Print(Format("board %" PRIu32 ": counting interrupts", command.board));
    }
    return true;
}

bool Session::StopCounting(const Command& command) {
    Counting& counting = counting_[command.board - 1];
    const bool ok = Report(command, GALVOR_DisableInt(command.board));
    const double seconds = counting.enabled ? std::chrono::duration<double>(Clock::now() - counting.start).count() : 0;
    const std::uint32_t counted = interruptCounts[command.board - 1];
    const double rate = seconds > 0 ? counted / seconds : 0;
    const std::optional<std::uint32_t> raises = backend_.Raises(command.board);
    counting.enabled = false;
    Json summary = {{"command", command.name}, {"board", command.board}, {"interrupts", counted},
                    {"seconds", seconds},      {"rate", rate}};
    std::string text = Format("board %" PRIu32 ": %" PRIu32 " interrupts in %.2f s, %.0f/s", command.board, counted,
                              seconds, rate);
    if (raises) {
        const std::uint32_t raised = *raises - counting.raisesAtStart;
        const std::uint32_t lost = raised > counted ? raised - counted : 0;
        summary["raised"] = raised;
        summary["lost"] = lost;
        text += Format("; raised %" PRIu32 ", lost %" PRIu32, raised, lost);
    }
    Print(command.json ? summary.dump() : text);
    return ok;
}

int Session::Irq(const Command& command) {
    bool opened = false;
    if (!Acquire(command, opened)) return 1;
    if (!StartCounting(command)) {
        Release(command, opened);
        return 1;
    }
    const Counting& counting = counting_[command.board - 1];
    const bool live = !command.json && IsTerminal(out_);
    auto shown = counting.start;
    bool showedLive = false;
    while (!InterruptKeyPressed()) {
        const std::uint32_t counted = interruptCounts[command.board - 1];
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - counting.start).count();
        if (command.count && counted >= *command.count) break;
        if (command.seconds && seconds >= *command.seconds) break;
        if (!command.json && now - shown >= (live ? kLiveLinePeriod : kPlainLinePeriod)) {
            shown = now;
            const std::string line = Format("board %" PRIu32 ": %" PRIu32 " interrupts, %.0f/s", command.board,
                                            counted, seconds > 0 ? counted / seconds : 0);
            if (live) {
                std::fprintf(out_, "\r%s\033[K", line.c_str());
                std::fflush(out_);
                showedLive = true;
            } else {
                Print(line);
            }
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (showedLive) std::fputc('\n', out_);
    const bool stopped = StopCounting(command);
    return Release(command, opened) && stopped ? 0 : 1;
}

int Session::Demo(const Command& command) {
    if (!backend_.Simulated()) {
        std::fprintf(err_, "demo: runs on simulated boards only (--sim N)\n");
        return 2;
    }
    std::uint32_t calls = 0, failed = 0;
    auto call = [&](const std::string& what, std::int32_t result, const std::string& value = "") {
        ++calls;
        if (result != GALVOR_NoError) ++failed;
        if (command.json) return result == GALVOR_NoError;
        std::string line = Format("%-42s %" PRId32 " %s", what.c_str(), result, ResultName(result));
        if (result == GALVOR_NoError && !value.empty()) line += ": " + value;
        Print(line);
        return result == GALVOR_NoError;
    };
    auto show = [&](const std::string& what, const std::string& value) {
        ++calls;
        if (!command.json) Print(Format("%-42s %s", what.c_str(), value.c_str()));
    };

    show("GALVOR_GetDllVersion()", Format("0x%" PRIX32, GALVOR_GetDllVersion()));
    call("GALVOR_DriverInit()", GALVOR_DriverInit());
    const std::uint32_t boards = GALVOR_DetectBoards();
    show("GALVOR_DetectBoards()", std::to_string(boards));
    ready_ = true;
    detected_ = boards;
    const std::uint32_t used = boards < 8 ? boards : 8;
    for (std::uint32_t board = 1; board <= used; ++board) {
        std::uint32_t vendor = 0, device = 0, subsystemVendor = 0, subsystem = 0;
        const std::int32_t id = GALVOR_ReadBoardId(board, &vendor, &device, &subsystemVendor, &subsystem);
        call(Format("GALVOR_ReadBoardId(%" PRIu32 ")", board), id,
             Format("%04" PRIX32 ":%04" PRIX32 " %04" PRIX32 ":%04" PRIX32, vendor, device, subsystemVendor,
                    subsystem));
        call(Format("GALVOR_OpenBoard(%" PRIu32 ", 1)", board), GALVOR_OpenBoard(board, 1));
        const std::uint32_t pattern = 0xA0 + board;
        call(Format("GALVOR_WriteByte(%" PRIu32 ", 0x%" PRIX32 ", 0x%" PRIX32 ")", board, kDemoByteOffset, pattern),
             GALVOR_WriteByte(board, kDemoByteOffset, pattern));
        std::uint8_t byte = 0;
        const std::int32_t readByte = GALVOR_ReadByte(board, kDemoByteOffset, &byte);
        call(Format("GALVOR_ReadByte(%" PRIu32 ", 0x%" PRIX32 ")", board, kDemoByteOffset), readByte, Value(byte, 8));
        const std::uint32_t wordPattern = 0xBEEF;
        call(Format("GALVOR_WriteWord(%" PRIu32 ", 0x%" PRIX32 ", 0x%" PRIX32 ")", board, kDemoWordOffset, wordPattern),
             GALVOR_WriteWord(board, kDemoWordOffset, wordPattern));
        std::uint16_t word = 0;
        const std::int32_t readWord = GALVOR_ReadWord(board, kDemoWordOffset, &word);
        call(Format("GALVOR_ReadWord(%" PRIu32 ", 0x%" PRIX32 ")", board, kDemoWordOffset), readWord, Value(word, 16));
        std::uint32_t dword = 0;
        const std::int32_t readDword = GALVOR_ReadPciDword(board, GALVOR_BRIDGE_INTERRUPT_CONTROL, &dword);
        call(Format("GALVOR_ReadPciDword(%" PRIu32 ", 0x%" PRIX32 ")", board, GALVOR_BRIDGE_INTERRUPT_CONTROL),
             readDword, Value(dword, 32));
    }
    std::array<std::uint32_t, 8> raisesAtStart{};
    for (std::uint32_t board = 1; board <= used; ++board) {
        interruptCounts[board - 1] = 0;
        raisesAtStart[board - 1] = backend_.Raises(board).value_or(0);
        call(Format("GALVOR_InstallCallBackFunc(%" PRIu32 ", 1, count)", board),
             GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, kCallbacks[board - 1]));
        counting_[board - 1].enabled = call(Format("GALVOR_EnableInt(%" PRIu32 ")", board), GALVOR_EnableInt(board));
    }
    // Each board's timer raises its interrupt; wait for a good number of them.
    const Clock::time_point deadline = Clock::now() + kDemoInterruptTime;
    auto allCounted = [&] {
        for (std::uint32_t board = 1; board <= used; ++board) {
            if (counting_[board - 1].enabled && interruptCounts[board - 1] < kDemoInterrupts) return false;
        }
        return true;
    };
    while (!allCounted() && Clock::now() < deadline && !InterruptKeyPressed()) std::this_thread::sleep_for(kPoll);
    Json summary = {{"command", "demo"}, {"boards", Json::array()}};
    std::string text;
    for (std::uint32_t board = 1; board <= used; ++board) {
        call(Format("GALVOR_DisableInt(%" PRIu32 ")", board), GALVOR_DisableInt(board));
        counting_[board - 1].enabled = false;
        const std::uint32_t counted = interruptCounts[board - 1];
        const std::uint32_t raised = backend_.Raises(board).value_or(0) - raisesAtStart[board - 1];
        summary["boards"].push_back({{"board", board}, {"interrupts", counted}, {"raised", raised}});
        text += Format("; board %" PRIu32 ": %" PRIu32 " interrupts, raised %" PRIu32, board, counted, raised);
    }
    call("GALVOR_RemoveAllCallBackFunc()", GALVOR_RemoveAllCallBackFunc());
    show("GALVOR_ReadBoardStatus(1)", std::to_string(GALVOR_ReadBoardStatus(1)));
    call("GALVOR_CloseAll()", GALVOR_CloseAll());
    summary["calls"] = calls;
    summary["failed"] = failed;
    Print(command.json ? summary.dump()
                       : Format("demo: %" PRIu32 " calls, %" PRIu32 " failed", calls, failed) + text);
    return failed == 0 ? 0 : 1;
}

int Session::Run(const Command& command) {
    for (Command line : command.script) {
        line.json = line.json || command.json;
        const int status = Execute(line);
        if (status != 0) return status;
        if (InterruptKeyPressed()) break;
    }
    return 0;
}

int Session::Open(const Command& command) {
    if (!Ready(command) || !Report(command, GALVOR_OpenBoard(command.board, 1))) return 1;
    if (!command.json) Print(Format("board %" PRIu32 ": open", command.board));
    return 0;
}

int Session::Close(const Command& command) {
    if (!Ready(command)) return 1;
    if (counting_[command.board - 1].enabled && !StopCounting(command)) return 1;
    if (!Report(command, GALVOR_CloseBoard(command.board))) return 1;
    if (!command.json) Print(Format("board %" PRIu32 ": closed", command.board));
    return 0;
}

}  // namespace galvor::tool
