// The debug log through the exports and the simulator: one level-1 line for
// each failure, naming the request and the reason, with the export's result
// as ever; at level 2 every export and request once, in order; whole lines
// from every thread; the program's sink and the library's own output alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/library.h"
#include "driver/driver_link.h"
#include "galvor.h"
#include "galvor_debug.h"
#include "galvor_driver.h"
#include "platform/platform.h"
#include "sim_fixture.h"
#include "test_support.h"
#ifdef __linux__
#include "fake_vfio.h"
#endif

namespace galvor::testing {
namespace {

using namespace std::chrono_literals;

// What a program's sink received: each call's level and line.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> lines;

    std::vector<std::string> AtLevel(int32_t level) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& [lineLevel, line] : lines) {
            if (lineLevel == level) found.push_back(line);
        }
        return found;
    }
    std::vector<std::string> All() {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& entry : lines) found.push_back(entry.second);
        return found;
    }
};

void Collect(void* context, int32_t level, const char* line) {
    auto* received = static_cast<Received*>(context);
    std::lock_guard lock(received->mutex);
    received->lines.emplace_back(level, line);
}

// A whole line: the prefix, one text, one newline at the end.
const std::regex kWholeLine(R"(\[ *[0-9]+\.[0-9]{6}\] thread [0-9]+ board ([0-9]+|-) (failure|call|access): [^\n]+\n)");

// The line without its time, thread and durations, which differ from run
// to run.
std::string Text(const std::string& line) {
    const std::string timeless = std::regex_replace(line, std::regex(R"(^\[ *[0-9.]+\] thread [0-9]+ )"), "");
    return std::regex_replace(timeless, std::regex(R"( in [0-9]+ us)"), "");
}

// A fresh file for the library's own output, in the test's temporary folder.
std::string FreshFile() {
    const std::string path = ::testing::TempDir() + "galvor_debug_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(path.c_str());
    return path;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) joined += line;
    return joined;
}

void GALVOR_CALL Acknowledge();
sim::PciCard* acknowledged = nullptr;
std::atomic<int> callbacks{0};
void GALVOR_CALL Acknowledge() {
    acknowledged->SetLocalInterrupt(false);
    ++callbacks;
}

class DebugLog : public SimulatedMachine {
public:
    using SimulatedMachine::machine;
    void TearDown() override {
        GalvorSetDebug(GALVOR_DEBUG_OFF, nullptr, nullptr);
        GALVOR_CloseAll();
    }
    void Open(const sim::BoardOptions& options = {}) {
        card = &machine.AddBoard(options);
        acknowledged = card;
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), 1u);
        ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    }
    void EnableWithCallback() {
        ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, Acknowledge), GALVOR_NoError);
        ASSERT_EQ(GALVOR_EnableInt(1), GALVOR_NoError);
    }
    sim::PciCard* card = nullptr;
    Received received;
};

// One failure: what the case arranges, the export it judges with its
// result, and what the level-1 line says (the request and the reason).
class FailureLine;
struct Failure {
    const char* name;
    std::function<void(FailureLine&)> arrange;
    std::function<int32_t(FailureLine&)> act;
    int32_t result;
    std::vector<const char*> said;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class FailureLine : public DebugLog, public ::testing::WithParamInterface<Failure> {
public:
#ifdef __linux__
    FakeVfio* fake = nullptr;
#endif
};

const Failure kFailures[] = {
    {"DriverMissing", [](FailureLine& test) { test.machine.SetDriverPresent(false); },
     [](FailureLine&) { return GALVOR_DriverInit(); }, GALVOR_DriverOpenError,
     {"GALVOR_DriverInit() = 1 GALVOR_DriverOpenError", "the driver's device cannot be opened"}},
    {"OpenRefused", [](FailureLine& test) { test.machine.RefuseRegistrations(true); },
     [](FailureLine& test) {
         test.machine.AddBoard();
         GALVOR_DriverInit();
         GALVOR_DetectBoards();
         return GALVOR_OpenBoard(1, 1);
     },
     GALVOR_OpenFailed, {"GALVOR_OpenBoard(1, 1) = 17 GALVOR_OpenFailed", "CardRegister", "no card handle"}},
    {"RequestNotServed",
     [](FailureLine& test) {
         test.Open();
         test.machine.SetServing(GALVOR_REQUEST_INTERRUPT_ENABLE, sim::Serving::NotServed);
         ASSERT_EQ(GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, Acknowledge), GALVOR_NoError);
     },
     [](FailureLine&) { return static_cast<int32_t>(GALVOR_EnableInt(1)); }, GALVOR_IntError,
     {"GALVOR_EnableInt(1) = 4 GALVOR_IntError", "the InterruptEnable request did not enable the interrupt"}},
    {"FalseSuccess",
     [](FailureLine& test) {
         test.Open({.boardWindow = sim::WindowKind::Io});
         test.machine.SetServing(GALVOR_REQUEST_TRANSFER, sim::Serving::FalseSuccess);
     },
     [](FailureLine&) {
         uint8_t value = 0;
         return GALVOR_ReadByte(1, 0x10, &value);
     },
     GALVOR_AccessFailed, {"GALVOR_ReadByte(1, 0x10) = 24 GALVOR_AccessFailed", "the Transfer request failed"}},
    {"WaitFailed",
     [](FailureLine& test) {
         test.Open();
         test.machine.SetServing(GALVOR_REQUEST_INTERRUPT_WAIT, sim::Serving::FalseSuccess);
     },
     [](FailureLine& test) {
         test.EnableWithCallback();
         EXPECT_TRUE(Eventually([&] { return !test.received.AtLevel(GALVOR_DEBUG_FAILURES).empty(); }));
         return static_cast<int32_t>(GALVOR_DisableInt(1));
     },
     GALVOR_NoError, {"board 1 failure: the InterruptWait request failed", "the interrupt's wait thread ends"}},
    {"StopCannotComplete",
     [](FailureLine& test) {
         test.Open();
         test.EnableWithCallback();
         ASSERT_TRUE(Eventually([&] { return test.machine.PendingWaits() == 1; }));
         test.machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed);
         board::SetStopLimit(100ms);
     },
     [](FailureLine& test) {
         const int32_t result = GALVOR_DisableInt(1);
         // The driver serves the disable again: the stop completes.
         test.machine.SetServing(GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::Normal);
         GalvorSetDebug(GALVOR_DEBUG_OFF, nullptr, nullptr);
         EXPECT_TRUE(Eventually([&] { return GALVOR_DisableInt(1) == GALVOR_NoError; }));
         return result;
     },
     GALVOR_IntStopTimeout,
     {"GALVOR_DisableInt(1) = 23 GALVOR_IntStopTimeout", "did not end within the stop limit of 100 ms",
      "InterruptWait"}},
#ifdef __linux__
    {"UnmaskFailsOnTheLinuxDevice",
     [](FailureLine& test) {
         auto fake = std::make_unique<FakeVfio>();
         test.fake = fake.get();
         test.machine.PlaceBeneath(std::move(fake));
         test.Open();
         test.EnableWithCallback();
         test.fake->SetUnmaskRefused(true);
         ASSERT_TRUE(Eventually([&] { return test.machine.PendingWaits() == 1; }));
     },
     [](FailureLine& test) {
         test.card->RaiseInterrupt();
         // The failed wait ended the wait thread: no wait is pending any more.
         EXPECT_TRUE(Eventually([&] { return test.machine.PendingWaits() == 0; }));
         EXPECT_TRUE(Eventually([&] { return !test.received.AtLevel(GALVOR_DEBUG_FAILURES).empty(); }));
         return static_cast<int32_t>(GALVOR_DisableInt(1));
     },
     GALVOR_NoError,
     {"the InterruptWait request failed", "VFIO refused unmasking the interrupt", "the interrupt's wait thread ends"}},
#endif
};

TEST_P(FailureLine, GivesOneLevelOneLineThatSaysWhyAndKeepsTheResult) {
    const Failure& failure = GetParam();
    failure.arrange(*this);
    if (HasFatalFailure()) return;
    GalvorSetDebug(GALVOR_DEBUG_FAILURES, Collect, &received);
    EXPECT_EQ(failure.act(*this), failure.result);
    const std::vector<std::string> lines = received.AtLevel(GALVOR_DEBUG_FAILURES);
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    EXPECT_EQ(received.All().size(), 1u) << "level 1 writes nothing of the higher levels";
    EXPECT_TRUE(std::regex_match(lines[0], kWholeLine)) << lines[0];
    for (const char* text : failure.said) EXPECT_NE(lines[0].find(text), std::string::npos) << text << " in " << lines[0];
    // An export's failure is its thread's last failure too.
    if (failure.result != GALVOR_NoError) {
        EXPECT_NE(lines[0].find(GalvorLastFailure()), std::string::npos) << GalvorLastFailure();
    }
}

INSTANTIATE_TEST_SUITE_P(, FailureLine, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& param) { return param.param.name; });

// The reason stays while the level is off, and a later success leaves it.
TEST_F(DebugLog, TheLastFailureIsKeptWithTheLogOffUntilTheNextFailure) {
    EXPECT_STREQ(GalvorLastFailure(), "");
    machine.RefuseRegistrations(true);
    machine.AddBoard();
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_OpenFailed);
    const std::string reason = GalvorLastFailure();
    EXPECT_NE(reason.find("GALVOR_OpenBoard(1, 0) = 17 GALVOR_OpenFailed: the CardRegister request"),
              std::string::npos)
        << reason;
    machine.RefuseRegistrations(false);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    EXPECT_EQ(GalvorLastFailure(), reason);
    EXPECT_EQ(GALVOR_OpenBoard(9, 0), GALVOR_BoardOutOfRange);
    EXPECT_STREQ(GalvorLastFailure(), "GALVOR_OpenBoard(9, 0) = 19 GALVOR_BoardOutOfRange");
}

// Level 2 over a whole cycle: each export once, in the order called, with
// its result; every request the driver received but transfers and waits,
// in the order it received them; no register access and no interrupt.
TEST_F(DebugLog, LevelTwoShowsEachExportAndRequestOnceInOrder) {
    card = &machine.AddBoard();
    acknowledged = card;
    machine.ClearLog();
    GalvorSetDebug(GALVOR_DEBUG_CALLS, Collect, &received);
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_WriteByte(1, 0x10, 0x5a), GALVOR_NoError);
    uint8_t value = 0;
    ASSERT_EQ(GALVOR_ReadByte(1, 0x10, &value), GALVOR_NoError);
    EnableWithCallback();
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));
    card->RaiseInterrupt();
    ASSERT_TRUE(Eventually([] { return callbacks == 1; }));
    ASSERT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    GalvorSetDebug(GALVOR_DEBUG_OFF, nullptr, nullptr);

    const std::vector<std::string> lines = received.All();
    EXPECT_TRUE(received.AtLevel(GALVOR_DEBUG_ACCESSES).empty()) << Joined(received.AtLevel(GALVOR_DEBUG_ACCESSES));
    std::vector<std::string> exports;
    std::vector<std::string> requests;
    const std::regex exportLine(R"(: (GALVOR_[A-Za-z]+\([^)]*\) = .*)\n)");
    const std::regex requestLine(R"(: ([A-Za-z]+) request (served|failed) in [0-9]+ us)");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, kWholeLine)) << line;
        std::smatch match;
        if (std::regex_search(line, match, exportLine)) exports.push_back(match[1]);
        if (std::regex_search(line, match, requestLine)) requests.push_back(match[1]);
    }
    const std::vector<std::string> expectedExports = {
        "GALVOR_DriverInit() = 0 GALVOR_NoError",
        "GALVOR_DetectBoards() = 1",
        "GALVOR_OpenBoard(1, 1) = 0 GALVOR_NoError",
        "GALVOR_InstallCallBackFunc(1, 1, " + [] {
            char pointer[32];
            std::snprintf(pointer, sizeof pointer, "%p", reinterpret_cast<void*>(Acknowledge));
            return std::string(pointer);
        }() + ") = 0 GALVOR_NoError",
        "GALVOR_EnableInt(1) = 0 GALVOR_NoError",
        "GALVOR_DisableInt(1) = 0 GALVOR_NoError",
        "GALVOR_CloseBoard(1) = 0 GALVOR_NoError",
    };
    EXPECT_EQ(exports, expectedExports);
    std::vector<std::string> received_;
    for (const sim::LoggedRequest& request : machine.Requests()) {
        if (request.code == GALVOR_REQUEST_TRANSFER || request.code == GALVOR_REQUEST_INTERRUPT_WAIT) continue;
        received_.push_back(driver::RequestName(static_cast<driver::DriverRequest>(request.code)));
    }
    EXPECT_EQ(requests, received_);
}

// Level 3 adds each register access, on the memory window too, and each
// interrupt's steps, in order; back at level 0 the accesses write nothing.
TEST_F(DebugLog, LevelThreeShowsEachAccessAndEachInterruptsSteps) {
    Open();
    EnableWithCallback();
    ASSERT_TRUE(Eventually([&] { return machine.PendingWaits() == 1; }));
    GalvorSetDebug(GALVOR_DEBUG_ACCESSES, Collect, &received);
    ASSERT_EQ(GALVOR_WriteByte(1, 0x10, 0x5a), GALVOR_NoError);
    uint8_t value = 0;
    ASSERT_EQ(GALVOR_ReadByte(1, 0x10, &value), GALVOR_NoError);
    EXPECT_EQ(value, 0x5a);
    card->RaiseInterrupt();
    ASSERT_TRUE(Eventually([] { return callbacks == 1; }));
    ASSERT_TRUE(Eventually([&] { return Joined(received.All()).find("re-armed") != std::string::npos; }));
    GalvorSetDebug(GALVOR_DEBUG_OFF, Collect, &received);
    const std::size_t lines = received.All().size();
    ASSERT_EQ(GALVOR_ReadByte(1, 0x10, &value), GALVOR_NoError);
    EXPECT_EQ(received.All().size(), lines);

    const std::string log = Joined(received.AtLevel(GALVOR_DEBUG_ACCESSES));
    std::size_t at = 0;
    for (const char* step : {"board 1 access: GALVOR_WriteByte(1, 0x10, 0x5a) = 0 GALVOR_NoError",
                             "board 1 access: GALVOR_ReadByte(1, 0x10) = 0 GALVOR_NoError, read 0x5a",
                             "board 1 access: interrupt wait returned: count 1",
                             "board 1 access: callback entered", "board 1 access: callback returned",
                             "board 1 access: interrupt re-armed with 0x43"}) {
        const std::size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " after " << at << " in\n" << log;
        at = found;
    }
}

// Lines of many threads at once reach the library's own output whole, one
// after another, never mixed.
TEST_F(DebugLog, LinesOfTwoThreadsNeverInterleave) {
    const std::string path = FreshFile();
    ASSERT_TRUE(platform::OpenDebugFile(path.c_str()));
    GalvorSetDebug(GALVOR_DEBUG_FAILURES, nullptr, nullptr);
    constexpr int kCalls = 2000;
    auto fail = [] {
        uint8_t value = 0;
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(GALVOR_ReadByte(0, 0x10, &value), GALVOR_DriverNotInit);
    };
    std::thread first(fail);
    std::thread second(fail);
    first.join();
    second.join();
    GalvorSetDebug(GALVOR_DEBUG_OFF, nullptr, nullptr);
    std::ifstream written(path);
    std::string line;
    int count = 0;
    while (std::getline(written, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line + "\n", kWholeLine)) << "line " << count << ": " << line;
        ASSERT_NE(line.find("GALVOR_ReadByte(0, 0x10) = 2 GALVOR_DriverNotInit"), std::string::npos) << line;
    }
    EXPECT_EQ(count, 2 * kCalls);
    std::remove(path.c_str());
}

// A program's sink receives the lines the library's own output gets, level
// and text alike.
TEST_F(DebugLog, AProgramsSinkReceivesWhatTheOwnOutputWrites) {
    machine.AddBoard();
    auto scenario = [] {
        EXPECT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        EXPECT_EQ(GALVOR_DetectBoards(), 1u);
        EXPECT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
        EXPECT_EQ(GALVOR_OpenBoard(2, 1), GALVOR_BoardOutOfRange);
        EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    };
    const std::string path = FreshFile();
    ASSERT_TRUE(platform::OpenDebugFile(path.c_str()));
    GalvorSetDebug(GALVOR_DEBUG_CALLS, nullptr, nullptr);
    scenario();
    GalvorSetDebug(GALVOR_DEBUG_CALLS, Collect, &received);
    scenario();
    GalvorSetDebug(GALVOR_DEBUG_OFF, nullptr, nullptr);

    std::ifstream written(path);
    std::vector<std::string> own;
    for (std::string line; std::getline(written, line);) own.push_back(Text(line + "\n"));
    std::vector<std::string> sunk;
    for (const std::string& line : received.All()) sunk.push_back(Text(line));
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(sunk, own);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace galvor::testing
