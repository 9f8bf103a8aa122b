#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <CLI/CLI.hpp>

#include "console.h"
#include "galvor.h"
#include "galvor_pci.h"
#ifdef __linux__
#include "galvor_linux.h"
#endif
#include "text_format.h"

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

// Where a command may be used. CommandParser leaves out those of the other place, so their names
// are not known as commands there.
enum class Place { CommandLine, Script, Both };

struct CommandSpec {
    const char* name;
    Verb verb;
    Place place;
    const char* help;
    // Adds the command's own options, which keep references into words: it must outlive the parse.
    void (*arguments)(CLI::App& app, Words& words);
};

void Boards(CLI::App& app, Words& words) {
    app.add_option("BOARD", words.arguments, "Board numbers (default: every board that -s and -d select)")
        ->type_name("");
}

// An option given twice takes its last value, as lspci's do.
CLI::Option* Valued(CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); }

void ModeAndAcknowledge(CLI::App& app, Words& words) {
    Valued(app.add_option("--mode", words.mode, "Interrupt input active high (default) or low"))->type_name("high|low");
    Valued(app.add_option("--ack", words.acknowledge,
                          "What the callback writes to acknowledge an interrupt: REG=VALUE[/WIDTH], a board register "
                          "(a byte unless a width is given) or a bridge register; simulated boards know their own"))
        ->type_name("REG=VALUE");
}

#ifdef __linux__
void ShimFolder(CLI::App& app, Words& words) {
    Valued(app.add_option("--shim", words.shim,
                          "The Wine shim's folder, which WINEDLLPATH names (default: the installed " GALVOR_WINE_SHIM_FOLDER
                          ")"))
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
         // CLI11 counts a repeated flag, so -xxx arrives as 3 and DumpBytes turns the count into a
         // size.
         app.add_flag("-x", words.hexDump, "-x: the standard header's 64 bytes; -xxx: all 256");
     }},
    {"irq", Verb::Irq, Place::Both, "Count one board's interrupts until --count, --seconds or Ctrl-C",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         ModeAndAcknowledge(app, words);
         Valued(app.add_option("--count", words.count, "Stop after N interrupts"))->type_name("N");
         Valued(app.add_option("--seconds", words.seconds, "Stop after T seconds"))->type_name("T");
     }},
    {"demo", Verb::Demo, Place::CommandLine,
     "Open, register access and interrupts on simulated boards, with every call's result",
     [](CLI::App&, Words&) {}},
    {"run", Verb::Run, Place::CommandLine, "Run commands, one a line, from FILE or standard input",
     [](CLI::App& app, Words& words) {
         app.add_option("FILE", words.arguments, "Script file (default: standard input)")->type_name("");
     }},
    {"open", Verb::Open, Place::Script, "[BOARD...]  Open boards until close or the script's end", Boards},
    {"close", Verb::Close, Place::Script, "[BOARD...]  Close boards", Boards},
    {"enable", Verb::Enable, Place::Script,
     "[BOARD...] [--mode high|low] [--ack REG=VALUE]  Count interrupts until disable",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         ModeAndAcknowledge(app, words);
     }},
    {"disable", Verb::Disable, Place::Script, "[BOARD...]  Stop counting and show the count", Boards},
    {"sleep", Verb::Sleep, Place::Script, "T  Wait T seconds, decimal; Ctrl-C ends the wait and the script",
     [](CLI::App& app, Words& words) { app.add_option("T", words.arguments, "Seconds")->type_name(""); }},
#ifdef __linux__
    {"doctor", Verb::Doctor, Place::CommandLine,
     "Check the machine's set-up for real boards (VFIO, binding, permissions, mappings, interrupt lines)",
     [](CLI::App& app, Words& words) {
         Boards(app, words);
         Valued(app.add_option("--wine", words.winePrefix, "Check the Wine shim's set-up in this Wine prefix as well"))
             ->type_name("PREFIX");
         ShimFolder(app, words);
     }},
    {"bind", Verb::Bind, Place::CommandLine, "Bind boards to " GALVOR_LINUX_BOARD_DRIVER " (as root)", Boards},
    {"wine-setup", Verb::WineSetup, Place::CommandLine,
     "Put the Wine shim where Wine finds it for the programs of a Wine prefix (docs/wine.md)",
     [](CLI::App& app, Words& words) {
         app.add_option("PREFIX", words.winePrefix, "The Wine prefix (WINEPREFIX)")->type_name("");
         ShimFolder(app, words);
     }},
#endif
};

constexpr const char* kOperationsHelp =
    "Without a command: [BOARD...] OPERATION..., register operations as setpci writes them:\n"
    "  [WINDOW:]REG[.b|.w|.l][=VALUE[:MASK][,VALUE...]]\n"
    "  WINDOW: board (default; the board's registers, .b or .w), bridge (the 9050's registers, .l) or\n"
    "  config (PCI configuration space, .b .w .l). REG: a hex offset, which needs its width, or a name,\n"
    "  with +OFFSET to add. A read prints its value, a write nothing (-v says each access). VALUE:MASK\n"
    "  changes the mask's bits only: a read and a write, not one atomic access (on a port window two\n"
    "  driver transfers). Several values write consecutive registers.\n"
    "Registers, values and masks are hex, with or without 0x; -s and -d are hex without it, as lspci\n"
    "takes them; board numbers, counts and seconds decimal. Without BOARD, -s or -d a command acts on\n"
    "every board.\n"
    "Exit status: 0 success, 1 a failure of the library, the boards or the output, 2 a usage error.\n";

// What scripts have beyond the command line's commands, for the help.
std::string ScriptCommandsHelp() {
    std::string shared, only;
    for (const CommandSpec& spec : kCommands) {
        if (spec.place == Place::Both) shared += std::string(shared.empty() ? "" : ", ") + spec.name;
        if (spec.place == Place::Script) only += Format("  %-9s%s\n", spec.name, spec.help);
    }
    return "A script (run) holds one command a line: register operations, " + shared + ", and these:\n" + only;
}

std::optional<std::uint32_t> Decimal(const std::string& text, std::uint64_t least, std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least || value > most) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The value of a decimal option, `least` to `most`.
std::uint32_t ToCount(const std::string& text, const char* option, std::uint64_t least, std::uint64_t most) {
    const std::optional<std::uint32_t> value = Decimal(text, least, most);
    if (!value) {
        throw UsageError{"not a decimal number from " + std::to_string(least) + " to " + std::to_string(most), text,
                         option};
    }
    return *value;
}

double ToSeconds(const std::string& text, const char* option) {
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                       text.find('.') == text.rfind('.');
    const double seconds = plain ? std::strtod(text.c_str(), nullptr) : 0;
    if (!(seconds > 0)) throw UsageError{"not a positive decimal number of seconds", text, option};
    return seconds;
}

// A register given by number and without a width is taken for a board
// number; the hint is for that.
constexpr const char* kWidthHint = "a register given by number needs its width (.b, .w or .l)";

std::vector<std::uint32_t> ToBoards(const std::vector<std::string>& words, bool beforeOperations) {
    std::vector<std::uint32_t> boards;
    for (const std::string& word : words) {
        const std::optional<std::uint32_t> board = Decimal(word, 1, GALVOR_MAX_BOARDS);
        if (!board) {
            const std::string range = "board numbers are 1 to " + std::to_string(GALVOR_MAX_BOARDS);
            throw UsageError{beforeOperations ? "neither a board number nor a register: " + range + ", and " + kWidthHint
                                              : "not a board number: " + range,
                             word};
        }
        boards.push_back(*board);
    }
    return boards;
}

Selection ToSelection(const Words& words, std::vector<std::uint32_t> numbers) {
    Selection selection;
    selection.numbers = std::move(numbers);
    if (!words.slot.empty()) selection.slot = ParseSlotFilter(words.slot);
    if (!words.ids.empty()) selection.ids = ParseIdFilter(words.ids);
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
        words, ToBoards(std::vector<std::string>(words.operations.begin(), words.operations.begin() + first), true));
    if (first == words.operations.size()) {
        if (words.operations.empty()) throw UsageError{"nothing to do: give a command or register operations"};
        throw UsageError{std::string("board numbers without register operations; ") + kWidthHint};
    }
    for (std::size_t i = first; i < words.operations.size(); ++i) {
        const std::string& text = words.operations[i];
        try {
            command.operations.push_back(ParseRegisterOperation(text));
        } catch (const RegisterError& error) {
            if (error.unknown && text.find_first_of(".=:+") == std::string::npos) {
                throw UsageError{"neither a command nor a register (see --help)", text};
            }
            throw;
        }
        command.operationTexts.push_back(text);
    }
}

// hexDump is the number of x's: none or three give the whole configuration space, one or two the
// header alone, four or more are refused.
std::uint32_t DumpBytes(int hexDump) {
    if (hexDump >= 4) throw UsageError{"-xxxx: a conventional PCI function has 256 bytes of configuration space"};
    return hexDump == 0 || hexDump == 3 ? GALVOR_PCI_CONFIG_BYTES : GALVOR_PCI_HEADER_BYTES;
}

// `misplacedBoard`: the first stray word is a board number given before
// the name of a command that takes board numbers after it.
Command ToCommand(const CommandSpec* spec, const Words& words, bool misplacedBoard) {
    Command command;
    command.json = words.json;
    command.verbose = words.verbose;
    if (spec == nullptr) {
        ToOperations(words, command);
        return command;
    }
    if (!words.operations.empty()) {
        const std::string& word = words.operations.front();
        if (misplacedBoard) {
            throw UsageError{std::string("board numbers follow the command: ") + spec->name + " BOARD...", word};
        }
        throw UsageError{"not one of its arguments", word};
    }
    command.verb = spec->verb;
    command.name = spec->name;
    if (spec->verb == Verb::Run) {
        if (words.arguments.size() > 1) throw UsageError{"one script at a time", words.arguments[1]};
        return command;
    }
    if (spec->verb == Verb::Sleep) {
        if (words.arguments.size() != 1) {
            throw UsageError{"one number of seconds", words.arguments.size() > 1 ? words.arguments[1] : ""};
        }
        command.sleepSeconds = ToSeconds(words.arguments.front(), "");
        return command;
    }
    command.winePrefix = words.winePrefix;
    command.shimFolder = words.shim;
    if (spec->verb == Verb::WineSetup) {
        if (words.winePrefix.empty()) throw UsageError{"give the Wine prefix: wine-setup PREFIX"};
        return command;
    }
    if (!words.shim.empty() && words.winePrefix.empty()) throw UsageError{"--shim goes with --wine PREFIX"};
    command.selection = ToSelection(words, ToBoards(words.arguments, false));
    command.numeric = words.numeric;
    command.machine = words.machine;
    if (command.machine && (command.json || command.verbose > 0)) {
        throw UsageError{"-m gives one line a board; it does not go with " +
                         std::string(command.json ? "--json" : "-v")};
    }
    if (spec->verb == Verb::Dump) command.dumpBytes = DumpBytes(words.hexDump);
    if (words.mode != "high" && words.mode != "low") throw UsageError{"not high or low", words.mode, "--mode"};
    command.counting.mode = words.mode == "low" ? GALVOR_InterruptModeLow : GALVOR_InterruptModeHigh;
    if (!words.count.empty()) command.counting.count = ToCount(words.count, "--count", 1, UINT32_MAX);
    if (!words.seconds.empty()) command.counting.seconds = ToSeconds(words.seconds, "--seconds");
    if (!words.acknowledge.empty()) {
        try {
            command.counting.acknowledge = ParseAcknowledge(words.acknowledge);
        } catch (RegisterError& error) {
            error.option = "--ack";
            throw;
        }
    }
    return command;
}

// Splits a script line into words; a # starts a comment.
std::vector<std::string> SplitLine(const std::string& line) {
    // Without a # find returns npos, and substr then takes the whole line. Words are split at
    // white space alone; quotes have no meaning here.
    std::istringstream stream(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// Whether `word` comes before the command's name among the arguments: it
// is not one of those after the name.
bool BeforeCommand(const std::vector<std::string>& args, const std::string& word, const char* name) {
    const auto command = std::find(args.begin(), args.end(), name);
    return command != args.end() && std::find(command + 1, args.end(), word) == args.end();
}

// CLI11's error in the tool's words. An option's missing value and a value
// given to a flag are the ones the command line can meet.
UsageError Translated(const CLI::ParseError& error) {
    const std::string what = error.what();
    const std::string name = what.substr(0, what.find_first_of(": "));
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && !name.empty()) {
        if (what.ends_with(" missing")) return UsageError{"no value given", "", name};
        // A flag is named without its dashes.
        return UsageError{"takes no value", "", (name.size() > 1 ? "--" : "-") + name};
    }
    return UsageError{what + " (see --help)"};
}

// What a parser takes: galvor-tool's command line, a script's line, or
// galvor-bind's command line, which is bind's arguments alone.
enum class Grammar { CommandLine, Script, BindAlone };

constexpr const char* kToolDescription = "galvor-tool: driver tool for PCI 9050 boards (man galvor-tool)";
#ifdef __linux__
constexpr const char* kBindDescription =
    "galvor-bind: binds PCI 9050 boards to " GALVOR_LINUX_BOARD_DRIVER ", as root; galvor-tool bind alone, for sudo";
#else
constexpr const char* kBindDescription = "";
#endif

// Parses one command: `args` in order. Throws UsageError, and CLI11's
// Success for --help and --version.
class CommandParser {
public:
    explicit CommandParser(Grammar grammar)
        : app_(grammar == Grammar::BindAlone ? kBindDescription : kToolDescription,
               grammar == Grammar::BindAlone ? kBindName : kToolName) {
        app_.allow_extras();
        app_.add_flag("--json", words_.json, "Results and summaries as JSON, one object a line")->disable_flag_override();
        Valued(app_.add_option("-s", words_.slot, "Boards at [[domain:]bus:][dev][.[fn]], as lspci -s"))->type_name("SLOT");
        Valued(app_.add_option("-d", words_.ids, "Boards with [vendor]:[device], as lspci -d"))->type_name("IDS");
        if (grammar == Grammar::BindAlone) {
            bindAlone_ = &*std::find_if(std::begin(kCommands), std::end(kCommands),
                                        [](const CommandSpec& spec) { return spec.verb == Verb::Bind; });
            bindAlone_->arguments(app_, words_);
            return;
        }
        app_.add_flag("-v", words_.verbose, "Say each register access; list: -v, -vv more")->disable_flag_override();
        app_.add_option("OPERATION", words_.operations, "[BOARD...] register operations (below)")->type_name("");
        for (const CommandSpec& spec : kCommands) {
            if (spec.place == (grammar == Grammar::Script ? Place::CommandLine : Place::Script)) continue;
            CLI::App* command = app_.add_subcommand(spec.name, spec.help);
            command->fallthrough();
            command->allow_extras();
            spec.arguments(*command, words_);
            commands_.emplace_back(command, &spec);
        }
    }
    CLI::App& App() { return app_; }

    // Each call parses afresh: one parser serves every line of a script.
    Command Parse(const std::vector<std::string>& args) {
        app_.clear();
        words_ = Words{};
        try {
            app_.parse(std::vector<std::string>(args.rbegin(), args.rend()));
        } catch (const CLI::Success&) {
            throw;
        } catch (const CLI::ParseError& error) {
            UsageError translated = Translated(error);
            for (const auto& [command, spec] : commands_) {
                if (command->parsed()) translated.command = spec->name;
            }
            throw translated;
        }
        std::vector<const CommandSpec*> chosen;
        if (bindAlone_ != nullptr) chosen.push_back(bindAlone_);
        std::vector<std::string> extras = app_.remaining();
        for (const auto& [command, spec] : commands_) {
            if (!command->parsed()) continue;
            chosen.push_back(spec);
            const std::vector<std::string> own = command->remaining();
            extras.insert(extras.end(), own.begin(), own.end());
        }
        if (chosen.size() > 1) {
            throw UsageError{std::string(chosen[0]->name) + " and " + chosen[1]->name + ": one command at a time"};
        }
        const CommandSpec* spec = chosen.empty() ? nullptr : chosen.front();
        try {
            if (!extras.empty()) {
                throw UsageError{spec != nullptr && bindAlone_ == nullptr
                                     ? std::string("not one of its options (see galvor-tool ") + spec->name + " --help)"
                                     : "not an option (see --help)",
                                 extras.front()};
            }
            const bool misplacedBoard = spec != nullptr && !words_.operations.empty() &&
                                        LooksLikeBoardNumber(words_.operations.front()) &&
                                        BeforeCommand(args, words_.operations.front(), spec->name) &&
                                        CommandOf(*spec).get_option_no_throw("BOARD") != nullptr;
            return ToCommand(spec, words_, misplacedBoard);
        } catch (UsageError& error) {
            if (spec != nullptr && bindAlone_ == nullptr && error.command.empty()) error.command = spec->name;
            throw;
        }
    }
    const std::vector<std::string>& Arguments() const { return words_.arguments; }

private:
    const CLI::App& CommandOf(const CommandSpec& spec) const {
        return *std::find_if(commands_.begin(), commands_.end(), [&](const auto& entry) { return entry.second == &spec; })
                    ->first;
    }

    CLI::App app_;
    Words words_;
    std::vector<std::pair<CLI::App*, const CommandSpec*>> commands_;
    const CommandSpec* bindAlone_ = nullptr;
};

// The most a script may hold: far more than any list of commands, and a
// bound on what a file that is no script (/dev/zero) makes the tool read.
constexpr std::size_t kMostScriptBytes = 1u << 20;
constexpr const char* kMostScriptText = "1 MiB";

// Why a script was not read whole, with the exit status that goes with it.
struct ReadFailure {
    std::string problem;
    int status;
};

// The whole of a script, or none of it: a script that Ctrl-C interrupted,
// that could not be read to its end or that is longer than any script is
// never run in part.
std::string ReadScript(const std::string& file, std::FILE* in) {
    const bool standardInput = file == "-";
    const std::string name = standardInput ? "standard input" : file;
    std::FILE* stream = standardInput ? in : std::fopen(file.c_str(), "rb");
    if (stream == nullptr) throw ReadFailure{name + ": " + std::strerror(errno), 2};
    std::string text;
    char buffer[4096];
    for (std::size_t got; text.size() <= kMostScriptBytes && (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        text.append(buffer, got);
    }
    const int error = std::ferror(stream) != 0 ? errno : 0;
    if (standardInput) {
        std::clearerr(stream);
    } else {
        std::fclose(stream);
    }
    if (Interrupted()) throw ReadFailure{"interrupted while reading the script: nothing ran", InterruptedStatus()};
    if (error != 0) throw ReadFailure{name + ": " + std::strerror(error) + ": nothing ran", 1};
    if (text.size() > kMostScriptBytes) {
        throw ReadFailure{name + ": longer than a script may be (" + kMostScriptText + ")", 2};
    }
    return text;
}

std::vector<Command> ParseScript(const std::vector<std::string>& arguments, std::FILE* in) {
    const std::string text = ReadScript(arguments.empty() ? "-" : arguments.front(), in);
    std::vector<Command> script;
    std::istringstream lines(text);
    CommandParser parser(Grammar::Script);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::vector<std::string> words = SplitLine(line);
        if (words.empty()) continue;
        try {
            if (words[0] == "run") throw UsageError{"run runs a script, not a line of one"};
            Command& command = script.emplace_back(parser.Parse(words));
            command.line = number;
            for (std::size_t i = 0; i < command.operations.size(); ++i) {
                command.operationTexts[i] = RegisterText(command.operations[i].reg);
            }
        } catch (const CLI::Success&) {
            throw UsageError{"line " + std::to_string(number) + ": --help and --version are for the command line",
                             "", "", "run"};
        } catch (const UsageError& error) {
            throw UsageError{"line " + std::to_string(number) + ": " + ScriptLineText(error, words), "", "", "run"};
        }
    }
    return script;
}

// The version line of a program of the tool's.
std::string VersionText(const char* program) {
    char library[16];
    std::snprintf(library, sizeof library, "0x%" PRIX32, GALVOR_GetDllVersion());
    return std::string(program) + " " + GALVOR_TOOL_VERSION + ", library " + library;
}

// --help's and --version's text on `out`: the status, or output's failure
// status.
int ShowText(CLI::App& app, const CLI::Success& success, Output& out, std::FILE* err, const char* program) {
    std::ostringstream text, problems;
    app.exit(success, text, problems);
    return out.Text(text.str()) ? 0 : out.FailureStatus(err, program);
}

}  // namespace

Parsed ParseCommandLine(const std::vector<std::string>& args, std::FILE* in, Output& out, std::FILE* err) {
    CommandParser parser(Grammar::CommandLine);
    CLI::App& app = parser.App();
    std::string sim, rate;
    Valued(app.add_option("--sim", sim, "Run on N simulated demo boards, for this invocation"))->type_name("N");
    Valued(app.add_option("--rate", rate, "Interrupts a second of each simulated board"))->type_name("HZ");
    app.set_version_flag("--version", VersionText(kToolName));
    app.footer(kOperationsHelp + ScriptCommandsHelp() + RegisterNamesHelp());
    try {
        Invocation invocation;
        invocation.command = parser.Parse(args);
        if (!sim.empty()) invocation.backend.simulatedBoards = ToCount(sim, "--sim", 0, GALVOR_MAX_BOARDS);
        if (!rate.empty()) invocation.backend.rate = ToCount(rate, "--rate", 0, UINT32_MAX);
        if (invocation.command.verb == Verb::Run) {
            invocation.command.script = ParseScript(parser.Arguments(), in);
        }
        return {std::move(invocation), 0};
    } catch (const CLI::Success& success) {  // --help, --version
        return {std::nullopt, ShowText(app, success, out, err, kToolName)};
    } catch (const UsageError& error) {
        std::fprintf(err, "%s: %s\n", kToolName, CommandLineText(error).c_str());
    } catch (const ReadFailure& failure) {
        std::fprintf(err, "%s: run: %s\n", kToolName, failure.problem.c_str());
        return {std::nullopt, failure.status};
    }
    return {std::nullopt, 2};
}

#ifdef __linux__
Parsed ParseBindCommandLine(const std::vector<std::string>& args, Output& out, std::FILE* err) {
    CommandParser parser(Grammar::BindAlone);
    CLI::App& app = parser.App();
    app.set_version_flag("--version", VersionText(kBindName));
    try {
        return {Invocation{{}, parser.Parse(args)}, 0};
    } catch (const CLI::Success& success) {
        return {std::nullopt, ShowText(app, success, out, err, kBindName)};
    } catch (const UsageError& error) {
        std::fprintf(err, "%s: %s\n", kBindName, CommandLineText(error).c_str());
    }
    return {std::nullopt, 2};
}
#endif

}  // namespace galvor::tool
