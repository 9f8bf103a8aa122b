// galvor-tool: runs commands against the library on a simulated machine of
// demo boards, whose interrupt inputs a timer raises and whose callback
// acknowledges them.
//
//   galvor-tool [--boards N] [--rate HZ] [COMMAND ...]     (no command: demo)
#include <array>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "galvor.h"
#include "machine.h"

namespace {

constexpr const char* kUsage =
    "usage: galvor-tool [--boards N] [--rate HZ] [COMMAND ...]\n"
    "  Runs the commands in order on N simulated demo boards (default 2), whose\n"
    "  interrupt a timer raises HZ times a second (default 1000). Without a\n"
    "  command it runs the demo.\n"
    "commands:\n"
    "  version | init | detect | ids\n"
    "  open B [WISH] | status B | close B | close-all\n"
    "  rb B OFF | rw B OFF | rd B OFF         read a byte, word (board window) or dword (bridge)\n"
    "  wb B OFF V | ww B OFF V | wd B OFF V   write one\n"
    "  irq B MS [MODE]                        count B's interrupts for MS milliseconds\n"
    "  demo\n";

const char* ResultName(int32_t code) {
    switch (code) {
        case GALVOR_NoError: return "ok";
        case GALVOR_DriverOpenError: return "driver cannot be opened";
        case GALVOR_DriverNotInit: return "driver not initialised";
        case GALVOR_IntError: return "interrupt set-up refused";
        case GALVOR_BoardNotOpen: return "board not open";
        case GALVOR_OpenFailed: return "open failed";
        case GALVOR_BoardNumberZero: return "board number 0";
        case GALVOR_BoardOutOfRange: return "board out of range";
        case GALVOR_InvalidIntMode: return "invalid interrupt mode";
        case GALVOR_IntStopTimeout: return "interrupt stop timed out";
        case GALVOR_AccessFailed: return "access failed";
        default: return "unknown result";
    }
}

// Interrupt callbacks: one per board, each counting and acknowledging.
std::array<std::atomic<uint32_t>, 8> interruptCounts{};

// The callback takes no argument that could name its board, so each board gets a function of its
// own with the number compiled in. Boards count from 1 and the array from 0: board 3 counts in
// element 2. The counters are atomic because CountInterrupts reads them while callbacks may be
// running.
template <uint32_t Board>
void GALVOR_CALL AcknowledgingCallback() {
    GALVOR_WriteByte(Board, galvor::sim::kDemoAcknowledge, 1);
    ++interruptCounts[Board - 1];
}
// Indexed by board - 1. Its length, that of interruptCounts and the range check in CountInterrupts
// have to change together.
constexpr BoardCallback kCallbacks[8] = {
    AcknowledgingCallback<1>, AcknowledgingCallback<2>, AcknowledgingCallback<3>, AcknowledgingCallback<4>,
    AcknowledgingCallback<5>, AcknowledgingCallback<6>, AcknowledgingCallback<7>, AcknowledgingCallback<8>};

// Walks one flat list of words with next_ as the cursor. RunAll takes a command's name and Run
// takes its arguments through Number and OptionalNumber, so nothing but the code of each command
// says where it ends. "open 1 rb 1 0x10" is read as "open 1" and then "rb 1 0x10".
class Commands {
public:
    explicit Commands(std::vector<std::string> words) : words_(std::move(words)) {}

    // Runs every command; false at the first one that is malformed or failed.
    bool RunAll() {
        while (next_ < words_.size()) {
            // The cursor is past the name before Run starts, so the first Number call finds the
            // first argument.
            if (!Run(words_[next_++])) return false;
        }
        return true;
    }

private:
    // Takes the next word as a number in C notation: 0x1A5 is 421, 010 is 8. value is changed only
    // on success.
    bool Number(uint32_t& value, const char* what) {
        if (next_ >= words_.size()) return Complain(std::string("missing ") + what);
        const std::string& word = words_[next_++];
        char* end = nullptr;
        // strtoull signals overflow through errno and leaves it alone on success, so an old error
        // has to be cleared first.
        errno = 0;
        const unsigned long long parsed = std::strtoull(word.c_str(), &end, 0);
        // The range test also refuses "-1", which strtoull wraps to the top of its 64-bit range.
        if (word.empty() || *end != '\0' || errno != 0 || parsed > UINT32_MAX) {
            return Complain("not a 32-bit number: " + word);
        }
        value = static_cast<uint32_t>(parsed);
        return true;
    }
    // Looks at the next word and takes it only if it starts with a digit, as no command name does.
    // Otherwise the word stays for the next command and value keeps the default its caller set.
    bool OptionalNumber(uint32_t& value) {
        return next_ < words_.size() && std::isdigit(static_cast<unsigned char>(words_[next_][0])) &&
               Number(value, "number");
    }
    // Returns false in every case, so that callers can complain and fail in one statement.
    static bool Complain(const std::string& message) {
        std::fprintf(stderr, "galvor-tool: %s\n%s", message.c_str(), kUsage);
        return false;
    }
    // Prints the outcome and returns whether it was a success; through Run that decides whether
    // RunAll goes on.
    static bool Report(const char* what, int32_t result) {
        std::printf("%-28s %s\n", what, ResultName(result));
        return result == GALVOR_NoError;
    }

    // command refers to an element of words_, and Demo's insertion can move those elements. It
    // must not be used once Demo has been called.
    bool Run(const std::string& command) {
        uint32_t board = 0, offset = 0, value = 0;
        // The longest text, a write with its largest numbers, needs 42 bytes with the terminator.
        char what[64];
        if (command == "version") {
            std::printf("library version 0x%" PRIX32 "\n", GALVOR_GetDllVersion());
            return true;
        }
        if (command == "init") return Report("driver init", GALVOR_DriverInit());
        if (command == "detect") {
            std::printf("boards detected: %" PRIu32 "\n", GALVOR_DetectBoards());
            return true;
        }
        if (command == "ids") return Ids();
        if (command == "close-all") return Report("close all", GALVOR_CloseAll());
        if (command == "demo") return Demo();
        if (command == "open") {
            // Stands when no second number follows; the demo opens board 2 with 0 instead.
            uint32_t wish = 1;
            if (!Number(board, "board")) return false;
            OptionalNumber(wish);
            std::snprintf(what, sizeof what, "open board %" PRIu32, board);
            return Report(what, GALVOR_OpenBoard(board, static_cast<int32_t>(wish)));
        }
        if (command == "status") {
            // A closed board is an answer here, not a failure, so the run goes on.
            if (!Number(board, "board")) return false;
            std::printf("board %" PRIu32 " %s\n", board, GALVOR_ReadBoardStatus(board) ? "open" : "not open");
            return true;
        }
        if (command == "close") {
            if (!Number(board, "board")) return false;
            std::snprintf(what, sizeof what, "close board %" PRIu32, board);
            return Report(what, GALVOR_CloseBoard(board));
        }
        if (command == "rb" || command == "rw" || command == "rd") {
            // The operands are taken in order and the first missing or malformed one stops the
            // chain, so there is one complaint.
            if (!Number(board, "board") || !Number(offset, "offset")) return false;
            // The second letter of the name is the width: rb passes 'b', rw 'w' and rd 'd'.
            return Read(command[1], board, offset);
        }
        if (command == "wb" || command == "ww" || command == "wd") {
            if (!Number(board, "board") || !Number(offset, "offset") || !Number(value, "value")) return false;
            std::snprintf(what, sizeof what, "write %s %" PRIu32 " 0x%" PRIX32 "=0x%" PRIX32, command.c_str(), board,
                          offset, value);
            // The value is not checked against the width: the demo's wb passes 0x1A5, more than a
            // byte holds.
            const int32_t result = command == "wb"   ? GALVOR_WriteByte(board, offset, value)
                                   : command == "ww" ? GALVOR_WriteWord(board, offset, value)
                                                     : GALVOR_WritePciDword(board, offset, value);
            return Report(what, result);
        }
        if (command == "irq") {
            uint32_t milliseconds = 0, mode = GALVOR_InterruptModeHigh;
            if (!Number(board, "board") || !Number(milliseconds, "milliseconds")) return false;
            OptionalNumber(mode);
            return CountInterrupts(board, milliseconds, mode);
        }
        return Complain("unknown command: " + command);
    }

    static bool Ids() {
        const uint32_t boards = GALVOR_DetectBoards();
        bool ok = true;
        for (uint32_t board = 1; board <= boards; ++board) {
            uint32_t vendor, device, subsystemVendor, subsystem;
            const int32_t result = GALVOR_ReadBoardId(board, &vendor, &device, &subsystemVendor, &subsystem);
            if (result != GALVOR_NoError) {
                std::printf("board %" PRIu32 ": %s\n", board, ResultName(result));
                // Remembered rather than returned, so that the remaining boards are still shown
                // before the command fails.
                ok = false;
                continue;
            }
            std::printf("board %" PRIu32 ": vendor 0x%04" PRIX32 " device 0x%04" PRIX32 " subsystem 0x%04" PRIX32
                        ":0x%04" PRIX32 "\n",
                        board, vendor, device, subsystemVendor, subsystem);
        }
        return ok;
    }

    // Units other than b and w read a dword through the bridge export. Only a failed read goes
    // through Report; a good one prints its value.
    static bool Read(char unit, uint32_t board, uint32_t offset) {
        uint32_t value = 0;
        int32_t result;
        if (unit == 'b') {
            uint8_t byte = 0;
            result = GALVOR_ReadByte(board, offset, &byte);
            value = byte;
        } else if (unit == 'w') {
            uint16_t word = 0;
            result = GALVOR_ReadWord(board, offset, &word);
            value = word;
        } else {
            result = GALVOR_ReadPciDword(board, offset, &value);
        }
        if (result != GALVOR_NoError) return Report("read", result);
        std::printf("read r%c %" PRIu32 " 0x%" PRIX32 " = 0x%" PRIX32 "\n", unit, board, offset, value);
        return true;
    }

    static bool CountInterrupts(uint32_t board, uint32_t milliseconds, uint32_t mode) {
        // There are eight callbacks, while --boards allows up to 30 boards. Higher numbers, and 0,
        // are refused before they can index the tables.
        if (board < 1 || board > 8) return Report("interrupts", GALVOR_BoardOutOfRange);
        // The callback is in place before the interrupt is enabled, so the first interrupt already
        // finds it.
        const int16_t installed = GALVOR_InstallCallBackFunc(board, mode, kCallbacks[board - 1]);
        if (installed != GALVOR_NoError) return Report("install callback", installed);
        const int16_t enabled = GALVOR_EnableInt(board);
        if (enabled != GALVOR_NoError) return Report("enable interrupt", enabled);
        // The counters are never reset, so the result is a difference: 500 before and 1000 after
        // give 500. Unsigned subtraction keeps it right even if the counter wraps in between.
        const uint32_t before = interruptCounts[board - 1];
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        // The result is kept for the end, so that the count is printed even when disabling fails.
        const int16_t disabled = GALVOR_DisableInt(board);
        std::printf("board %" PRIu32 ": %" PRIu32 " interrupts in %" PRIu32 " ms\n", board,
                    interruptCounts[board - 1] - before, milliseconds);
        return Report("disable interrupt", disabled);
    }

    // Runs nothing itself: it puts its words in at the cursor, and RunAll goes on with them and
    // then with what followed. "demo status 1" runs the whole demo and then "status 1", unless a
    // demo command fails first.
    bool Demo() {
        const std::vector<std::string> demo = {
            "version", "init",   "detect", "ids",  "open",     "1",  "open", "2", "0",    "wb",  "1",
            "0x10",    "0x1A5",  "rb",     "1",    "0x10",     "ww", "1",    "0x12", "0xBEEF", "rw", "1",
            "0x12",    "rd",     "1",      "0x50", "irq",      "1",  "500",  "status", "2", "close-all"};
        words_.insert(words_.begin() + static_cast<std::ptrdiff_t>(next_), demo.begin(), demo.end());
        return true;
    }

    std::vector<std::string> words_;
    std::size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    uint32_t boards = 2, rate = 1000;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // As the last argument, without a value, either option becomes a command word, which Run
        // refuses as unknown.
        if ((arg == "--boards" || arg == "--rate") && i + 1 < argc) {
            const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
            (arg == "--boards" ? boards : rate) = static_cast<uint32_t>(value);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            words.push_back(arg);
        }
    }
    if (boards > 30) {
        std::fprintf(stderr, "galvor-tool: at most 30 boards\n");
        return 2;
    }
    if (words.empty()) words.push_back("demo");

    // Set up before the first command and declared in main, so that it outlives Commands and the
    // closing call below.
    galvor::sim::Machine machine;
    for (uint32_t i = 0; i < boards; ++i) machine.AddDemoBoard({.raisesPerSecond = rate});
    machine.Install();
    const bool ok = Commands(std::move(words)).RunAll();
    // Runs after success and failure alike, because a run that stopped early may have left boards
    // open.
    GALVOR_CloseAll();
    // A malformed command ends with 1 as a failed one does; 2 is returned for too many boards.
    return ok ? 0 : 1;
}
