// galvor-tool on simulated boards, run in process through its command line:
// output, exit status, and what the commands leave behind.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "machine.h"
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
    TestFolder() {
        const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string("galvor_tool_") + test.test_suite_name() + "." + test.name() + "_";
        std::random_device random;
        do {
            path_ = fs::path(::testing::TempDir()) / (name + std::to_string(random()));
        } while (!fs::create_directory(path_));
    }
    ~TestFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string ReadStream(std::FILE* stream) {
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, got);
    return text;
}

std::string Contents(std::FILE* file) {
    std::rewind(file);
    std::string text = ReadStream(file);
    std::fclose(file);
    return text;
}

// The tool's streams are files in the test's folder.
Outcome Tool(const std::vector<std::string>& args, const std::string& input = "") {
    const TestFolder folder;
    std::FILE* in = std::fopen(folder.File("in").c_str(), "w+b");
    std::FILE* out = std::fopen(folder.File("out").c_str(), "w+b");
    std::FILE* err = std::fopen(folder.File("err").c_str(), "w+b");
    EXPECT_TRUE(in != nullptr && out != nullptr && err != nullptr) << folder.File("");
    if (in == nullptr || out == nullptr || err == nullptr) return {-1, "", ""};
    std::fputs(input.c_str(), in);
    std::rewind(in);
    const int status = tool::RunTool(args, in, out, err);
    std::fclose(in);
    return {status, Contents(out), Contents(err)};
}

#define EXPECT_OUTCOME(outcome, expectedStatus, expectedOut, expectedErr) \
    do {                                                                  \
        const Outcome& seen = (outcome);                                  \
        EXPECT_EQ(seen.status, expectedStatus);                           \
        EXPECT_EQ(seen.out, expectedOut);                                 \
        EXPECT_EQ(seen.err, expectedErr);                                 \
    } while (false)

TEST(ToolUsage, BadArgumentsAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--sim", "2", "wb", "1", "0x10", "0x1A5"}, "wb: value 0x1A5 does not fit in 8 bits"},
        {{"--sim", "2", "write", "1", "0x10", "65536", "--width", "16"}, "write: value 0x10000 does not fit in 16 bits"},
        {{"--sim", "2", "wd", "1", "0", "0x100000000"}, "wd: value 0x100000000 does not fit in 32 bits"},
        {{"--sim", "abc", "list"}, "--sim 'abc' is not a number (decimal, or hex after 0x)"},
        {{"--sim", "31", "list"}, "--sim 31 is above 30"},
        {{"--sim", "2", "--rate", "abc", "list"}, "--rate 'abc' is not a number (decimal, or hex after 0x)"},
        {{"--sim", "2", "irq", "1", "--count", "abc"}, "irq: count 'abc' is not a number (decimal, or hex after 0x)"},
        {{"--sim", "2", "irq", "1", "--count", "0"}, "irq: count 0: give at least 1"},
        {{"--sim", "2", "irq", "1", "--seconds", "0x5"}, "irq: seconds '0x5' is not a positive decimal number"},
        {{"--sim", "2", "read", "0", "0"}, "read: board 0 is not a board number (1 to 8)"},
        {{"--sim", "2", "rb", "9", "0"}, "rb: board 9 is not a board number (1 to 8)"},
        {{"--sim", "2", "dump", "18446744073709551617"}, "dump: board 18446744073709551617 is not a board number (1 to 8)"},
        {{"--sim", "2", "read", "1", "0x1g"}, "read: offset '0x1g' is not a number (decimal, or hex after 0x)"},
        {{"--sim", "2", "read", "1", "0x100000000"}, "read: offset 0x100000000 is above 4294967295"},
        {{"--sim", "2", "read", "1", "0", "--width", "12"}, "--width: 12 not in {8,16,32} (see --help)"},
        {{"--sim", "2", "irq", "1", "--mode", "rising"}, "--mode: rising not in {high,low} (see --help)"},
        {{"--sim", "2"}, "A subcommand is required (see --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_OUTCOME(Tool(c.args), 2, "", "galvor-tool: " + c.message + "\n");
    }
}

TEST(ToolUsage, NumbersAreDecimalOrHexNeverOctal) {
    const Outcome twenty = Tool({"--sim", "1", "rb", "1", "020"});
    EXPECT_OUTCOME(twenty, 0, "board 1 offset 0x14 = 0x00\n", "");
    const Outcome eight = Tool({"--sim", "1", "rw", "1", "08"});
    EXPECT_OUTCOME(eight, 0, "board 1 offset 0x8 = 0x0000\n", "");
}

TEST(ToolUsage, HelpAndVersionNeedNoBoards) {
    const Outcome help = Tool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"list", "read", "write", "rb", "wd", "dump", "irq", "demo", "run"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
    EXPECT_OUTCOME(Tool({"--version"}), 0, "galvor-tool " GALVOR_TOOL_VERSION ", library 0x102\n", "");
}

// A typo on a later line: nothing runs, not even the lines before it.
TEST(ToolRun, EveryLineIsCheckedBeforeTheFirstRuns) {
    const std::string script = "open 1\nwb 1 0x10 0x55\n\n# a comment\nrb 1 0x10\nwb 1 0x10 0x1FF\n";
    EXPECT_OUTCOME(Tool({"--sim", "1", "run"}, script), 2, "",
                   "galvor-tool: run: line 6: wb: value 0x1FF does not fit in 8 bits\n");
    EXPECT_OUTCOME(Tool({"--sim", "1", "run"}, "wb 1 0x10 7\nreed 1 0x10\n"), 2, "",
                   "galvor-tool: run: line 2: unknown command 'reed'\n");
    EXPECT_OUTCOME(Tool({"--sim", "1", "run"}, "wb 1 0x10 7\nrun\n"), 2, "",
                   "galvor-tool: run: line 2: unknown command 'run'\n");
}

TEST(ToolRun, LinesShareTheLibraryState) {
    const std::string script =
        "open 1\n"
        "ww 1 0x20 0xBEEF\n"
        "enable 1 --mode high\n"
        "rw 1 0x20\n"
        "rd 1 0x4C --json\n"
        "close 1\n"
        "rb 1 0x21\n";
    const Outcome run = Tool({"--sim", "1", "--rate", "0", "run"}, script);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Closing a counting board ends its count first; the last read opens
    // and closes the board by itself.
    const std::regex expected(
        "board 1: open\n"
        "board 1 offset 0x20 <- 0xBEEF\n"
        "board 1: counting interrupts\n"
        "board 1 offset 0x20 = 0xBEEF\n"
        "\\{\"command\":\"read\",\"board\":1,\"offset\":76,\"width\":32,\"value\":67\\}\n"
        "board 1: 0 interrupts in \\d+\\.\\d\\d s, 0/s; raised 0, lost 0\n"
        "board 1: closed\n"
        "board 1 offset 0x21 = 0xBE\n");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

TEST(ToolRun, StopsAtTheFirstFailingLine) {
    const Outcome run = Tool({"--sim", "1", "run"}, "rb 1 0xFF\nrw 1 0xFF\nrb 1 0\n");
    EXPECT_OUTCOME(run, 2, "board 1 offset 0xFF = 0x00\n", "rw board 1 offset 0xFF: offset beyond the 256-byte board window\n");
}

// Offsets beyond the window are refused before the board is opened.
TEST(ToolFailures, OffsetsBeyondTheWindowAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--sim", "2", "read", "1", "0x100"}, "read board 1 offset 0x100: offset beyond the 256-byte board window"},
        {{"--sim", "2", "ww", "2", "0xFF", "1"}, "ww board 2 offset 0xFF: offset beyond the 256-byte board window"},
        {{"--sim", "2", "rd", "1", "0x7E"}, "rd board 1 offset 0x7E: offset beyond the 128-byte bridge window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_OUTCOME(Tool(c.args), 2, "", c.message + "\n");
    }
}

TEST(ToolFailures, LibraryResultsByNameAndNumber) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--sim", "2", "rb", "3", "0"}, "rb board 3 offset 0x0: GALVOR_BoardOutOfRange (19): 2 boards detected"},
        {{"--sim", "0", "dump", "1"}, "dump board 1: GALVOR_BoardOutOfRange (19): 0 boards detected"},
        {{"list"}, "galvor-tool: there is no kernel driver on this system; use --sim N to run on N simulated boards"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_OUTCOME(Tool(c.args), 1, "", c.message + "\n");
    }
}

TEST(ToolList, BoardsWithTheirLocationAndSpaces) {
    EXPECT_OUTCOME(Tool({"--sim", "2", "list", "-v"}), 0,
                   "driver version 1200, 2 boards detected\n"
                   "board 1: 10b5:9050 subsystem 2129:9912 at 01:00.0\n"
                   "  space 0: memory base 0xE0000000 length 128\n"
                   "  space 1: port   base 0x00001000 length 128\n"
                   "  space 2: memory base 0xE0000100 length 256\n"
                   "  interrupt: item 3, line 11\n"
                   "board 2: 10b5:9050 subsystem 2129:9912 at 01:01.0\n"
                   "  space 0: memory base 0xE0000200 length 128\n"
                   "  space 1: port   base 0x00001100 length 128\n"
                   "  space 2: memory base 0xE0000300 length 256\n"
                   "  interrupt: item 3, line 11\n",
                   "");
    const Outcome json = Tool({"--sim", "1", "list", "--json"});
    ASSERT_EQ(json.status, 0);
    const nlohmann::json list = nlohmann::json::parse(json.out);
    EXPECT_EQ(list["boardsDetected"], 1);
    ASSERT_EQ(list["boards"].size(), 1u);
    EXPECT_EQ(list["boards"][0]["vendor"], 0x10B5);
    EXPECT_EQ(list["boards"][0]["subsystem"], 0x9912);
    EXPECT_EQ(list["boards"][0]["location"], "01:00.0");
}

// The tool's own requests, straight to a machine's device table.
class MachineChannel : public tool::DriverChannel {
public:
    explicit MachineChannel(sim::Machine& machine) : device_(machine.Device()), handle_(device_.open(device_.context)) {}
    ~MachineChannel() override { device_.close(device_.context, handle_); }
    bool Request(uint32_t code, void* record, uint32_t size) override {
        return device_.control(device_.context, handle_, code, record, size) != 0;
    }

private:
    GalvorDevice device_;
    int32_t handle_;
};

TEST(ToolProbe, BoardsAreTheMatchingBridgesInScanOrder) {
    sim::Machine machine;
    machine.AddBoard();
    machine.AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, 0x1234, 0x5678);  // a bridge on another maker's card
    machine.AddBoard({.bridgePortsOnly = true, .location = GalvorPciSlot{3, 4, 1}});
    MachineChannel channel(machine);
    tool::PciProbe probe(channel);

    const std::vector<tool::PciBoard> boards = probe.Boards();
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].number, 1u);
    EXPECT_EQ(boards[0].slot.slot, 0u);
    EXPECT_EQ(boards[1].number, 2u);
    EXPECT_EQ(boards[1].slot.bus, 3u);
    EXPECT_EQ(boards[1].slot.slot, 4u);
    EXPECT_EQ(boards[1].slot.function, 1u);
    EXPECT_FALSE(probe.Board(3).has_value());

    // Each range is found by its base address register and kind.
    const std::vector<tool::AddressSpace> spaces = probe.Spaces(boards[1].slot);
    ASSERT_EQ(spaces.size(), 3u);
    for (uint32_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(spaces[index].index, index);
        EXPECT_EQ(spaces[index].memory, index == tool::kBoardSpace);
        EXPECT_EQ(spaces[index].length, index == tool::kBoardSpace ? 256u : 128u);
    }
    ASSERT_TRUE(probe.Interrupt(boards[1].slot).has_value());
    EXPECT_EQ(probe.Interrupt(boards[1].slot)->line, sim::kBoardInterruptLine);
}

TEST(ToolAccess, WriteThenReadEachWidth) {
    // Each command opens and closes the board; the board keeps its registers.
    const std::string script = "write 1 0x10 0xA5\nread 1 0x10\nww 1 0x10 0x1234\nrw 1 0x10 --json\n"
                               "wd 1 0x50 0x12345678\nrd 1 0x50\n";
    const Outcome run = Tool({"--sim", "1", "run"}, script);
    EXPECT_OUTCOME(run, 0,
                   "board 1 offset 0x10 <- 0xA5\n"
                   "board 1 offset 0x10 = 0xA5\n"
                   "board 1 offset 0x10 <- 0x1234\n"
                   "{\"command\":\"read\",\"board\":1,\"offset\":16,\"width\":16,\"value\":4660}\n"
                   "board 1 offset 0x50 <- 0x12345678\n"
                   "board 1 offset 0x50 = 0x12345678\n",
                   "");
}

TEST(ToolDump, LspciDecodesTheBoard) {
    const Outcome dump = Tool({"--sim", "2", "dump", "2"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::regex layout("01:01\\.0 [^\n]*\n((?:[0-9a-f]0:(?: [0-9a-f]{2}){16}\n){16})\n");
    ASSERT_TRUE(std::regex_match(dump.out, layout)) << dump.out;
    EXPECT_NE(dump.out.find("\n00: b5 10 50 90 "), std::string::npos);
    EXPECT_NE(dump.out.find(" 29 21 12 99\n"), std::string::npos);
#ifdef _WIN32
    GTEST_SKIP() << "lspci runs on Linux only";
#else
    if (std::system("command -v lspci >/dev/null 2>&1") != 0) GTEST_SKIP() << "lspci is missing (package pciutils)";
    const TestFolder folder;
    const std::string file = folder.File("dump.txt");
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

TEST(ToolIrq, CountEndsCleanlyAndLeavesNoThread) {
    // A sanitizer's runtime starts a thread of its own with the process's
    // first one: have it before the count.
    std::thread([] {}).join();
    const int threadsBefore = ProcessThreads();
    const Outcome irq = Tool({"--sim", "1", "--json", "irq", "1", "--count", "50"});
    ASSERT_EQ(irq.status, 0) << irq.err;
    EXPECT_EQ(irq.err, "");
    const nlohmann::json summary = nlohmann::json::parse(irq.out);
    EXPECT_EQ(summary["command"], "irq");
    EXPECT_GE(summary["interrupts"].get<int>(), 50);
    EXPECT_GE(summary["raised"].get<int>(), summary["interrupts"].get<int>());
    EXPECT_EQ(summary["lost"].get<int>(), summary["raised"].get<int>() - summary["interrupts"].get<int>());
    EXPECT_TRUE(Eventually([&] { return ProcessThreads() == threadsBefore; }))
        << ProcessThreads() << " threads, " << threadsBefore << " before";
}

TEST(ToolIrq, PlainSummaryNamesTheCounts) {
    const Outcome irq = Tool({"--sim", "2", "irq", "2", "--mode", "low", "--seconds", "0.2"});
    ASSERT_EQ(irq.status, 0) << irq.err;
    EXPECT_TRUE(std::regex_match(irq.out, std::regex("board 2: \\d+ interrupts in 0\\.\\d\\d s, \\d+/s; "
                                                     "raised \\d+, lost \\d+\n")))
        << irq.out;
}

TEST(ToolDemo, EveryCallSucceedsOnSimulatedBoards) {
    const Outcome demo = Tool({"--sim", "2", "demo"});
    ASSERT_EQ(demo.status, 0) << demo.err;
    EXPECT_NE(demo.out.find("GALVOR_ReadByte(2, 0x10)                   0 GALVOR_NoError: 0xA2\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(demo.out, std::regex("\ndemo: 26 calls, 0 failed; board 1: \\d+ interrupts, "
                                                       "raised \\d+; board 2: \\d+ interrupts, raised \\d+\n$")))
        << demo.out;
    EXPECT_OUTCOME(Tool({"--sim", "0", "demo", "--json"}), 0,
                   "{\"command\":\"demo\",\"boards\":[],\"calls\":6,\"failed\":0}\n", "");
}

}  // namespace
}  // namespace galvor::testing
