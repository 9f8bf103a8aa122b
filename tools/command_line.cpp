#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <CLI/CLI.hpp>

#include "galvor.h"
#include "galvor_driver.h"
#include "galvor_pci.h"

namespace galvor::tool {
namespace {

// The words of one command as given, before they are checked.
struct Words {
    std::vector<std::string> arguments;   // the command's own: board numbers, or run's file
    std::vector<std::string> operations;  // without a command: board numbers, then register operations
    std::string slot, ids, mode = "high", count, seconds, acknowledge, winePrefix, shim;
    int verbose = 0, numeric = 0, hexDump = 0;
    bool machine = false, json = false;
};

enum class Place { CommandLine, Script, Both };

struct CommandSpec {
    const char* name;
    Verb verb;
    Place place;
    const char* help;
    void (*arguments)(CLI::App& app, Words& words);
};

void Boards(CLI::App& app, Words& words) {
    app.add_option("BOARD", words.arguments, "Board numbers (default: every board that -s and -d select)")
        ->type_name("");
}

void ModeAndAcknowledge(CLI::App& app, Words& words) {
    app.add_option("--mode", words.mode, "Interrupt input active high (default) or low")
        ->type_name("MODE")
        ->check(CLI::IsMember({"high", "low"}));
    app.add_option("--ack", words.acknowledge,
                   "What the callback writes to acknowledge an interrupt: REG=VALUE[/WIDTH], a board register "
                   "(a byte unless a width is given) or a bridge register; simulated boards know their own")
        ->type_name("REG=VALUE");
}

#ifdef __linux__
void ShimFolder(CLI::App& app, Words& words) {
    app.add_option("--shim", words.shim,
                   "The Wine shim's folder, which WINEDLLPATH names (default: the installed " GALVOR_WINE_SHIM_FOLDER ")")
        ->type_name("DIR");
}
#endif

const CommandSpec kCommands[] = {
    {"list", Verb::List, Place::Both,
     "The driver check and the boards, as lspci lists them: -v, -vv more, -n, -nn ids, -m machine-readable",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         app.add_flag("-n", words.numeric, "Ids as numbers (-nn: names and numbers)");
         app.add_flag("-m", words.machine, "One machine-readable line a board, in lspci's quoting");
     }},
    {"dump", Verb::Dump, Place::Both,
     "Configuration space as lspci -x shows it (lspci -F decodes it): all 256 bytes, -x the first 64",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         app.add_flag("-x", words.hexDump, "-x: the standard header's 64 bytes; -xxx: all 256");
     }},
    {"irq", Verb::Irq, Place::Both, "Count one board's interrupts until --count, --seconds or Ctrl-C",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         ModeAndAcknowledge(app, words);
         app.add_option("--count", words.count, "Stop after N interrupts")->type_name("N");
         app.add_option("--seconds", words.seconds, "Stop after T seconds")->type_name("T");
     }},
    {"demo", Verb::Demo, Place::CommandLine,
     "Open, register access and interrupts on simulated boards, with every call's result",
     [](CLI::App&, Words&) {}},
    {"run", Verb::Run, Place::CommandLine, "Run commands, one a line, from FILE or standard input",
     [](CLI::App& app, Words& words) {
         app.add_option("FILE", words.arguments, "Script file (default: standard input)")->type_name("")->expected(0, 1);
     }},
    {"open", Verb::Open, Place::Script, "Open boards until close or the script's end", Boards},
    {"close", Verb::Close, Place::Script, "Close boards", Boards},
    {"enable", Verb::Enable, Place::Script, "Count the boards' interrupts until disable",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         ModeAndAcknowledge(app, words);
     }},
    {"disable", Verb::Disable, Place::Script, "Stop counting and show the count", Boards},
#ifdef __linux__
    {"doctor", Verb::Doctor, Place::CommandLine,
     "Check the machine's set-up for real boards (VFIO, binding, permissions, mappings, interrupt lines)",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         app.add_option("--wine", words.winePrefix, "Check the Wine shim's set-up in this Wine prefix as well")
             ->type_name("PREFIX");
         ShimFolder(app, words);
     }},
    {"bind", Verb::Bind, Place::CommandLine, "Bind boards to vfio-pci (as root)", Boards},
    {"wine-setup", Verb::WineSetup, Place::CommandLine,
     "Put the Wine shim where Wine finds it for the programs of a Wine prefix (docs/wine.md)",
     [](CLI::App& app, Words& words) {
         app.add_option("PREFIX", words.winePrefix, "The Wine prefix (WINEPREFIX)")->type_name("")->required();
         ShimFolder(app, words);
     }},
#endif
};

struct UsageError {
    std::string message;
};

constexpr const char* kOperationsHelp =
    "Without a command: [BOARD...] OPERATION..., register operations as setpci writes them:\n"
    "  [WINDOW:]REG[.b|.w|.l][=VALUE[:MASK][,VALUE...]]\n"
    "  WINDOW: board (default; the board's registers, .b or .w), bridge (the 9050's registers, .l) or\n"
    "  config (PCI configuration space, .b .w .l). REG: a hex offset, which needs its width, or a name,\n"
    "  with +OFFSET to add. A read prints its value, a write nothing (-v says each access). VALUE:MASK\n"
    "  changes the mask's bits only: a read and a write, not one atomic access (on a port window two\n"
    "  driver transfers). Several values write consecutive registers.\n"
    "Registers, values, masks, -s and -d are hex, with or without 0x; board numbers, counts and seconds\n"
    "decimal. Without BOARD, -s or -d a command acts on every board.\n"
    "Exit status: 0 success, 1 a failure of the library, the boards or the output, 2 a usage error.\n";

std::uint32_t ToCount(const std::string& text, const char* what, std::uint64_t least, std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least || value > most) {
        throw UsageError{std::string(what) + " '" + text + "' is not a decimal number from " + std::to_string(least) +
                         " to " + std::to_string(most)};
    }
    return static_cast<std::uint32_t>(value);
}

double ToSeconds(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                       text.find('.') == text.rfind('.');
    const double seconds = plain ? std::strtod(text.c_str(), nullptr) : 0;
    if (!(seconds > 0)) throw UsageError{"--seconds '" + text + "' is not a positive decimal number"};
    return seconds;
}

std::vector<std::uint32_t> ToBoards(const std::vector<std::string>& words) {
    std::vector<std::uint32_t> boards;
    for (const std::string& word : words) boards.push_back(ToCount(word, "board", 1, GALVOR_MAX_BOARDS));
    return boards;
}

Selection ToSelection(const Words& words, std::vector<std::uint32_t> numbers) {
    Selection selection;
    selection.numbers = std::move(numbers);
    try {
        if (!words.slot.empty()) selection.slot = ParseSlotFilter(words.slot);
        if (!words.ids.empty()) selection.ids = ParseIdFilter(words.ids);
    } catch (const SelectionError& error) {
        throw UsageError{error.message};
    }
    selection.slotText = words.slot;
    selection.idsText = words.ids;
    if (!selection.numbers.empty() && (selection.slot || selection.ids)) {
        throw UsageError{"board numbers and " + FiltersText(selection) + " both select boards: give one or the other"};
    }
    return selection;
}

void ToOperations(const Words& words, Command& command) {
    std::size_t first = 0;
    while (first < words.operations.size() && LooksLikeBoardNumber(words.operations[first])) ++first;
    command.selection = ToSelection(
        words, ToBoards(std::vector<std::string>(words.operations.begin(), words.operations.begin() + first)));
    if (first == words.operations.size()) {
        throw UsageError{words.operations.empty() ? "nothing to do: give a command or register operations"
                                                  : "board numbers without register operations"};
    }
    for (std::size_t i = first; i < words.operations.size(); ++i) {
        const std::string& text = words.operations[i];
        try {
            command.operations.push_back(ParseRegisterOperation(text));
        } catch (const RegisterError& error) {
            if (error.unknown && text.find_first_of(".=:+") == std::string::npos) {
                throw UsageError{"'" + text + "' is neither a command nor a register (see --help)"};
            }
            throw UsageError{error.message};
        }
        command.operationTexts.push_back(text);
    }
}

std::uint32_t DumpBytes(int hexDump) {
    if (hexDump >= 4) throw UsageError{"-xxxx: a conventional PCI function has 256 bytes of configuration space"};
    return hexDump == 0 || hexDump == 3 ? GALVOR_PCI_CONFIG_BYTES : GALVOR_PCI_HEADER_BYTES;
}

Command ToCommand(const CommandSpec* spec, const Words& words) {
    Command command;
    command.json = words.json;
    command.verbose = words.verbose;
    if (spec == nullptr) {
        ToOperations(words, command);
        return command;
    }
    if (!words.operations.empty()) {
        throw UsageError{"'" + words.operations.front() + "' is not one of its arguments"};
    }
    command.verb = spec->verb;
    command.name = spec->name;
    if (spec->verb == Verb::Run) return command;
    command.winePrefix = words.winePrefix;
    command.shimFolder = words.shim;
    if (spec->verb == Verb::WineSetup) return command;
    if (!words.shim.empty() && words.winePrefix.empty()) throw UsageError{"--shim goes with --wine PREFIX"};
    command.selection = ToSelection(words, ToBoards(words.arguments));
    command.numeric = words.numeric;
    command.machine = words.machine;
    if (command.machine && (command.json || command.verbose > 0)) {
        throw UsageError{"-m gives one line a board; it does not go with " +
                         std::string(command.json ? "--json" : "-v")};
    }
    if (spec->verb == Verb::Dump) command.dumpBytes = DumpBytes(words.hexDump);
    command.counting.mode = words.mode == "low" ? GALVOR_InterruptModeLow : GALVOR_InterruptModeHigh;
    if (!words.count.empty()) command.counting.count = ToCount(words.count, "--count", 1, UINT32_MAX);
    if (!words.seconds.empty()) command.counting.seconds = ToSeconds(words.seconds);
    if (!words.acknowledge.empty()) {
        try {
            command.counting.acknowledge = ParseAcknowledge(words.acknowledge);
        } catch (const RegisterError& error) {
            throw UsageError{"--ack " + error.message};
        }
    }
    return command;
}

// Splits a script line into words; a # starts a comment.
std::vector<std::string> SplitLine(const std::string& line) {
    std::istringstream stream(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// Parses one command: `args` in order. Throws CLI11's errors and UsageError.
class CommandParser {
public:
    explicit CommandParser(bool script) : app_("galvor-tool: driver tool for PCI 9050 boards", "galvor-tool") {
        app_.add_flag("--json", words_.json, "Results and summaries as JSON, one object a line");
        app_.add_option("-s", words_.slot, "Boards at [[domain:]bus:][dev][.[fn]], as lspci -s")
            ->type_name("SLOT")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app_.add_option("-d", words_.ids, "Boards with [vendor]:[device], as lspci -d")
            ->type_name("IDS")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app_.add_flag("-v", words_.verbose, "Say each register access; list: -v, -vv more");
        app_.add_option("OPERATION", words_.operations, "[BOARD...] register operations (below)")->type_name("");
        for (const CommandSpec& spec : kCommands) {
            if (spec.place == (script ? Place::CommandLine : Place::Script)) continue;
            CLI::App* command = app_.add_subcommand(spec.name, spec.help);
            command->fallthrough();
            spec.arguments(*command, words_);
            commands_.emplace_back(command, &spec);
        }
    }
    CLI::App& App() { return app_; }

    Command Parse(std::vector<std::string> args) {
        std::reverse(args.begin(), args.end());
        app_.parse(args);
        const CommandSpec* chosen = nullptr;
        for (const auto& [command, spec] : commands_) {
            if (command->parsed()) chosen = spec;
        }
        try {
            return ToCommand(chosen, words_);
        } catch (const UsageError& error) {
            throw UsageError{chosen != nullptr ? std::string(chosen->name) + ": " + error.message : error.message};
        }
    }
    const std::vector<std::string>& Arguments() const { return words_.arguments; }

private:
    CLI::App app_;
    Words words_;
    std::vector<std::pair<CLI::App*, const CommandSpec*>> commands_;
};

std::string ReadAll(std::FILE* in) {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
    return text;
}

std::vector<Command> ParseScript(const std::vector<std::string>& arguments, std::FILE* in) {
    const std::string file = arguments.empty() ? "-" : arguments.front();
    std::string text;
    if (file == "-") {
        text = ReadAll(in);
    } else {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) throw UsageError{"run: cannot read " + file};
        text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    std::vector<Command> script;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::vector<std::string> words = SplitLine(line);
        if (words.empty()) continue;
        const std::string where = "run: line " + std::to_string(number) + ": ";
        try {
            if (words[0] == "run") throw UsageError{"run runs a script, not a line of one"};
            CommandParser parser(true);
            script.push_back(parser.Parse(words));
            script.back().line = number;
        } catch (const CLI::ParseError& error) {
            throw UsageError{where + error.what()};
        } catch (const UsageError& error) {
            throw UsageError{where + error.message};
        }
    }
    return script;
}

}  // namespace

Parsed ParseCommandLine(const std::vector<std::string>& args, std::FILE* in, Output& out, std::FILE* err) {
    CommandParser parser(false);
    CLI::App& app = parser.App();
    std::string sim, rate;
    app.add_option("--sim", sim, "Run on N simulated demo boards, for this invocation")->type_name("N");
    app.add_option("--rate", rate, "Interrupts a second of each simulated board")->type_name("HZ");
    char library[16];
    std::snprintf(library, sizeof library, "0x%" PRIX32, GALVOR_GetDllVersion());
    app.set_version_flag("--version", std::string("galvor-tool ") + GALVOR_TOOL_VERSION + ", library " + library);
    app.footer(std::string(kOperationsHelp) + RegisterNamesHelp());
    try {
        Invocation invocation;
        invocation.command = parser.Parse(args);
        if (!sim.empty()) invocation.backend.simulatedBoards = ToCount(sim, "--sim", 0, GALVOR_MAX_SCAN_CARDS);
        if (!rate.empty()) invocation.backend.rate = ToCount(rate, "--rate", 0, UINT32_MAX);
        if (invocation.command.verb == Verb::Run) {
            invocation.command.script = ParseScript(parser.Arguments(), in);
        }
        return {std::move(invocation), 0};
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {  // --help, --version
            std::ostringstream text, problems;
            app.exit(error, text, problems);
            return {std::nullopt, out.Text(text.str()) ? 0 : out.FailureStatus(err)};
        }
        std::fprintf(err, "galvor-tool: %s (see --help)\n", error.what());
    } catch (const UsageError& error) {
        std::fprintf(err, "galvor-tool: %s\n", error.message.c_str());
    }
    return {std::nullopt, 2};
}

}  // namespace galvor::tool
