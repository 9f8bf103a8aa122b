// galvor-tool run in process through its command line, on simulated boards
// and on boards that it takes for real: output, exit status, and what the
// commands leave behind. Every test keeps its files in a folder of its own.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include "console.h"
#include "device_channel.h"
#ifdef __linux__
#include "fake_vfio.h"
#include "galvor_linux.h"
#include "linux_driver.h"
#endif
#include "galvor_bridge.h"
#include "galvor_wine.h"
#include "machine.h"
#include "output.h"
#include "pci_probe.h"
#include "test_support.h"
#include "tool.h"

namespace galvor::testing {
namespace {

namespace fs = std::filesystem;

// A folder of the running test's own, gone at its end: two runs of the
// suite on one machine never share a file.
class TestFolder {
public:
    // The folder is named after the running test plus a random number, for example
    // galvor_tool_ToolIrq.SomeCase_12345. create_directory returns false when the name is already
    // taken, and the loop then draws another number; other failures throw. current_test_info() is
    // null outside a test, so an object of this type may be constructed only while a test runs, as
    // a fixture member is.
    TestFolder() {
        const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string("galvor_tool_") + test.test_suite_name() + "." + test.name() + "_";
        std::random_device random;
        do {
            path_ = fs::path(::testing::TempDir()) / (name + std::to_string(random()));
        } while (!fs::create_directory(path_));
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process. A file that cannot be removed is left behind without failing the
    // test.
    ~TestFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would share the path, and the first of the two to be destroyed would delete the
    // folder under the other.
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    // Gives a plain string because both fopen and the tool's argument list take one. It only
    // builds the path and creates nothing.
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// What one run of the tool left. A status of -1 with both texts empty is what Run returns when it
// could not open the files for the streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Appends by count, so zero bytes in the output survive. It needs no seeking and so also serves
// the pipes that popen gives. The loop ends when fread returns 0, at end of file and on a read
// error alike.
std::string ReadStream(std::FILE* stream) {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, got);
    return text;
}

// The tool leaves the position at the end of what it wrote, so the text must be read from the
// start again; a stream open for update also needs a reposition between writing and reading. This
// closes the file, so the caller must not use the pointer afterwards.
std::string Contents(std::FILE* file) {
    std::rewind(file);
    std::string text = ReadStream(file);
    std::fclose(file);
    return text;
}

// Fixture that calls the tool as a function, with ordinary files standing in for its three
// standard streams. Several calls in one test run one after the other in the same process and
// reuse the same three file names.
class ToolTest : public ::testing::Test {
protected:
    // The arguments start after the program's name, and the input is what the tool finds on its
    // standard input, such as a script for a run command without a file name.
    Outcome Tool(const std::vector<std::string>& args, const std::string& input = "") {
        return Run(input, [&](std::FILE* in, std::FILE* out, std::FILE* err) { return tool::RunTool(args, in, out, err); });
    }
    // Runs the tool on a backend the test supplies rather than one chosen by the command line, so
    // the arguments carry no --sim. Standard input is empty.
    Outcome ToolOn(tool::Backend& backend, const std::vector<std::string>& args) {
        return Run("", [&](std::FILE* in, std::FILE* out, std::FILE* err) {
            return tool::RunToolOn(backend, args, in, out, err);
        });
    }

    // Destroyed with the fixture after the test body, when Run and Contents have closed their
    // files. Tests also put their own files here, so they must avoid the names in, out and err,
    // which each run truncates.
    TestFolder folder;

private:
    // Opening with "w+b" empties the files, so an Outcome holds the output of its own run alone.
    // Binary mode keeps line ends as the tool wrote them, which the exact comparisons rely on
    // under Windows.
    template <typename Runner>
    Outcome Run(const std::string& input, const Runner& runner) {
        std::FILE* in = std::fopen(folder.File("in").c_str(), "w+b");
        std::FILE* out = std::fopen(folder.File("out").c_str(), "w+b");
        std::FILE* err = std::fopen(folder.File("err").c_str(), "w+b");
        // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded
        // here and the next line leaves by hand before a null stream is used.
        EXPECT_TRUE(in != nullptr && out != nullptr && err != nullptr) << folder.Path();
        if (in == nullptr || out == nullptr || err == nullptr) return {-1, "", ""};
        std::fputs(input.c_str(), in);
        // Writing the input moved the position to its end; without this the tool would see end of
        // file at once.
        std::rewind(in);
        const int status = runner(in, out, err);
        std::fclose(in);
        // Elements of a braced list are evaluated from left to right, and each Contents call
        // closes the stream it read.
        return {status, Contents(out), Contents(err)};
    }
};

// A macro rather than a function, so that a failure is reported at the line of the test that used
// it. The reference evaluates the outcome expression once, which matters because that expression
// usually runs the tool, and it keeps the temporary alive for the three checks. The do/while makes
// the whole a single statement.
#define EXPECT_OUTCOME(outcome, expectedStatus, expectedOut, expectedErr) \
    do {                                                                  \
        const Outcome& seen = (outcome);                                  \
        EXPECT_EQ(seen.status, expectedStatus);                           \
        EXPECT_EQ(seen.out, expectedOut);                                 \
        EXPECT_EQ(seen.err, expectedErr);                                 \
    } while (false)

// One row of a table. The meaning of the expected text belongs to the test: an error message
// without the program's prefix, the end of a verbose line, or the digits of the boards listed.
struct Case {
    std::vector<std::string> args;
    std::string expected;
};

// Boards the tool cannot tell from real ones: served by a machine of the
// test's, with no simulation behind them that the tool could ask.
class UnknownBoards : public tool::Backend {
public:
    // Holds a reference only, so the machine must outlive this backend; tests declare the machine
    // first.
    explicit UnknownBoards(sim::Machine& machine) : machine_(machine) {}
    std::unique_ptr<tool::DriverChannel> OpenChannel() override { return tool::OpenDeviceChannel(machine_.Device()); }
    std::string MissingDriver() const override { return "no machine"; }
    // Null is how this backend says that no simulation is behind its boards. A count on them
    // therefore reports no raised or lost numbers and makes no acknowledge of its own.
    const tool::Simulation* Simulated() const override { return nullptr; }

private:
    sim::Machine& machine_;
};

using ToolUsage = ToolTest;
using ToolMessages = ToolTest;
using ToolRegisters = ToolTest;
using ToolSelection = ToolTest;
using ToolRun = ToolTest;
using ToolIrq = ToolTest;
using ToolExitStatus = ToolTest;
using ToolDump = ToolTest;
using ToolDemo = ToolTest;
using ToolManual = ToolTest;

// What the tool says of a fault, and the status it ends with: a usage error
// before anything runs (2), or a failure of the library or the boards (1),
// one line on standard error that starts with the tool's name.
struct Message {
    std::vector<std::string> args;
    int status;
    std::string line;   // after "galvor-tool: "
    std::string input;  // standard input: a script for run
};

TEST_F(ToolMessages, EachFaultIsOneLineWithItsStatus) {
    const Message messages[] = {
        {{"--sim", "1", "1a"}, 2, "'1a': give the width (.b, .w or .l) of a register given by number"},
        {{"--sim", "1", "10.q"}, 2, "'10.q': the width is .b, .w or .l"},
        {{"--sim", "1", "11.w"}, 2, "'11.w': unaligned: a .w register starts at a multiple of 2"},
        {{"--sim", "1", "board:4c.l"}, 2, "'board:4c.l': the board window takes .b or .w"},
        {{"--sim", "1", "INTCSR.w"}, 2, "'INTCSR.w': the bridge window takes .l"},
        {{"--sim", "1", "config:INTCSR"}, 2, "'config:INTCSR': INTCSR is a register of the bridge window"},
        {{"--sim", "1", "ports:10.b"}, 2, "'ports:10.b': the window is board, bridge or config"},
        {{"--sim", "1", "10.b=1a5"}, 2, "'10.b=1a5': 1a5 does not fit in .b"},
        {{"--sim", "1", "10.w=1:10000"}, 2, "'10.w=1:10000': 10000 does not fit in .w"},
        {{"--sim", "1", "10.b=5g"}, 2, "'10.b=5g': the value is not a hex number of at most 32 bits"},
        {{"--sim", "1", "100000000.b"}, 2, "'100000000.b': neither a hex offset nor a register name (see --help)"},
        {{"--sim", "1", "config:100.b"}, 2, "'config:100.b': beyond the 256-byte config window"},
        {{"--sim", "1", "config:fc.l=1,2"}, 2, "'config:fc.l=1,2': beyond the 256-byte config window"},
        {{"--sim", "2", "frob"}, 2, "'frob': neither a command nor a register (see --help)"},
        {{"--sim", "2"}, 2, "nothing to do: give a command or register operations"},
        {{"--sim", "2", "1", "2"}, 2,
         "board numbers without register operations; a register given by number needs its width (.b, .w or .l)"},
        {{"--sim", "3", "10"}, 2,
         "'10': neither a board number nor a register: board numbers are 1 to 8, and a register given by number "
         "needs its width (.b, .w or .l)"},
        {{"--sim", "3", "2", "list"}, 2, "list: '2': board numbers follow the command: list BOARD..."},
        {{"--sim", "2", "list", "9"}, 2, "list: '9': not a board number: board numbers are 1 to 8"},
        {{"--sim", "2", "list", "3"}, 1, "list: board 3: 2 boards detected"},
        {{"--sim", "2", "-s", "01:00.0", "1", "10.b"}, 2,
         "board numbers and -s 01:00.0 both select boards: give one or the other"},
        {{"--sim", "2", "-s", "1:2:3:4", "list"}, 2, "list: -s '1:2:3:4': a location is [[domain:]bus:][dev][.[fn]]"},
        {{"--sim", "2", "-s", "1:0.8", "list"}, 2, "list: -s '1:0.8': the function is hex, 0 to 7, or * for any"},
        {{"--sim", "2", "-s", "0x01:", "list"}, 2, "list: -s '0x01:': the bus is hex, 0 to ff, or * for any"},
        {{"--sim", "2", "-d", "10b5", "list"}, 2, "list: -d '10b5': ids are [vendor]:[device]"},
        {{"--sim", "2", "-d", "12345:", "list"}, 2, "list: -d '12345:': the vendor is hex, 0 to ffff, or * for any"},
        {{"--sim", "2", "list", "-m", "-v"}, 2, "list: -m gives one line a board; it does not go with -v"},
        {{"--sim", "2", "list", "--count", "1"}, 2, "list: '--count': not one of its options (see galvor-tool list --help)"},
        {{"--sim", "2", "--frob"}, 2, "'--frob': not an option (see --help)"},
        {{"--sim", "2", "list", "1", "dump"}, 2, "list and dump: one command at a time"},
        {{"--sim", "2", "dump", "-xxxx"}, 2, "dump: -xxxx: a conventional PCI function has 256 bytes of configuration space"},
        {{"--sim", "2", "demo", "1"}, 2, "demo: '1': not one of its arguments"},
        {{"--sim", "1", "run", "a", "b"}, 2, "run: 'b': one script at a time"},
        {{"--sim", "abc", "list"}, 2, "--sim 'abc': not a decimal number from 0 to 8"},
        {{"--sim", "1", "--sim", "9", "list"}, 2, "--sim '9': not a decimal number from 0 to 8"},
        {{"--sim"}, 2, "--sim: no value given"},
        {{"--json=1", "list"}, 2, "--json: takes no value"},
        {{"--sim", "1", "--rate", "0", "list"}, 2, "--rate 0: simulated boards raise 1 to 1000 interrupts a second"},
        {{"--sim", "1", "--rate", "1001", "list"}, 2, "--rate 1001: simulated boards raise 1 to 1000 interrupts a second"},
        {{"--rate", "5", "list"}, 2, "--rate: only simulated boards have a rate (--sim N)"},
        {{"--sim", "1", "irq", "--count", "0"}, 2, "irq: --count '0': not a decimal number from 1 to 4294967295"},
        {{"--sim", "1", "irq", "--count"}, 2, "irq: --count: no value given"},
        {{"--sim", "1", "irq", "--seconds", "0x5"}, 2, "irq: --seconds '0x5': not a positive decimal number of seconds"},
        {{"--sim", "1", "irq", "--ack", "0"}, 2, "irq: --ack '0': an acknowledge is REG=VALUE[/WIDTH]"},
        {{"--sim", "1", "irq", "--ack", "config:4=0"}, 2, "irq: --ack 'config:4=0': an acknowledge is a board or bridge register"},
        {{"--sim", "1", "irq", "--ack", "0=1:ff"}, 2, "irq: --ack '0=1:ff': an acknowledge is a plain write, without a mask"},
        {{"--sim", "1", "irq", "--ack", "0.b=1/w"}, 2, "irq: --ack '0.b=1/w': two different widths"},
        {{"--sim", "1", "irq", "--ack", "bridge:INTCSR=41"}, 2,
         "irq: --ack 'bridge:INTCSR=41': INTCSR acknowledges nothing: the library masks the interrupt there and enables "
         "it again once the board's input is inactive; the board's own register clears the input"},
        {{"--sim", "1", "irq", "--seconds", "0.05", "--count", "100000"}, 1,
         "irq board 1: --count 100000 not reached in --seconds 0.05"},
        {{"--sim", "1", "irq", "--mode", "both"}, 2, "irq: --mode 'both': not high or low"},
        {{"--sim", "2", "irq"}, 2, "irq: 2 boards selected; it counts the interrupts of one"},
        {{"--sim", "1", "100.b"}, 2, "board 1: '100.b': beyond the 256-byte board window"},
        {{"--sim", "1", "bridge:7c.l=0,0"}, 2, "board 1: 'bridge:7c.l=0,0': beyond the 128-byte bridge window"},
        {{"--sim", "1", "irq", "--ack", "100=1"}, 2, "irq: board 1: '--ack board:100.b': beyond the 256-byte board window"},
        {{"--sim", "1", "run"}, 1,
         "run: line 2: open board 1: GALVOR_OpenFailed (17): opening the card failed: the CardRegister request gave "
         "no card handle: the card is in use",
         "open 1\nopen 1\n"},
        {{"--sim", "1", "run"}, 1, "run: line 1: disable board 1: its interrupts are not being counted", "disable 1\n"},
#ifdef __linux__
        {{"--sim", "1", "bind"}, 2, "bind: binds real boards; simulated boards need no binding"},
#endif
    };
    for (const Message& message : messages) {
        SCOPED_TRACE(message.line);
        const Outcome outcome = Tool(message.args, message.input);
        EXPECT_EQ(outcome.status, message.status);
        EXPECT_EQ(outcome.err, "galvor-tool: " + message.line + "\n");
        // A usage error shows nothing else; a failure may follow output.
        if (message.status == 2) {
            EXPECT_EQ(outcome.out, "");
        }
    }
}

TEST_F(ToolUsage, HelpAndVersionNeedNoBoards) {
    const Outcome help = Tool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* shown : {"\n  list ", "\n  dump ", "\n  irq ", "\n  demo ", "\n  run ", "\n  open ", "\n  sleep ", "INTCSR 4c.l",
                              "COMMAND 04.w", "[WINDOW:]REG[.b|.w|.l][=VALUE[:MASK][,VALUE...]]"}) {
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
    }
    EXPECT_OUTCOME(Tool({"--version"}), 0, "galvor-tool " GALVOR_TOOL_VERSION ", library 0x102\n", "");
}

// Each way of writing a register reaches the one the verbose line names.
TEST_F(ToolRegisters, EachFormNamesItsRegister) {
    // Multi-byte values are little-endian, which explains some rows. The vendor id 10b5 is stored
    // as b5 10, so VENDOR_ID+1.b reads 10. config:2c.l holds the subsystem vendor 2129 in its low
    // half and the subsystem id 9912 in its high half. BASE_ADDRESS_1 reads 1001 because bit 0
    // marks a port range, here at 1000.
    const Case cases[] = {
        {{"10.b"}, "board:10.b = 00"},
        {{"0x10.B"}, "board:10.b = 00"},
        {{"Board:0X10.b"}, "board:10.b = 00"},
        {{"12.w=beef"}, "board:12.w <- beef"},
        {{"intcsr"}, "bridge:4c.l = 00000000"},
        {{"bridge:CNTRL"}, "bridge:50.l = 00000000"},
        {{"VENDOR_ID+1.b"}, "config:01.b = 10"},
        {{"config:2c.l"}, "config:2c.l = 99122129"},
        {{"COMMAND.l"}, "config:04.l = 00000000"},
        {{"BASE_ADDRESS_1"}, "config:14.l = 00001001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> args = {"--sim", "1", "-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_OUTCOME(Tool(args), 0, "01:00.0 board 1: " + c.expected + "\n", "");
    }
}

// A mask picks the bits that change: 5a with a5:0f keeps the 50 and takes the 05, giving 55. A
// list steps by the width, so 14.w=1234,5678 fills 14 and 16, and 14.b then reads 34, the low byte
// of 1234. In the run without -v, INTCSR=148:f0 over zero stores 148 & f0 = 40, and the
// configuration byte written at 3c comes back under the name INTERRUPT_LINE.
TEST_F(ToolRegisters, WritesMergeMasksAndFillConsecutiveRegisters) {
    EXPECT_OUTCOME(Tool({"--sim", "1", "-v", "10.b=5a", "10.b=a5:0f", "14.w=1234,5678", "14.l"}), 2, "",
                   "galvor-tool: '14.l': the board window takes .b or .w\n");
    EXPECT_OUTCOME(Tool({"--sim", "1", "-v", "10.b=5a", "10.b=a5:0f", "14.w=1234,5678", "16.w", "14.b"}), 0,
                   "01:00.0 board 1: board:10.b <- 5a\n"
                   "01:00.0 board 1: board:10.b <- 55 (was 5a, mask 0f)\n"
                   "01:00.0 board 1: board:14.w <- 1234\n"
                   "01:00.0 board 1: board:16.w <- 5678\n"
                   "01:00.0 board 1: board:16.w = 5678\n"
                   "01:00.0 board 1: board:14.b = 34\n",
                   "");
    // Without -v a write says nothing and a read gives its value; the
    // configuration space is written through the driver. (The bridge's
    // value leaves local interrupt 1 disabled: the board's timer raises
    // the input, and so the status bit, only while it is enabled.)
    EXPECT_OUTCOME(Tool({"--sim", "1", "config:3c.b=05", "INTERRUPT_LINE", "INTCSR=148:f0", "INTCSR"}), 0,
                   "05\n00000040\n", "");
    // With a mask, "value" is the merged result and not the operand: beef under 00ff over 0000
    // gives 00ef. Both sides are parsed before comparing, so the order of keys and the spacing
    // don't matter.
    const Outcome json = Tool({"--sim", "1", "--json", "12.w=beef:00ff"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out),
              nlohmann::json::parse(R"({"access":"write","board":1,"location":"01:00.0","window":"board",
                                        "offset":"12","width":"w","value":"00ef","mask":"00ff","was":"0000"})"));
}

// The simulated boards sit at 01:00.0, 01:01.0 and 01:02.0, so device n is board n+1, and a bare
// "-s 1" means device 1, which is board 2. A second -s replaces the first, whereas -s and -d must
// both match. Boards given by number after list come out in the order given, hence "31".
TEST_F(ToolSelection, BoardsAsLspciSelectsThem) {
    const Case cases[] = {
        {{}, "123"},
        {{"-s", "01:01.0"}, "2"},
        {{"-s", "1"}, "2"},
        {{"-s", "01:"}, "123"},
        {{"-s", "02:"}, ""},
        {{"-s", ".0"}, "123"},
        {{"-s", ".1"}, ""},
        {{"-s", "*:*.*"}, "123"},
        {{"-s", "0000:01:02.0"}, "3"},
        {{"-s", "0001:01:02.0"}, ""},
        {{"-s", "01:00.0", "-s", "01:02.0"}, "3"},
        {{"-d", "10b5:9050"}, "123"},
        {{"-d", ":9050"}, "123"},
        {{"-d", "1234:"}, ""},
        {{"-s", "2", "-d", "10b5:"}, "3"},
        {{"-s", "2", "-d", "10b5:9052"}, ""},
        {{"list", "3", "1"}, "31"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--sim", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Rows holding only selection options get the command appended after them; the row that
        // already starts with list keeps its board numbers behind the command.
        if (c.args.empty() || c.args.front() != "list") args.push_back("list");
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome list = Tool(args);
        // Listing no boards is still a success, unlike a register operation on an empty selection,
        // which the checks further down expect to end with 1.
        ASSERT_EQ(list.status, 0) << list.err;
        std::string boards;
        std::istringstream lines(list.out);
        // Takes the single character after "board ", which is enough because this test has three
        // boards. A list line must contain that text for the position to be valid.
        for (std::string line; std::getline(lines, line);) boards += line.substr(line.find("board ") + 6, 1);
        EXPECT_EQ(boards, c.expected) << list.out;
    }
    // Register operations act on every board selected, in scan order, and
    // need one at least.
    EXPECT_OUTCOME(Tool({"--sim", "3", "-v", "-s", "01:", "10.b"}), 0,
                   "01:00.0 board 1: board:10.b = 00\n01:01.0 board 2: board:10.b = 00\n"
                   "01:02.0 board 3: board:10.b = 00\n",
                   "");
    // Well-formed arguments that select no existing board give status 1, which keeps them apart
    // from the status 2 of a malformed command line.
    EXPECT_OUTCOME(Tool({"--sim", "3", "-d", "1234:", "10.b"}), 1, "", "galvor-tool: no board matches -d 1234:\n");
    EXPECT_OUTCOME(Tool({"--sim", "0", "10.b"}), 1, "", "galvor-tool: no boards detected\n");
    EXPECT_OUTCOME(Tool({"--sim", "2", "3", "10.b"}), 1, "", "galvor-tool: board 3: 2 boards detected\n");
}

// A location's bus number carries its PCI domain: -s selects by both, and
// the board shows them as lspci does, the domain where it is not 0.
TEST_F(ToolSelection, ADomainIsPartOfTheLocation) {
    sim::Machine machine;
    machine.AddBoard({.location = GalvorSlotAt(0, 3, 0, 0)});
    machine.AddBoard({.location = GalvorSlotAt(1, 3, 0, 0)});
    machine.Install();
    UnknownBoards boards(machine);
    const Case cases[] = {
        {{"list"}, "03:00.0 board 1: PCI 9050 board (rev 01)\n0001:03:00.0 board 2: PCI 9050 board (rev 01)\n"},
        {{"-s", "0001:03:00.0", "list"}, "0001:03:00.0 board 2: PCI 9050 board (rev 01)\n"},
        {{"-s", "0:03:", "list"}, "03:00.0 board 1: PCI 9050 board (rev 01)\n"},
        {{"-s", "03:00.0", "list"}, "03:00.0 board 1: PCI 9050 board (rev 01)\n0001:03:00.0 board 2: PCI 9050 board (rev 01)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_OUTCOME(ToolOn(boards, c.args), 0, c.expected, "");
    }
}

// A fault on a later line: nothing runs, not even the lines before it.
TEST_F(ToolRun, EveryLineIsCheckedBeforeTheFirstRuns) {
    struct ScriptCase {
        std::string script;
        int status;
        std::string message;
    };
    const ScriptCase cases[] = {
        {"1 10.b=5a\n1 10.b\n1 100.b\n", 2, "run: line 3: board 1: 'board:100.b': beyond the 256-byte board window"},
        {"1 10.b\n\n# a comment\n1 10.q\n", 2, "run: line 4: word 2: the width is .b, .w or .l"},
        {"1 10.b\nreed 1\n", 2, "run: line 2: word 1: neither a command nor a register (see --help)"},
        {"1 10.b\nirq 1 --count 0\n", 2, "run: line 2: irq: --count: not a decimal number from 1 to 4294967295"},
        {"1 10.b\nrun\n", 2, "run: line 2: run runs a script, not a line of one"},
        {"1 10.b\n3 10.b\n", 1, "run: line 2: board 3: 2 boards detected"},
        {"1 10.b\n-s 02: 10.b\n", 1, "run: line 2: no board matches -s 02:"},
        {"1 10.b\nirq\n", 2, "run: line 2: irq: 2 boards selected; it counts the interrupts of one"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_OUTCOME(Tool({"--sim", "2", "run"}, c.script), c.status, "", "galvor-tool: " + c.message + "\n");
    }
}

// A file that is no script (root may run the tool on any file) shows none
// of its text: the error names the word by its place. The secret sits
// wherever each parser would otherwise quote it.
TEST_F(ToolRun, AFileThatIsNoScriptShowsNoneOfItsText) {
    const char* const files[] = {
        "root:$6$s3cr3t:19000:0:99999:7:::\n",
        "s3cr3t\n",
        "1 10.b=s3cr3t\n",
        "1 board:s3cr3t.b\n",
        "1 s3cr3t.w\n",
        "s3cr3t 10.b\n",
        "list s3cr3t\n",
        "list --s3cr3t\n",
        "irq --count s3cr3t\n",
        "irq --mode s3cr3t\n",
        "irq --ack s3cr3t\n",
        "list -s s3cr3t\n",
        "list -d s3cr3t:\n",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        std::ofstream(folder.File("file")) << text;
        const Outcome run = Tool({"--sim", "1", "run", folder.File("file")});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("galvor-tool: run: line 1: ")) << run.err;
        EXPECT_EQ(run.err.find("s3cr3t"), std::string::npos) << run.err;
    }
}

#ifndef _WIN32
// A script is read whole or not run at all: one that cannot be read to its
// end, after a line that would run, and one longer than any script is.
TEST_F(ToolRun, AScriptThatIsNotReadWholeDoesNotRun) {
    // Standard input that gives a line and then fails.
    cookie_io_functions_t failing{};
    failing.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
        bool& given = *static_cast<bool*>(cookie);
        if (given) {
            errno = EIO;
            return -1;
        }
        given = true;
        const std::string line = "1 10.b\n";
        const std::size_t length = std::min(size, line.size());
        std::memcpy(buffer, line.data(), length);
        return static_cast<ssize_t>(length);
    };
    bool given = false;
    std::FILE* in = fopencookie(&given, "r", failing);
    ASSERT_NE(in, nullptr);
    std::FILE* out = std::fopen(folder.File("out").c_str(), "w+b");
    std::FILE* err = std::fopen(folder.File("err").c_str(), "w+b");
    ASSERT_TRUE(out != nullptr && err != nullptr);
    EXPECT_EQ(tool::RunTool({"--sim", "1", "run"}, in, out, err), 1);
    std::fclose(in);
    EXPECT_EQ(Contents(out), "");
    EXPECT_EQ(Contents(err), "galvor-tool: run: standard input: Input/output error: nothing ran\n");

    const std::string directory = folder.Path().string();
    EXPECT_OUTCOME(Tool({"--sim", "1", "run", directory}), 1, "",
                   "galvor-tool: run: " + directory + ": Is a directory: nothing ran\n");
    EXPECT_OUTCOME(Tool({"--sim", "1", "run", "/dev/zero"}), 2, "",
                   "galvor-tool: run: /dev/zero: longer than a script may be (1 MiB)\n");
}

// The state of one of this process's threads, as /proc shows it: 'S' while
// it sleeps in a system call.
char ThreadState(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t end = text.rfind(") ");
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// galvor-tool on a thread of its own, its standard input a pipe that the
// test writes, so that the test can press Ctrl-C at it while it waits.
class ToolThread {
public:
    explicit ToolThread(const TestFolder& folder) {
        EXPECT_EQ(pipe(ends_), 0);
        in_ = fdopen(ends_[0], "r");
        out_ = std::fopen(folder.File("out").c_str(), "w+b");
        err_ = std::fopen(folder.File("err").c_str(), "w+b");
        EXPECT_TRUE(in_ != nullptr && out_ != nullptr && err_ != nullptr);
        // Each line reaches the file at once, as on a terminal.
        std::setvbuf(err_, nullptr, _IONBF, 0);
        errPath_ = folder.File("err");
    }
    ~ToolThread() {
        if (thread_.joinable()) thread_.join();
        std::fclose(in_);
        if (ends_[1] >= 0) close(ends_[1]);
    }
    ToolThread(const ToolThread&) = delete;
    ToolThread& operator=(const ToolThread&) = delete;

    void Write(const std::string& text) { EXPECT_EQ(write(ends_[1], text.data(), text.size()), ssize_t(text.size())); }
    void Start(const std::vector<std::string>& args) {
        thread_ = std::thread([this, args] {
            tid_ = gettid();
            status_ = tool::RunTool(args, in_, out_, err_);
        });
    }
    // Sleeping in a system call: reading, or waiting.
    bool Waiting() const { return tid_ != 0 && ThreadState(tid_) == 'S'; }
    void CtrlC() { pthread_kill(thread_.native_handle(), SIGINT); }
    void EndInput() {
        close(ends_[1]);
        ends_[1] = -1;
    }
    Outcome End() {
        thread_.join();
        return {status_, Contents(out_), Contents(err_)};
    }
    // Standard error so far.
    std::string Errors() const {
        std::ifstream file(errPath_);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

private:
    std::string errPath_;
    int ends_[2] = {-1, -1};
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    int status_ = -1;
};

// Ctrl-C while run reads its script: none of it runs, and the tool ends as
// a program that Ctrl-C ended, whether the key interrupted the read or came
// just before it.
TEST_F(ToolRun, CtrlCWhileTheScriptIsReadRunsNothing) {
    tool::TakeOverConsole();
    ToolThread run(folder);
    run.Write("1 10.b\n");
    run.Start({"--sim", "1", "run"});
    ASSERT_TRUE(Eventually([&] { return run.Waiting(); }));
    run.CtrlC();
    run.EndInput();
    EXPECT_OUTCOME(run.End(), 130, "", "galvor-tool: run: interrupted while reading the script: nothing ran\n");
}

// Ctrl-C while a script runs ends the line it meets (here a sleep) and the
// script with it: the lines after it do not run, and the status says so.
TEST_F(ToolRun, CtrlCEndsTheScriptAfterTheLineItMeets) {
    tool::TakeOverConsole();
    std::ofstream(folder.File("script")) << "sleep 60\n1 10.b\n";
    ToolThread run(folder);
    run.Start({"--sim", "1", "run", folder.File("script")});
    ASSERT_TRUE(Eventually([&] { return run.Waiting(); }));
    run.CtrlC();
    EXPECT_OUTCOME(run.End(), 130, "", "galvor-tool: run: interrupted after line 1: the lines after it did not run\n");
}
#endif

// The value written on one line is read on later ones, both while the board is open and after it
// is closed: 21.b gives be, the high byte of the beef stored at 20. INTCSR is read before enable,
// so it still shows zero.
TEST_F(ToolRun, LinesShareTheLibraryState) {
    const std::string script =
        "open 1\n"
        "1 20.w=beef\n"
        "1 INTCSR --json\n"
        "enable 1 --mode high\n"
        "1 20.w\n"
        "close 1\n"
        "1 21.b\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it. The slow rate in the next command leaves time for at most one
    // interrupt, which is why the pattern accepts 0 or 1.
    std::ofstream(folder.File("script")) << script;
    const Outcome run = Tool({"--sim", "1", "--rate", "1", "run", folder.File("script")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Closing a counting board ends its count first; the last read opens
    // and closes the board by itself.
    const std::regex expected(
        "\\{\"access\":\"read\",\"board\":1,\"location\":\"01:00.0\",\"window\":\"bridge\",\"offset\":\"4c\","
        "\"width\":\"l\",\"value\":\"00000000\"\\}\n"
        "beef\n"
        "board 1: [01] interrupts? in \\d+\\.\\d\\d s, \\d+/s; raised [01], lost 0\n"
        "be\n");
    // regex_match has to cover the whole output, so an additional line anywhere fails the test as
    // well as a wrong one.
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

// With --json every line is a JSON object: -v adds none of the text lines
// that say what a script's open, enable and close did.
TEST_F(ToolRun, JsonOutputHoldsOnlyJsonLines) {
    const Outcome run = Tool({"--sim", "1", "--json", "-v", "run"}, "open 1\nenable 1\n1 10.b\ndisable 1\nclose 1\n");
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    int objects = 0;
    for (std::string line; std::getline(lines, line); ++objects) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    EXPECT_EQ(objects, 2) << run.out;  // the read and the count's summary
}

// Repeated because the end of a count races with the board's next raise. Equal numbers for
// interrupts and raised show that the board raised nothing more once the fiftieth was counted.
TEST_F(ToolIrq, ACountStopsAtExactlyItsNumber) {
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        const Outcome irq = Tool({"--sim", "1", "--json", "irq", "--count", "50"});
        ASSERT_EQ(irq.status, 0) << irq.err;
        const nlohmann::json summary = nlohmann::json::parse(irq.out);
        EXPECT_EQ(summary["interrupts"], 50);
        EXPECT_EQ(summary["raised"], 50);
        EXPECT_EQ(summary["lost"], 0);
    }
}

// A raise that comes while the count ends is no lost interrupt.
TEST_F(ToolIrq, ATimedCountLosesNothing) {
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        const Outcome irq = Tool({"--sim", "2", "--json", "irq", "2", "--seconds", "0.05"});
        ASSERT_EQ(irq.status, 0) << irq.err;
        const nlohmann::json summary = nlohmann::json::parse(irq.out);
        EXPECT_EQ(summary["lost"], 0) << irq.out;
        EXPECT_LE(summary["raised"].get<int>() - summary["interrupts"].get<int>(), 1) << irq.out;
    }
}

#ifndef _WIN32
// Ctrl-C, or SIGTERM as timeout sends it, ends the count with its summary:
// a success unless a count was asked for and not reached. (The flag that
// the first sets stays set; an unhandled SIGTERM would end the test.)
TEST_F(ToolIrq, CtrlCAndSigtermEndTheCountWithItsSummary) {
    tool::TakeOverConsole();
    const std::regex summary("board 1: [01] interrupts? in \\d+\\.\\d\\d s, \\d+/s; raised [01], lost 0\n");
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        std::raise(signal);
        ASSERT_TRUE(tool::Interrupted());
        const Outcome open = Tool({"--sim", "1", "irq"});
        EXPECT_EQ(open.status, 0) << open.err;
        EXPECT_TRUE(std::regex_match(open.out, summary)) << open.out;
        const Outcome counted = Tool({"--sim", "1", "irq", "--count", "5"});
        EXPECT_EQ(counted.status, 1);
        EXPECT_TRUE(std::regex_match(counted.out, summary)) << counted.out;
        EXPECT_EQ(counted.err, "galvor-tool: irq board 1: --count 5 not reached before it was interrupted\n");
    }
}

// An acknowledge that leaves the board's input active stops the count
// after its first interrupt: irq says so once, and Ctrl-C ends the count.
TEST_F(ToolIrq, AnAcknowledgeThatLeavesTheInputActiveIsNamed) {
    tool::TakeOverConsole();
    ToolThread irq(folder);
    irq.Start({"--sim", "1", "irq", "--count", "2", "--ack", "00=0"});
    const std::string hint =
        "galvor-tool: irq board 1: no interrupt for 1 s and the board's interrupt input is still active: --ack "
        "board:00.b=00 does not acknowledge it (simulated boards take board:00.b=01); Ctrl-C ends the count\n";
    ASSERT_TRUE(Eventually([&] { return irq.Errors() == hint; })) << irq.Errors();
    irq.CtrlC();
    const Outcome outcome = irq.End();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, hint + "galvor-tool: irq board 1: --count 2 not reached before it was interrupted\n");
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex("(board 1: 1 interrupt, \\d+/s\n)*"
                                                         "board 1: 1 interrupt in \\d+\\.\\d\\d s, \\d+/s; raised 1, lost 0\n")))
        << outcome.out;
}
#endif

// Demo boards of a machine of the test's, which the tool asks as it asks
// its own simulated boards: their input, and their acknowledge.
class DemoBoards : public UnknownBoards, public tool::Simulation {
public:
    DemoBoards(sim::Machine& machine, std::vector<const sim::PciCard*> cards)
        : UnknownBoards(machine), cards_(std::move(cards)) {}
    const tool::Simulation* Simulated() const override { return this; }
    tool::SimulatedInput Input(std::uint32_t board) const override {
        const sim::PciCard& card = *cards_.at(board - 1);
        return {card.LocalInterruptRaises(), card.LocalInterruptActive()};
    }
    tool::RegisterWrite Acknowledge() const override { return {{tool::Window::Board, sim::kDemoAcknowledge, 1}, 1}; }

private:
    std::vector<const sim::PciCard*> cards_;
};

// An input already active when a count starts (raised while an earlier
// count ended) interrupts at once: it is the count's, raised and counted.
TEST_F(ToolIrq, ARaiseThatWaitedBelongsToTheNextCount) {
    sim::Machine machine;
    sim::PciCard& card = machine.AddDemoBoard({});
    machine.Install();
    DemoBoards boards(machine, {&card});
    card.SetLocalInterrupt(true);
    const Outcome irq = ToolOn(boards, {"--json", "irq", "--count", "1"});
    ASSERT_EQ(irq.status, 0) << irq.err;
    const nlohmann::json summary = nlohmann::json::parse(irq.out);
    EXPECT_EQ(summary["interrupts"], 1);
    EXPECT_EQ(summary["raised"], 1);
    EXPECT_EQ(summary["lost"], 0);
}

// Boards the tool does not know get no register written that the user did
// not name: without --ack only the first interrupt is counted.
TEST_F(ToolIrq, AnUnknownBoardIsAcknowledgedOnlyAsTheUserSays) {
    sim::Machine machine;
    const sim::PciCard& card = machine.AddDemoBoard({.board = {.boardWindow = sim::WindowKind::Io}, .raisesPerSecond = 1000});
    machine.Install();
    // Every access to a port window is a transfer the machine sees.
    const std::uint32_t window = card.Bar(GALVOR_BOARD_REGISTER_SPACE) & GALVOR_PCI_BASE_ADDRESS_IO_MASK;
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> windowWrites;  // offset, first byte
    machine.SetRequestHook([&](std::uint32_t code, const void* record) {
        const auto& transfer = *static_cast<const GalvorTransferRecord*>(record);
        if (code == GALVOR_REQUEST_TRANSFER && transfer.command >= GALVOR_PORT_WRITE_BUF8 &&
            transfer.command <= GALVOR_PORT_WRITE_BUF32 && transfer.address - window < card.BoardWindowBytes()) {
            std::lock_guard lock(mutex);
            windowWrites.emplace_back(transfer.address - window,
                                      *reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(transfer.data)));
        }
        return sim::Serving::Normal;
    });
    auto boardWindowWrites = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(windowWrites, {});
    };
    UnknownBoards boards(machine);

    const Outcome first = ToolOn(boards, {"irq"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(std::regex_match(first.out, std::regex("board 1: 1 interrupt in \\d+\\.\\d\\d s, \\d+/s\n"
                                                       "board 1: its interrupt input stays active until "
                                                       "acknowledged \\(--ack REG=VALUE\\)\n")))
        << first.out;
    EXPECT_TRUE(boardWindowWrites().empty());
    EXPECT_OUTCOME(ToolOn(boards, {"irq", "--count", "3"}), 2, "",
                   "galvor-tool: irq: --count 3 needs --ack: without an acknowledge the board's input stays active "
                   "after the first interrupt\n");

    // The board's input is still active from the first count: acknowledged,
    // every count ends with the board clear.
    const Outcome acknowledged = ToolOn(boards, {"irq", "--ack", "00=1", "--count", "3"});
    EXPECT_EQ(acknowledged.status, 0) << acknowledged.err;
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> acknowledges(3, {sim::kDemoAcknowledge, 1});
    EXPECT_EQ(boardWindowWrites(), acknowledges);
    EXPECT_FALSE(card.LocalInterruptActive());
    EXPECT_EQ(machine.OpenHandles(), 0);
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
}

// An exception the tool did not foresee ends it with a line and status 1,
// and the board it had open is closed.
TEST_F(ToolExitStatus, AnExceptionEndsTheToolWithALine) {
    sim::Machine machine;
    machine.AddBoard();
    machine.Install();
    // A driver channel that throws at a configuration request made while
    // board 1 is open.
    class Throwing : public tool::DriverChannel {
    public:
        Throwing(std::unique_ptr<tool::DriverChannel> channel, const std::function<void()>& fault)
            : channel_(std::move(channel)), fault_(fault) {}
        bool Request(std::uint32_t code, void* record, std::uint32_t size) override {
            if (code == GALVOR_REQUEST_PCI_CONFIG && GALVOR_ReadBoardStatus(1) == 1) fault_();
            return channel_->Request(code, record, size);
        }

    private:
        std::unique_ptr<tool::DriverChannel> channel_;
        const std::function<void()>& fault_;
    };
    class Boards : public UnknownBoards {
    public:
        Boards(sim::Machine& machine, const std::function<void()>& fault) : UnknownBoards(machine), fault_(fault) {}
        std::unique_ptr<tool::DriverChannel> OpenChannel() override {
            return std::make_unique<Throwing>(UnknownBoards::OpenChannel(), fault_);
        }

    private:
        const std::function<void()>& fault_;
    };
    const std::pair<std::function<void()>, std::string> faults[] = {
        {[] { throw std::bad_alloc(); }, "galvor-tool: out of memory\n"},
        {[] { throw std::runtime_error("the channel broke"); }, "galvor-tool: unexpected error: the channel broke\n"},
    };
    std::ofstream(folder.File("script")) << "open 1\n1 config:00.w\n";
    for (const auto& [fault, says] : faults) {
        SCOPED_TRACE(says);
        Boards boards(machine, fault);
        EXPECT_OUTCOME(ToolOn(boards, {"run", folder.File("script")}), 1, "", says);
        EXPECT_EQ(machine.OpenHandles(), 0);
        EXPECT_EQ(machine.Registrations(), 0);
    }
}

#ifndef _WIN32
TEST_F(ToolExitStatus, OutputThatCannotBeWrittenIsAFailure) {
    const std::vector<std::string> commands[] = {
        {"--sim", "1", "list"}, {"--sim", "1", "dump"}, {"--sim", "1", "10.b"}, {"--help"}, {"--version"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        std::FILE* err = std::fopen(folder.File("err").c_str(), "w+b");
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(tool::RunTool(args, stdin, full, err), 1);
        std::fclose(full);
        EXPECT_EQ(Contents(err), "galvor-tool: standard output: No space left on device\n");
    }
}

// A reader that goes away ends the command quietly, its boards released,
// with the status of a program a broken pipe ended; a count included.
TEST_F(ToolExitStatus, AReaderThatLeavesEndsTheCommandQuietly) {
    // A write to a pipe without a reader raises SIGPIPE, whose default action would end the test
    // process before a status could be checked.
    tool::TakeOverConsole();
    const std::vector<std::string> commands[] = {{"--sim", "1", "list"}, {"--sim", "1", "irq"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The reading end is closed before the tool starts, so there is no moment at which a write
        // could succeed. fdopen then takes over the writing end, which the fclose below closes.
        close(ends[0]);
        std::FILE* out = fdopen(ends[1], "w");
        std::FILE* err = std::fopen(folder.File("err").c_str(), "w+b");
        ASSERT_TRUE(out != nullptr && err != nullptr);
        EXPECT_EQ(tool::RunTool(args, stdin, out, err), tool::kBrokenPipeStatus);
        std::fclose(out);
        EXPECT_EQ(Contents(err), "");
    }
    // The program itself ends as any writer to a closed pipe does.
    const std::string command = std::string("bash -c 'set -o pipefail; \"") + GALVOR_TOOL_PATH +
                                "\" --sim 1 irq | head -n 1 >/dev/null; echo ${PIPESTATUS[0]}'";
    // popen runs its command with sh, so the command starts bash itself to have pipefail and
    // PIPESTATUS. Element 0 is the tool's status rather than that of head, which leaves after one
    // line and so breaks the pipe of a count that has no limit of its own.
    std::FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char status[16] = {};
    ASSERT_NE(std::fgets(status, sizeof status, shell), nullptr);
    pclose(shell);
    // A shell reports death by a signal as 128 plus its number, and SIGPIPE is 13, giving 141.
    // fgets keeps the line break.
    EXPECT_STREQ(status, "141\n");
}
#endif

// The pattern wants 16 rows of 16 bytes for each board, the full 256 bytes, followed by a blank
// line. With -x only the rows 00 to 30 remain, the 64-byte header.
TEST_F(ToolDump, EveryBoardAsLspciDumpsItAndDecodesIt) {
    const Outcome dump = Tool({"--sim", "2", "dump"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::string rows = "((?:[0-9a-f]0:(?: [0-9a-f]{2}){16}\n){16})\n";
    ASSERT_TRUE(std::regex_match(dump.out, std::regex("01:00\\.0 board 1: [^\n]*\n" + rows + "01:01\\.0 board 2: [^\n]*\n" + rows)))
        << dump.out;
    // The ids appear in memory order, low byte first: vendor 10b5 and device 9050 as b5 10 50 90,
    // and below, subsystem 2129:9912 as 29 21 12 99 at the end of its row.
    EXPECT_NE(dump.out.find("\n00: b5 10 50 90 "), std::string::npos);
    EXPECT_NE(dump.out.find(" 29 21 12 99\n"), std::string::npos);
    const Outcome header = Tool({"--sim", "2", "dump", "2", "-x"});
    EXPECT_TRUE(std::regex_match(header.out, std::regex("01:01\\.0 board 2: [^\n]*\n(?:[0-3]0:(?: [0-9a-f]{2}){16}\n){4}\n")))
        << header.out;
#ifdef _WIN32
    GTEST_SKIP() << "lspci runs on Linux only";
#else
    // Skipping here leaves the checks above in force; only the decoding by lspci is left out.
    if (std::system("command -v lspci >/dev/null 2>&1") != 0) GTEST_SKIP() << "lspci is missing (package pciutils)";
    const std::string file = folder.File("dump.txt");
    // The file must be complete before lspci reads it, which the end of this statement ensures by
    // destroying the temporary stream. Feeding the dump to lspci with -F proves its format with an
    // independent reader.
    std::ofstream(file) << dump.out;
    std::FILE* lspci = popen(("lspci -n -vv -F " + file + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(lspci, nullptr);
    const std::string decoded = ReadStream(lspci);
    EXPECT_EQ(pclose(lspci), 0);
    for (const char* shown : {"01:01.0 ", " 10b5:9050 (rev 01)", "Subsystem: 2129:9912",
                              "Region 0: Memory at e0000200 (32-bit, non-prefetchable)",
                              "Region 1: I/O ports at 1100", "Region 2: Memory at e0000300"}) {
        EXPECT_NE(decoded.find(shown), std::string::npos) << shown << " in\n" << decoded;
    }
#endif
}

// Pins one read line with its exact column spacing and the closing summary, leaving the lines
// between them free. With no boards the demo still makes 6 calls and succeeds, while without --sim
// it is refused.
TEST_F(ToolDemo, EveryCallSucceedsOnSimulatedBoards) {
    const Outcome demo = Tool({"--sim", "2", "demo"});
    ASSERT_EQ(demo.status, 0) << demo.err;
    EXPECT_NE(demo.out.find("GALVOR_ReadByte(2, 0x10)                   0 GALVOR_NoError: 0xA2\n"), std::string::npos)
        << demo.out;
    EXPECT_TRUE(demo.out.ends_with(
        "\ndemo: 26 calls, 0 failed; board 1: 100 interrupts, raised 100; board 2: 100 interrupts, raised 100\n"))
        << demo.out;
    EXPECT_OUTCOME(Tool({"--sim", "0", "demo", "--json"}), 0,
                   "{\"command\":\"demo\",\"boards\":[],\"calls\":6,\"failed\":0}\n", "");
    EXPECT_OUTCOME(Tool({"demo"}), 2, "", "galvor-tool: demo: runs on simulated boards only (--sim N)\n");
}

// The tool's own requests, straight to a machine's device table.
TEST(ToolProbe, BoardsAreTheMatchingBridgesInScanOrder) {
    sim::Machine machine;
    machine.AddBoard();
    machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, 0x1234, 0x5678);  // a bridge on another maker's card
    machine.AddBoard({.bridgePortsOnly = true, .location = GalvorPciSlot{3, 4, 1}});
    const std::unique_ptr<tool::DriverChannel> channel = tool::OpenDeviceChannel(machine.Device());
    ASSERT_NE(channel, nullptr);
    tool::PciProbe probe(*channel);

    const std::vector<tool::PciBoard> boards = probe.Boards();
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].number, 1u);
    EXPECT_EQ(boards[0].slot.slot, 0u);
    EXPECT_EQ(boards[1].number, 2u);
    EXPECT_EQ(boards[1].slot.bus, 3u);
    EXPECT_EQ(boards[1].slot.slot, 4u);
    EXPECT_EQ(boards[1].slot.function, 1u);
    EXPECT_EQ(boards[1].revision, 1u);
    EXPECT_EQ(boards[1].interruptPin, 1u);

    // Each range is found by its base address register and kind.
    const std::vector<tool::AddressSpace> spaces = probe.Spaces(boards[1].slot);
    ASSERT_EQ(spaces.size(), 3u);
    for (uint32_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(spaces[index].index, index);
        EXPECT_EQ(spaces[index].memory, index == GALVOR_BOARD_REGISTER_SPACE);
        EXPECT_EQ(spaces[index].length, index == GALVOR_BOARD_REGISTER_SPACE ? 256u : 128u);
    }
    ASSERT_TRUE(probe.Interrupt(boards[1].slot).has_value());
    EXPECT_EQ(probe.Interrupt(boards[1].slot)->line, sim::kBoardInterruptLine);
}

#ifdef __linux__
// The Wine shim's set-up in a Wine prefix, on a shim folder and prefixes of
// the test's own: a PE part that carries Wine's builtin mark (or not), a
// Unix part, and a prefix's folders of 32-bit system DLLs.
class ToolWineSetup : public ToolTest {
protected:
    // A shim folder as a Windows build installs it; `build` tells two apart.
    std::string Shim(const std::string& name, bool marked = true, bool withUnixPart = true,
                     const std::string& build = "1") {
        const fs::path shim = fs::absolute(folder.Path() / name);
        fs::create_directories(shim / GALVOR_WINE_PE_FOLDER);
        fs::create_directories(shim / GALVOR_WINE_UNIX_FOLDER);
        std::ofstream(shim / GALVOR_WINE_PE_FOLDER / GALVOR_WINE_SHIM_DLL, std::ios::binary)
            << std::string(0x40, 'M') << (marked ? "Wine builtin DLL" : "Windows program ") << build;
        if (withUnixPart) std::ofstream(shim / GALVOR_WINE_UNIX_FOLDER / GALVOR_WINE_UNIX_PART) << "ELF";
        return shim.string();
    }
    std::string Prefix(const std::string& name, const std::vector<std::string>& systemFolders = {"system32"}) {
        const fs::path prefix = fs::absolute(folder.Path() / name);
        fs::create_directories(prefix);
        for (const std::string& system : systemFolders) fs::create_directories(prefix / "drive_c/windows" / system);
        return prefix.string();
    }
    static std::string Contents(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    static std::string Copy(const std::string& prefix, const char* system = "system32") {
        return prefix + "/drive_c/windows/" + system + "/" GALVOR_WINE_SHIM_DLL;
    }
    // doctor --wine on a simulated board, which is ready: the line of the
    // shim's set-up and the status.
    std::pair<std::string, int> Doctor(const std::string& prefix, const std::string& shim) {
        const Outcome doctor = Tool({"--sim", "1", "doctor", "--wine", prefix, "--shim", shim});
        return {doctor.out.substr(0, doctor.out.find('\n')), doctor.status};
    }
};

TEST_F(ToolWineSetup, CopiesThePePartIntoThePrefixAndDoctorChecksIt) {
    const std::string shim = Shim("shim");
    const std::string prefix = Prefix("prefix");
    const std::string line = "wine (" + prefix + "): ";
    EXPECT_EQ(Doctor(prefix, shim), std::make_pair(line + "no " GALVOR_WINE_SHIM_DLL " in " + prefix +
                                                       "/drive_c/windows/system32: run galvor-tool wine-setup " + prefix,
                                                   1));

    const std::string run = "run its programs with WINEPREFIX=" + prefix + " WINEDLLPATH=" + shim + " wine PROGRAM.exe";
    EXPECT_OUTCOME(Tool({"wine-setup", prefix, "--shim", shim}), 0,
                   GALVOR_WINE_SHIM_DLL " copied to " + Copy(prefix) + "; " + run + "\n", "");
    EXPECT_EQ(Contents(Copy(prefix)), Contents(shim + "/" GALVOR_WINE_PE_FOLDER "/" GALVOR_WINE_SHIM_DLL));
    EXPECT_EQ(Doctor(prefix, shim), std::make_pair(line + "ready: the shim is in its system folder; " + run, 0));
    // Under --json the copy is a JSON line too.
    const Outcome json = Tool({"--json", "wine-setup", prefix, "--shim", shim});
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::json copied = nlohmann::json::parse(json.out);
    EXPECT_EQ(copied["command"], "wine-setup");
    EXPECT_EQ(copied["copied"], Copy(prefix));
    EXPECT_EQ(copied["text"], GALVOR_WINE_SHIM_DLL " copied to " + Copy(prefix) + "; " + run);

    // The shim of another build: the copy no longer matches until set up again.
    const std::string other = Shim("other", true, true, "2");
    EXPECT_EQ(Doctor(prefix, other), std::make_pair(line + Copy(prefix) + " is not the shim of " + other +
                                                        ": run galvor-tool wine-setup " + prefix + " again",
                                                    1));
    EXPECT_EQ(Tool({"wine-setup", prefix, "--shim", other}).status, 0);
    EXPECT_EQ(Doctor(prefix, other).second, 0);
}

TEST_F(ToolWineSetup, A64BitPrefixTakesItInSyswow64) {
    const std::string prefix = Prefix("prefix", {"system32", "syswow64"});
    EXPECT_EQ(Tool({"wine-setup", prefix, "--shim", Shim("shim")}).status, 0);
    EXPECT_TRUE(fs::exists(Copy(prefix, "syswow64")));
    EXPECT_FALSE(fs::exists(Copy(prefix)));
}

TEST_F(ToolWineSetup, WhatIsMissingIsSaidAndNothingIsCopied) {
    const std::string prefix = Prefix("prefix");
    const std::string bare = Shim("bare", true, false);
    const std::string unmarked = Shim("unmarked", false);
    const std::string notPrefix = Prefix("empty", {});
    const Case cases[] = {
        {{"wine-setup", prefix, "--shim", bare},
         bare + " holds no Wine shim (" GALVOR_WINE_PE_FOLDER "/" GALVOR_WINE_SHIM_DLL " and " GALVOR_WINE_UNIX_FOLDER
                "/" GALVOR_WINE_UNIX_PART
                "): install a Windows build's package (cmake --install), or name the shim's folder with --shim, see "
                "docs/wine.md"},
        {{"wine-setup", prefix, "--shim", unmarked},
         unmarked + "/" GALVOR_WINE_PE_FOLDER "/" GALVOR_WINE_SHIM_DLL
                    " is not marked as a Wine builtin: take it from a Windows build, which marks it"},
        {{"wine-setup", notPrefix, "--shim", Shim("shim")},
         notPrefix + " is no Wine prefix (it has no drive_c/windows/system32): make it with WINEPREFIX=" + notPrefix +
             " wineboot --init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_OUTCOME(Tool(c.args), 1, "", "galvor-tool: wine-setup: " + c.expected + "\n");
    }
    EXPECT_FALSE(fs::exists(Copy(prefix)));
    EXPECT_OUTCOME(Tool({"--sim", "1", "doctor", "--shim", bare}), 2, "",
                   "galvor-tool: doctor: --shim goes with --wine PREFIX\n");
}
#endif

#ifdef __linux__
// doctor and bind on a Linux machine of the test's: the library's device
// over the fake of sysfs and VFIO, and the tool's own channel to it.
class ToolSetup : public ToolTest {
protected:
    ToolSetup() {
        auto owned = std::make_unique<FakeVfio>();
        fake = owned.get();
        machine.PlaceBeneath(std::move(owned));
        machine.Install();
    }
    // The tool on that machine: doctor, bind.
    Outcome OnMachine(const std::vector<std::string>& args) {
        const std::unique_ptr<tool::Backend> backend = tool::LinuxDriver(machine.Device(), fake->SysfsRoot());
        return ToolOn(*backend, args);
    }
    Outcome BindProgram(const std::vector<std::string>& args) {
        const std::unique_ptr<tool::Backend> backend = tool::LinuxDriver(machine.Device(), fake->SysfsRoot());
        std::FILE* out = std::fopen(folder.File("out").c_str(), "w+b");
        std::FILE* err = std::fopen(folder.File("err").c_str(), "w+b");
        EXPECT_TRUE(out != nullptr && err != nullptr);
        const int status = tool::RunBindOn(*backend, args, out, err);
        return {status, Contents(out), Contents(err)};
    }

    sim::Machine machine;
    FakeVfio* fake = nullptr;
};

// Without a board to check, doctor says what the machine lacks, in its
// own lines and statuses, not as a failed result.
TEST_F(ToolSetup, DoctorWithoutABoardSaysWhatIsMissing) {
    const std::string board = "10b5:9050 with subsystem 2129:9912";
    EXPECT_OUTCOME(OnMachine({"doctor"}), 1, "no board: no PCI function is a " + board + "\n", "");
    machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, 0x1234, 0x5678);
    EXPECT_OUTCOME(OnMachine({"doctor", "1"}), 1,
                   "no board: 0000:01:00.0 has the bridge's ids but other subsystem ids, not a " + board + "\n", "");
    fake->SetVfioPresent(false);
    const Outcome json = OnMachine({"--json", "doctor"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    const nlohmann::json line = nlohmann::json::parse(json.out);
    EXPECT_EQ(line["command"], "doctor");
    EXPECT_EQ(line["ready"], false);
    EXPECT_TRUE(line["text"].get<std::string>().starts_with("VFIO is not available: /dev/vfio/vfio is missing; "))
        << json.out;
}

// A simulated board is ready without vfio-pci, and doctor does not claim it.
TEST_F(ToolTest, DoctorOnASimulatedBoardSaysItIsSimulated) {
    EXPECT_OUTCOME(Tool({"--sim", "1", "doctor"}), 0,
                   "board 1 (0000:01:00.0): ready: simulated, its memory windows map, its interrupt line is its own\n",
                   "");
}

// galvor-bind, which root runs through sudo, takes bind's arguments and
// nothing else: no script, no register, no simulated boards.
TEST_F(ToolSetup, GalvorBindTakesBindsArgumentsAlone) {
    machine.AddBoard();
    const Message refusals[] = {
        {{"run", "/etc/shadow"}, 2, "'run': not a board number: board numbers are 1 to 8"},
        {{"1", "10.b"}, 2, "'10.b': not a board number: board numbers are 1 to 8"},
        {{"--sim", "1"}, 2, "'--sim': not an option (see --help)"},
        {{"bind", "-s", "01:"}, 2, "'bind': not a board number: board numbers are 1 to 8"},
    };
    for (const Message& refusal : refusals) {
        SCOPED_TRACE(refusal.line);
        EXPECT_OUTCOME(BindProgram(refusal.args), refusal.status, "", "galvor-bind: " + refusal.line + "\n");
    }
    EXPECT_EQ(machine.OpenHandles(), 0);
}

// bind names the devices that share a board's group, other than boards,
// and points them away from vfio-pci. It runs as root only.
TEST_F(ToolSetup, BindNamesTheGroupsOtherDevices) {
    machine.AddBoard();
    machine.AddBoard();
    const sim::PciCard& nic = machine.AddCard(0x8086, 0x100e, 0x8086, 0x001e);
    fake->SetDriver(nic, "e1000");
    if (geteuid() != 0) GTEST_SKIP() << "bind runs as root only";

    // The boards are bound to vfio-pci already: bind writes nothing.
    std::filesystem::create_directories(fake->SysfsRoot() + "/bus/pci/drivers/" GALVOR_LINUX_BOARD_DRIVER);
    const std::string advice =
        "IOMMU group 1 also holds 0000:01:02.0 (e1000): leave them unbound or bind them to pci-stub, or move the "
        "board to another slot; never bind them to vfio-pci, which would hand them to whoever opens /dev/vfio/1\n";
    EXPECT_OUTCOME(OnMachine({"bind"}), 0,
                   "board 1 (0000:01:00.0): bound to vfio-pci (already), IOMMU group 1: /dev/vfio/1\n"
                   "board 1 (0000:01:00.0): " + advice +
                   "board 2 (0000:01:01.0): bound to vfio-pci (already), IOMMU group 1: /dev/vfio/1\n"
                   "board 2 (0000:01:01.0): " + advice,
                   "");
    const Outcome json = OnMachine({"--json", "bind", "2"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"({"command":"bind","board":2,
        "location":"01:01.0","function":"0000:01:01.0","driver":"vfio-pci","was":"vfio-pci","group":"1",
        "node":"/dev/vfio/1","others":[{"function":"0000:01:02.0","driver":"e1000"}]})"));
}
#endif

#ifndef _WIN32
// Times and rates differ from run to run, and so does the number of the
// lines a count shows each second on its way; everything else is as shown.
std::string WithoutTimes(const std::string& text) {
    static const std::regex times("\\d+\\.\\d\\d s|\\d+/s|\"(seconds|rate)\":[-+.e0-9]+");
    static const std::regex progress("board \\d+: \\d+ interrupts?, #\n");
    return std::regex_replace(std::regex_replace(text, times, "#"), progress, "");
}

// Leaves one line break at the end. Blank lines that separate an example from the text after it
// are collected as expected output, and this drops them again.
std::string WithoutTrailingBlankLines(std::string text) {
    while (text.ends_with("\n\n")) text.pop_back();
    return text;
}

// An example of a document: the shell command, and what it shows.
struct Example {
    std::string command;
    std::string shown;
};

// The examples of the lines given, written as the README writes them:
// each indented by four spaces, the command after "$ ", what it shows in
// the lines up to the next command or the first line that is not
// indented; a here-document's lines are part of the command.
std::vector<Example> ExamplesIn(const std::vector<std::string>& lines) {
    std::vector<Example> examples;
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (!line->starts_with("    $ ")) continue;
        Example example{line->substr(6), ""};
        if (example.command.find("<<'EOF'") != std::string::npos) {
            while (++line != lines.end() && *line != "    EOF") example.command += "\n" + line->substr(4);
            example.command += "\nEOF";
        }
        for (auto next = line + 1; next != lines.end() && !next->starts_with("    $ "); ++next) {
            if (next->empty()) {
                example.shown += "\n";
            } else if (next->starts_with("    ")) {
                example.shown += next->substr(4) + "\n";
            } else {
                break;
            }
        }
        examples.push_back(example);
    }
    return examples;
}

std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The README's section on the tool.
std::vector<std::string> ReadmeToolSection() {
    const std::vector<std::string> lines = LinesOf(GALVOR_SOURCE_DIR "/README.md");
    const auto start = std::find(lines.begin(), lines.end(), "## The command-line tool");
    EXPECT_NE(start, lines.end());
    const auto end = std::find_if(start + 1, lines.end(), [](const std::string& line) { return line.starts_with("## "); });
    return {start, end};
}

// The manual's lines, its examples (.EX to .EE) unescaped as man shows
// them and indented as the README's.
std::vector<std::string> ManualLines() {
    std::vector<std::string> lines;
    bool example = false;
    for (std::string line : LinesOf(GALVOR_SOURCE_DIR "/tools/galvor-tool.1")) {
        if (line == ".EX" || line == ".EE") {
            example = line == ".EX";
            lines.emplace_back();
            continue;
        }
        for (const auto& [escape, text] : {std::pair{"\\-", "-"}, {"\\(aq", "'"}, {"\\&", ""}, {"\\e", "\\"}}) {
            for (std::size_t at; (at = line.find(escape)) != std::string::npos;) line.replace(at, std::strlen(escape), text);
        }
        lines.push_back(example ? "    " + line : line);
    }
    return lines;
}

// The examples of the tool's manual and the README's pointer to it, each
// run in a shell as shown, in a folder of its own, and compared with the
// output they give. (Those of other machines, "lab$ ...", are not run.)
TEST_F(ToolManual, ExamplesShowTheToolsRealOutput) {
    const std::string path = fs::path(GALVOR_TOOL_PATH).parent_path().string();
    const bool lspci = std::system("command -v lspci >/dev/null 2>&1") == 0;
    for (const auto& [document, lines, least] :
         {std::tuple{"README.md", ReadmeToolSection(), 1}, std::tuple{"tools/galvor-tool.1", ManualLines(), 10}}) {
        SCOPED_TRACE(document);
        int run = 0;
        for (const Example& example : ExamplesIn(lines)) {
            SCOPED_TRACE(example.command);
            if (!lspci && example.command.find("lspci") != std::string::npos) continue;
            ++run;
            std::ofstream(folder.File("example.sh")) << "cd '" << folder.Path().string() << "' && PATH='" << path
                                                       << "':$PATH && " << example.command << "\n";
            std::FILE* shell = popen(("sh " + folder.File("example.sh") + " 2>&1").c_str(), "r");
            ASSERT_NE(shell, nullptr);
            const std::string shown = ReadStream(shell);
            pclose(shell);
            EXPECT_EQ(WithoutTimes(WithoutTrailingBlankLines(shown)),
                      WithoutTimes(WithoutTrailingBlankLines(example.shown)));
        }
        EXPECT_GE(run, least);
    }
}
#endif

}  // namespace
}  // namespace galvor::testing
