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

namespace galvor::tool {
namespace {

constexpr std::uint32_t kBoards = 8;
// The most cards a driver's scan reports.
constexpr std::uint64_t kMostSimulatedBoards = GALVOR_MAX_SCAN_CARDS;

// The words of one command as given, before they are checked.
struct Words {
    std::string board, offset, value, width = "8", mode = "high", count, seconds, file;
    bool verbose = false;
};

struct VerbSpec {
    const char* name;
    Verb verb;
    std::uint32_t width;  // aliases: the access width they stand for; 0 takes --width
    const char* help;
};

constexpr VerbSpec kCommandVerbs[] = {
    {"list", Verb::List, 0, "Check the driver and list the boards: ids and PCI location"},
    {"read", Verb::Read, 0, "Read a board register (8, 16 bits) or a bridge register (32 bits)"},
    {"write", Verb::Write, 0, "Write a board register (8, 16 bits) or a bridge register (32 bits)"},
    {"rb", Verb::Read, 8, "read --width 8"},
    {"rw", Verb::Read, 16, "read --width 16"},
    {"rd", Verb::Read, 32, "read --width 32"},
    {"wb", Verb::Write, 8, "write --width 8"},
    {"ww", Verb::Write, 16, "write --width 16"},
    {"wd", Verb::Write, 32, "write --width 32"},
    {"dump", Verb::Dump, 0, "The board's configuration space as lspci -xxx shows it"},
    {"irq", Verb::Irq, 0, "Count the board's interrupts"},
    {"demo", Verb::Demo, 0, "Open, register access and interrupts on simulated boards, with every call's result"},
};
constexpr VerbSpec kRunVerb = {"run", Verb::Run, 0, "Run commands, one a line, from FILE or standard input"};
// Only in scripts, where the library's state lasts from line to line.
constexpr VerbSpec kScriptVerbs[] = {
    {"open", Verb::Open, 0, "Open the board until close or the script's end"},
    {"close", Verb::Close, 0, "Close the board"},
    {"enable", Verb::Enable, 0, "Count the board's interrupts until disable"},
    {"disable", Verb::Disable, 0, "Stop counting and show the count"},
};

struct UsageError {
    std::string message;
};

bool TakesBoard(Verb verb) { return verb != Verb::List && verb != Verb::Demo && verb != Verb::Run; }
bool TakesOffset(Verb verb) { return verb == Verb::Read || verb == Verb::Write; }
bool TakesMode(Verb verb) { return verb == Verb::Irq || verb == Verb::Enable; }

void AddVerb(CLI::App& parent, const VerbSpec& spec, Words& words, std::vector<std::pair<CLI::App*, VerbSpec>>& verbs) {
    CLI::App* app = parent.add_subcommand(spec.name, spec.help);
    app->fallthrough();
    if (TakesBoard(spec.verb)) app->add_option("BOARD", words.board, "Board number, 1 to 8")->type_name("")->required();
    if (TakesOffset(spec.verb)) app->add_option("ADDR", words.offset, "Byte offset in the window")->type_name("")->required();
    if (spec.verb == Verb::Write) app->add_option("VALUE", words.value, "Value to write")->type_name("")->required();
    if (TakesOffset(spec.verb) && spec.width == 0) {
        app->add_option("--width", words.width, "Access width in bits: 8, 16 (board window) or 32 (bridge)")
            ->type_name("BITS")
            ->check(CLI::IsMember({"8", "16", "32"}));
    }
    if (spec.verb == Verb::List) app->add_flag("-v,--verbose", words.verbose, "Show address spaces and interrupt");
    if (TakesMode(spec.verb)) {
        app->add_option("--mode", words.mode, "Interrupt input active high (default) or low")
            ->type_name("MODE")
            ->check(CLI::IsMember({"high", "low"}));
    }
    if (spec.verb == Verb::Irq) {
        CLI::Option* count = app->add_option("--count", words.count, "Stop after N interrupts")->type_name("N");
        app->add_option("--seconds", words.seconds, "Stop after T seconds")->type_name("T")->excludes(count);
    }
    if (spec.verb == Verb::Run) app->add_option("FILE", words.file, "Script file (default: standard input)")->type_name("");
    verbs.emplace_back(app, spec);
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

std::uint32_t ToNumber(const std::string& text, const char* what, std::uint64_t limit) {
    const std::optional<std::uint64_t> number = ParseNumber(text);
    if (!number) throw UsageError{std::string(what) + " '" + text + "' is not a number (decimal, or hex after 0x)"};
    if (*number > limit) throw UsageError{std::string(what) + " " + text + " is above " + std::to_string(limit)};
    return static_cast<std::uint32_t>(*number);
}

double ToSeconds(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                       text.find('.') == text.rfind('.');
    const double seconds = plain ? std::strtod(text.c_str(), nullptr) : 0;
    if (!(seconds > 0)) throw UsageError{"seconds '" + text + "' is not a positive decimal number"};
    return seconds;
}

Command ToCommand(const VerbSpec& spec, const Words& words) {
    Command command;
    command.verb = spec.verb;
    command.name = spec.name;
    command.verbose = words.verbose;
    if (TakesBoard(spec.verb)) {
        const std::optional<std::uint64_t> board = ParseNumber(words.board);
        if (!board || *board < 1 || *board > kBoards) {
            throw UsageError{"board " + words.board + " is not a board number (1 to 8)"};
        }
        command.board = static_cast<std::uint32_t>(*board);
    }
    if (TakesOffset(spec.verb)) {
        command.width = spec.width != 0 ? spec.width : static_cast<std::uint32_t>(std::stoul(words.width));
        command.offset = ToNumber(words.offset, "offset", UINT32_MAX);
    }
    if (spec.verb == Verb::Write) {
        const std::optional<std::uint64_t> value = ParseNumber(words.value);
        if (!value) throw UsageError{"value '" + words.value + "' is not a number (decimal, or hex after 0x)"};
        const std::uint64_t most = (std::uint64_t{1} << command.width) - 1;
        if (*value > most) {
            throw UsageError{"value " + Hex(*value) + " does not fit in " + std::to_string(command.width) + " bits"};
        }
        command.value = static_cast<std::uint32_t>(*value);
    }
    if (TakesMode(spec.verb)) {
        command.mode = words.mode == "low" ? GALVOR_InterruptModeLow : GALVOR_InterruptModeHigh;
    }
    if (!words.count.empty()) {
        command.count = ToNumber(words.count, "count", UINT32_MAX);
        if (*command.count == 0) throw UsageError{"count 0: give at least 1"};
    }
    if (!words.seconds.empty()) command.seconds = ToSeconds(words.seconds);
    return command;
}

// Splits a script line into words; a # starts a comment.
std::vector<std::string> SplitLine(const std::string& line) {
    std::istringstream stream(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// Parses one command: `args` in order, the verbs that may stand first.
// Throws CLI11's errors and UsageError.
class CommandParser {
public:
    explicit CommandParser(bool script) : app_("galvor-tool: driver tool for PCI 9050 boards", "galvor-tool") {
        app_.require_subcommand(1);
        app_.add_flag("--json", json_, "Results and summaries as JSON, one object a line");
        for (const VerbSpec& spec : kCommandVerbs) AddVerb(app_, spec, words_, verbs_);
        if (script) {
            for (const VerbSpec& spec : kScriptVerbs) AddVerb(app_, spec, words_, verbs_);
        } else {
            AddVerb(app_, kRunVerb, words_, verbs_);
        }
    }
    CLI::App& App() { return app_; }

    Command Parse(std::vector<std::string> args) {
        std::reverse(args.begin(), args.end());
        app_.parse(args);
        return Chosen();
    }
    Command Chosen() {
        for (const auto& [app, spec] : verbs_) {
            if (!app->parsed()) continue;
            try {
                Command command = ToCommand(spec, words_);
                command.json = json_;
                return command;
            } catch (const UsageError& error) {
                throw UsageError{std::string(spec.name) + ": " + error.message};
            }
        }
        throw UsageError{"no command given"};
    }
    const std::string& ScriptFile() const { return words_.file; }

private:
    CLI::App app_;
    Words words_;
    bool json_ = false;
    std::vector<std::pair<CLI::App*, VerbSpec>> verbs_;
};

bool IsScriptVerb(const std::string& word) {
    for (const VerbSpec& spec : kCommandVerbs) {
        if (word == spec.name) return true;
    }
    for (const VerbSpec& spec : kScriptVerbs) {
        if (word == spec.name) return true;
    }
    return false;
}

std::string ReadAll(std::FILE* in) {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
    return text;
}

std::vector<Command> ParseScript(const std::string& file, std::FILE* in) {
    std::string text;
    if (file.empty() || file == "-") {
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
        try {
            if (!IsScriptVerb(words[0])) throw UsageError{"unknown command '" + words[0] + "'"};
            CommandParser parser(true);
            script.push_back(parser.Parse(words));
        } catch (const CLI::ParseError& error) {
            throw UsageError{"run: line " + std::to_string(number) + ": " + error.what()};
        } catch (const UsageError& error) {
            throw UsageError{"run: line " + std::to_string(number) + ": " + error.message};
        }
    }
    return script;
}

}  // namespace

std::optional<std::uint64_t> ParseNumber(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    if (first == last) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

Parsed ParseCommandLine(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
    CommandParser parser(false);
    CLI::App& app = parser.App();
    std::string sim, rate;
    app.add_option("--sim", sim, "Run on N simulated demo boards")->type_name("N");
    app.add_option("--rate", rate, "Interrupts a second of each simulated board (default 1000)")->type_name("HZ");
    app.set_version_flag("--version", std::string("galvor-tool ") + GALVOR_TOOL_VERSION + ", library " +
                                          Hex(GALVOR_GetDllVersion()));
    app.footer("Numbers are decimal, or hexadecimal after 0x. Exit status: 0 success, 1 a failure of the library "
               "or the boards, 2 a usage error.");
    try {
        Invocation invocation;
        invocation.command = parser.Parse(args);
        if (!sim.empty()) invocation.backend.simulatedBoards = ToNumber(sim, "--sim", kMostSimulatedBoards);
        if (!rate.empty()) invocation.backend.rate = ToNumber(rate, "--rate", UINT32_MAX);
        if (invocation.command.verb == Verb::Run) {
            invocation.command.script = ParseScript(parser.ScriptFile(), in);
        }
        return {std::move(invocation), 0};
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {  // --help, --version
            std::ostringstream text, problems;
            app.exit(error, text, problems);
            std::fputs(text.str().c_str(), out);
            return {std::nullopt, 0};
        }
        std::fprintf(err, "galvor-tool: %s (see --help)\n", error.what());
    } catch (const UsageError& error) {
        std::fprintf(err, "galvor-tool: %s\n", error.message.c_str());
    }
    return {std::nullopt, 2};
}

}  // namespace galvor::tool
