// Every driver request of each main scenario failing in turn, in every way a
// request can fail: each call still gives a documented result, nothing
// crashes, and once the application has closed its boards the driver holds
// nothing of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "galvor.h"
#include "galvor_bridge.h"
#include "library_reset.h"
#include "machine.h"
#include "platform/platform.h"
#include "test_support.h"

namespace galvor::testing {
namespace {

using namespace std::chrono_literals;

// Both set: the bridge passes the interrupt on.
constexpr uint32_t kMemoryBoard = 1;
constexpr uint32_t kPortBoard = 2;
constexpr std::chrono::milliseconds kNormalDeadline = 20s;
// A failed request may rightly keep an interrupt from coming; then this long
// is waited for it.
constexpr std::chrono::milliseconds kFailedDeadline = 300ms;
constexpr std::chrono::milliseconds kNoCallbackHold = 150ms;
// The library's stop limit in the cases: a stop the driver does not complete
// is given up on after this, instead of the ten seconds shipped; stops that
// end take a small part of it, on a loaded machine too.
constexpr std::chrono::milliseconds kStopLimit = 500ms;

// Board 1's callback: it acknowledges the input and notes what it saw.
struct CallbackLog {
    std::atomic<int> count{0};
    std::atomic<int> unmasked{0};  // calls that found the bridge passing the interrupt on
    std::atomic<int> onApplicationThread{0};
    std::thread::id applicationThread;
    sim::PciCard* card = nullptr;
};
CallbackLog callbacks;

void GALVOR_CALL Callback() {
    if ((callbacks.card->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL) & GALVOR_BRIDGE_LOCAL1_PASSED) == GALVOR_BRIDGE_LOCAL1_PASSED) ++callbacks.unmasked;
    if (std::this_thread::get_id() == callbacks.applicationThread) ++callbacks.onApplicationThread;
    callbacks.card->SetLocalInterrupt(false);
    ++callbacks.count;
}

const char* ServingName(sim::Serving serving) {
    switch (serving) {
        case sim::Serving::NotServed: return "not served";
        case sim::Serving::FalseSuccess: return "false success";
        case sim::Serving::Nonsense: return "nonsense";
        default: return "normal";
    }
}

// One run of a scenario on a fresh machine: a memory-window board (1) and a
// board whose every register access is a port transfer (2).
class Case {
public:
    Case() {
        machine.Install();
        memoryCard = &machine.AddBoard();
        portCard = &machine.AddBoard({.boardWindow = sim::WindowKind::Io, .bridgePortsOnly = true});
        callbacks.card = memoryCard;
    }

    // From here on the nth request fails as `serving` says.
    void FailRequest(uint32_t nth, sim::Serving serving) {
        failingRequest_ = machine.RequestCount() + nth;
        serving_ = serving;
        machine.FailRequest(nth, serving);
    }
    bool Failing() const { return failingRequest_.has_value(); }
    uint64_t Mark() const { return machine.RequestCount(); }
    // The failing request came after the mark.
    bool FailedSince(uint64_t mark) const {
        return failingRequest_ && *failingRequest_ > mark && *failingRequest_ <= machine.RequestCount();
    }
    bool FailedSinceWith(uint64_t mark, uint32_t code, sim::Serving serving) const {
        return FailedSince(mark) && serving_ == serving && FailedCode() == code;
    }
    std::optional<uint32_t> FailedCode() const {
        if (!failingRequest_ || *failingRequest_ > machine.RequestCount()) return std::nullopt;
        return machine.Requests().at(*failingRequest_ - 1).code;
    }

    void Expect(bool holds, const std::string& what) {
        if (!holds) failures.push_back(what);
    }
    void ExpectAmong(int32_t result, std::initializer_list<int32_t> documented, const std::string& call) {
        const bool among = std::find(documented.begin(), documented.end(), result) != documented.end();
        Expect(among, call + " gave " + std::to_string(result));
    }
    std::chrono::milliseconds Deadline() const { return Failing() ? kFailedDeadline : kNormalDeadline; }
    bool Masked() const { return (memoryCard->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL) & GALVOR_BRIDGE_LOCAL1_PASSED) != GALVOR_BRIDGE_LOCAL1_PASSED; }

    // Raises board 1's input once its bridge passes interrupts on; true when
    // the callback came.
    bool Deliver() {
        if (!Eventually([&] { return !Masked(); }, Deadline())) return false;
        const int before = callbacks.count;
        ++raises;
        memoryCard->SetLocalInterrupt(true);
        const bool came = Eventually([&] { return callbacks.count > before; }, Deadline());
        memoryCard->SetLocalInterrupt(false);
        return came;
    }
    // Board 1's wait has reached the driver within the deadline.
    bool WaitPending(std::chrono::milliseconds deadline) const {
        return Eventually([&] { return machine.PendingWaits() == 1; }, deadline);
    }
    // Raises board 1's input and shows that no callback comes.
    void ExpectNoCallback(const std::string& after) {
        const int before = callbacks.count;
        ++raises;
        memoryCard->SetLocalInterrupt(true);
        const bool came = Eventually([&] { return callbacks.count > before; }, kNoCallbackHold);
        memoryCard->SetLocalInterrupt(false);
        Expect(!came, "a callback came after " + after);
    }

    sim::Machine machine;
    sim::PciCard* memoryCard;
    sim::PciCard* portCard;
    int raises = 0;
    std::vector<std::string> failures;

private:
    std::optional<uint64_t> failingRequest_;
    sim::Serving serving_ = sim::Serving::Normal;
};

// A second application thread that reads board 1's memory window and asks
// its status while the scenario runs: such reads make no driver request, so
// the scenario's requests stay numbered as without it. Every answer is one a
// read may give while the board is opened, closed or faulty.
class SecondThread {
public:
    explicit SecondThread(Case& c) : case_(c), thread_([this] { Run(); }) {}
    ~SecondThread() {
        stop_ = true;
        thread_.join();
        case_.Expect(unexpected_ == 0, std::to_string(unexpected_) + " reads of the second thread gave " +
                                           std::to_string(lastUnexpected_));
    }

private:
    void Run() {
        while (!stop_) {
            uint32_t dword = 0;
            uint16_t word = 0;
            Note(GALVOR_ReadPciDword(kMemoryBoard, 0x54, &dword));
            Note(GALVOR_ReadWord(kMemoryBoard, 0x20, &word));
            GALVOR_ReadBoardStatus(kMemoryBoard);
        }
    }
    void Note(int32_t result) {
        const int32_t documented[] = {GALVOR_NoError, GALVOR_DriverNotInit, GALVOR_BoardNotOpen,
                                      GALVOR_BoardOutOfRange, GALVOR_AccessFailed};
        if (std::find(std::begin(documented), std::end(documented), result) != std::end(documented)) return;
        ++unexpected_;
        lastUnexpected_ = result;
    }

    Case& case_;
    std::atomic<bool> stop_{false};
    std::atomic<int> unexpected_{0};
    std::atomic<int32_t> lastUnexpected_{0};
    std::thread thread_;
};

void InitAndDetect(Case&) {
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 2u);
}

void OpenForInterrupts(Case& c) {
    InitAndDetect(c);
    ASSERT_EQ(GALVOR_OpenBoard(kMemoryBoard, 1), GALVOR_NoError);
    ASSERT_EQ(GALVOR_InstallCallBackFunc(kMemoryBoard, GALVOR_InterruptModeHigh, Callback), GALVOR_NoError);
}

// Enabled, with the board's wait in the driver: a stop the driver does not
// serve can only be seen once the wait is there.
void Enabled(Case& c) {
    OpenForInterrupts(c);
    ASSERT_EQ(GALVOR_EnableInt(kMemoryBoard), GALVOR_NoError);
    ASSERT_TRUE(c.WaitPending(kNormalDeadline));
}

void EnabledAndPortBoardOpen(Case& c) {
    Enabled(c);
    ASSERT_EQ(GALVOR_OpenBoard(kPortBoard, 0), GALVOR_NoError);
}

// Opens a board without its interrupt and uses every register export on it.
void OpenAndAccess(Case& c, uint32_t board, sim::PciCard& card) {
    uint64_t mark = c.Mark();
    const int32_t opened = GALVOR_OpenBoard(board, 0);
    if (c.FailedSince(mark)) {
        c.ExpectAmong(opened, {GALVOR_NoError, GALVOR_OpenFailed}, "OpenBoard");
    } else {
        c.ExpectAmong(opened, {GALVOR_NoError}, "OpenBoard");
    }
    c.Expect(GALVOR_ReadBoardStatus(board) == (opened == GALVOR_NoError ? 1 : 0), "status after OpenBoard");
    uint8_t* window = card.BoardWindow();

    // An access whose own request failed may be misreported (the driver
    // claimed success); after a fault in the open, the board may lack a window.
    const uint64_t openMark = mark;
    const auto documented = [&](int32_t result, const char* call) {
        if (opened != GALVOR_NoError) {
            c.ExpectAmong(result, {GALVOR_BoardNotOpen}, call);
        } else if (c.FailedSince(openMark)) {
            c.ExpectAmong(result, {GALVOR_NoError, GALVOR_AccessFailed}, call);
        } else {
            c.ExpectAmong(result, {GALVOR_NoError}, call);
        }
        return opened == GALVOR_NoError && result == GALVOR_NoError;
    };
    const auto write = [&](int32_t result, bool made, const char* call) {
        if (documented(result, call) && !c.FailedSince(mark)) {
            c.Expect(made, std::string(call) + " did not reach the board");
        }
    };
    // A read gives the register's value, or all ones when the driver read
    // nothing; its out storage is untouched on failure.
    const auto read = [&](int32_t result, uint32_t value, uint32_t untouched, uint32_t actual, uint32_t ones,
                          const char* call) {
        if (!documented(result, call)) {
            c.Expect(value == untouched, std::string(call) + " wrote its out storage");
        } else if (c.FailedSince(mark)) {
            c.Expect(value == actual || value == ones, std::string(call) + " read a value no access gave");
        } else {
            c.Expect(value == actual, std::string(call) + " read a wrong value");
        }
    };

    mark = c.Mark();
    const int32_t byteWritten = GALVOR_WriteByte(board, 0x10, 0x5A);
    write(byteWritten, window[0x10] == 0x5A, "WriteByte");
    mark = c.Mark();
    uint8_t byte = 0x77;
    const int32_t byteRead = GALVOR_ReadByte(board, 0x10, &byte);
    read(byteRead, byte, 0x77, window[0x10], 0xFF, "ReadByte");

    mark = c.Mark();
    const int32_t wordWritten = GALVOR_WriteWord(board, 0x20, 0xBEEF);
    write(wordWritten, window[0x20] == 0xEF && window[0x21] == 0xBE, "WriteWord");
    mark = c.Mark();
    uint16_t word = 0x7777;
    const int32_t wordRead = GALVOR_ReadWord(board, 0x20, &word);
    read(wordRead, word, 0x7777, static_cast<uint32_t>(window[0x20] | window[0x21] << 8), 0xFFFF, "ReadWord");

    mark = c.Mark();
    const int32_t dwordWritten = GALVOR_WritePciDword(board, 0x54, 0x12345678);
    write(dwordWritten, card.BridgeRegister(0x54) == 0x12345678, "WritePciDword");
    mark = c.Mark();
    uint32_t dword = 0x77777777;
    const int32_t dwordRead = GALVOR_ReadPciDword(board, 0x54, &dword);
    read(dwordRead, dword, 0x77777777, card.BridgeRegister(0x54), 0xFFFFFFFF, "ReadPciDword");

    // Past the window's end nothing is touched.
    byte = 0x77;
    c.ExpectAmong(GALVOR_ReadByte(board, card.BoardWindowBytes(), &byte),
                  {opened == GALVOR_NoError ? GALVOR_AccessFailed : GALVOR_BoardNotOpen}, "ReadByte past the end");
    c.Expect(byte == 0x77, "ReadByte past the end wrote its out storage");
}

// Delivers interrupts as long as they come: with no fault, all of them.
void DeliverInterrupts(Case& c, int interrupts) {
    for (int i = 0; i < interrupts; ++i) {
        const bool came = c.Deliver();
        if (!c.Failing()) c.Expect(came, "interrupt " + std::to_string(i + 1) + " not delivered");
        if (!came) return;
    }
}

struct Scenario {
    const char* name;
    void (*setUp)(Case&);  // with no fault
    void (*run)(Case&);    // its requests are the ones failed in turn
};

const Scenario kDetect{"detect", [](Case&) {}, [](Case& c) {
    const int32_t init = GALVOR_DriverInit();
    c.ExpectAmong(init, {GALVOR_NoError}, "DriverInit");  // opening the device is no request
    const uint32_t counted = GALVOR_DetectBoards();
    if (c.Failing()) {
        c.Expect(counted <= 2, "DetectBoards counted " + std::to_string(counted));
    } else {
        c.Expect(counted == 2, "DetectBoards counted " + std::to_string(counted));
    }
    uint32_t ids[4] = {1, 2, 3, 4};
    const int32_t read = GALVOR_ReadBoardId(kMemoryBoard, &ids[0], &ids[1], &ids[2], &ids[3]);
    c.ExpectAmong(read, {counted >= 1 ? GALVOR_NoError : GALVOR_BoardOutOfRange}, "ReadBoardId");
    const bool untouched = ids[0] == 1 && ids[1] == 2 && ids[2] == 3 && ids[3] == 4;
    const bool boardIds = ids[0] == 0x10B5 && ids[1] == 0x9050 && ids[2] == 0x2129 && ids[3] == 0x9912;
    c.Expect(read == GALVOR_NoError ? boardIds : untouched, "ReadBoardId's out storage");
}};

const Scenario kOpen{"open", InitAndDetect, [](Case& c) {
    const int32_t opened = GALVOR_OpenBoard(kMemoryBoard, 1);
    if (c.Failing()) {
        c.ExpectAmong(opened, {GALVOR_NoError, GALVOR_OpenFailed}, "OpenBoard");
    } else {
        c.ExpectAmong(opened, {GALVOR_NoError}, "OpenBoard");
    }
    c.Expect(GALVOR_ReadBoardStatus(kMemoryBoard) == (opened == GALVOR_NoError ? 1 : 0), "status after OpenBoard");
    if (opened != GALVOR_NoError) return;
    // A card whose registers the driver misreported may lack a window.
    const int32_t written = GALVOR_WriteByte(kMemoryBoard, 0x10, 0x5A);
    if (c.Failing()) {
        c.ExpectAmong(written, {GALVOR_NoError, GALVOR_AccessFailed}, "WriteByte");
    } else {
        c.ExpectAmong(written, {GALVOR_NoError}, "WriteByte");
    }
    if (written == GALVOR_NoError) c.Expect(c.memoryCard->BoardWindow()[0x10] == 0x5A, "WriteByte did not reach the board");
}};

const Scenario kMemoryAccess{"memory window access", InitAndDetect,
                             [](Case& c) { OpenAndAccess(c, kMemoryBoard, *c.memoryCard); }};

const Scenario kPortAccess{"port window access", InitAndDetect,
                           [](Case& c) { OpenAndAccess(c, kPortBoard, *c.portCard); }};

const Scenario kEnable{"enable", OpenForInterrupts, [](Case& c) {
    const int16_t enabled = GALVOR_EnableInt(kMemoryBoard);
    if (c.Failing()) {
        c.ExpectAmong(enabled, {GALVOR_NoError, GALVOR_IntError}, "EnableInt");
    } else {
        c.ExpectAmong(enabled, {GALVOR_NoError}, "EnableInt");
    }
    if (enabled == GALVOR_NoError) {
        DeliverInterrupts(c, 1);
    } else {
        c.Expect(c.Masked(), "the bridge passes interrupts on after a refused EnableInt");
        c.ExpectNoCallback("a refused EnableInt");
    }
}};

const Scenario kInterrupts{"interrupts", Enabled, [](Case& c) { DeliverInterrupts(c, 3); }};

const Scenario kDisable{"disable", Enabled, [](Case& c) {
    DeliverInterrupts(c, 1);
    // After a fault the wait may rightly never come back.
    c.WaitPending(c.Deadline());
    const uint64_t mark = c.Mark();
    const int16_t disabled = GALVOR_DisableInt(kMemoryBoard);
    if (c.FailedSinceWith(mark, GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed)) {
        // The driver never ends the wait: the stop cannot be completed.
        c.ExpectAmong(disabled, {GALVOR_IntStopTimeout}, "DisableInt");
    } else {
        c.ExpectAmong(disabled, {GALVOR_NoError}, "DisableInt");
    }
    if (disabled == GALVOR_NoError) {
        c.Expect(c.Masked(), "the bridge passes interrupts on after DisableInt");
        c.ExpectNoCallback("DisableInt returned 0");
    }
}};

// Closing board 1 (interrupt enabled) and board 2 (no interrupt), one by
// one or all at once.
void ExpectClosed(Case& c, uint64_t mark, int32_t closed, const char* call) {
    if (c.FailedSinceWith(mark, GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed)) {
        c.Expect(GALVOR_ReadBoardStatus(kMemoryBoard) == 1, std::string(call) + " closed a board it could not stop");
    } else {
        c.Expect(GALVOR_ReadBoardStatus(kMemoryBoard) == 0, std::string(call) + " left board 1 open");
    }
    c.Expect(GALVOR_ReadBoardStatus(kPortBoard) == 0, std::string(call) + " left board 2 open");
    if (closed == GALVOR_NoError && GALVOR_ReadBoardStatus(kMemoryBoard) == 0) c.ExpectNoCallback(call);
}

const Scenario kClose{"close", EnabledAndPortBoardOpen, [](Case& c) {
    const uint64_t mark = c.Mark();
    const int32_t closed = GALVOR_CloseBoard(kMemoryBoard);
    if (c.FailedSinceWith(mark, GALVOR_REQUEST_INTERRUPT_DISABLE, sim::Serving::NotServed)) {
        c.ExpectAmong(closed, {GALVOR_IntStopTimeout}, "CloseBoard");
    } else {
        c.ExpectAmong(closed, {GALVOR_NoError}, "CloseBoard");
    }
    c.ExpectAmong(GALVOR_CloseBoard(kPortBoard), {GALVOR_NoError}, "CloseBoard");
    ExpectClosed(c, mark, closed, "CloseBoard");
}};

const Scenario kCloseAll{"close-all", EnabledAndPortBoardOpen, [](Case& c) {
    const uint64_t mark = c.Mark();
    c.ExpectAmong(GALVOR_CloseAll(), {GALVOR_NoError}, "CloseAll");
    ExpectClosed(c, mark, GALVOR_NoError, "CloseAll");
}};

// After the application has closed everything, the driver holds nothing of
// it and no library thread runs: unless the driver itself kept what the
// library asked it to release.
void ExpectReleased(Case& c, sim::Serving serving) {
    CloseEverything();
    const std::optional<uint32_t> code = c.FailedCode();
    const bool driverKept = serving == sim::Serving::NotServed &&
                            (code == GALVOR_REQUEST_INTERRUPT_DISABLE || code == GALVOR_REQUEST_CARD_UNREGISTER);
    if (driverKept) return;
    c.Expect(c.machine.OpenHandles() == 0, "open handles: " + std::to_string(c.machine.OpenHandles()));
    c.Expect(c.machine.Registrations() == 0, "registrations: " + std::to_string(c.machine.Registrations()));
    c.Expect(c.machine.PendingWaits() == 0, "pending waits: " + std::to_string(c.machine.PendingWaits()));
    c.Expect(c.machine.EnabledInterrupts() == 0, "enabled interrupts: " + std::to_string(c.machine.EnabledInterrupts()));
    c.Expect(Eventually([] { return platform::RunningThreads() == 0; }), "library threads left running");
}

void ExpectCallbacksSound(Case& c, int countBefore) {
    const int delivered = callbacks.count - countBefore;
    c.Expect(delivered <= c.raises, std::to_string(delivered) + " callbacks for " + std::to_string(c.raises) +
                                        " raises");
    c.Expect(callbacks.unmasked == 0, "a callback ran while the bridge passed interrupts on");
    c.Expect(callbacks.onApplicationThread == 0, "a callback ran on the application thread");
}

// Runs one case; gives the codes of the requests its scenario made.
std::vector<uint32_t> RunCase(const Scenario& scenario, std::optional<std::pair<uint32_t, sim::Serving>> fault) {
    ResetLibrary();
    board::SetStopLimit(kStopLimit);
    callbacks.unmasked = 0;
    callbacks.onApplicationThread = 0;
    const int countBefore = callbacks.count;
    Case c;
    scenario.setUp(c);
    if (::testing::Test::HasFatalFailure()) return {};
    const uint64_t start = c.Mark();
    if (fault) c.FailRequest(fault->first, fault->second);
    {
        SecondThread reader(c);
        scenario.run(c);
    }
    std::vector<uint32_t> requests;
    for (const sim::LoggedRequest& request : c.machine.Requests()) requests.push_back(request.code);
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(start));
    const sim::Serving serving = fault ? fault->second : sim::Serving::Normal;
    ExpectCallbacksSound(c, countBefore);
    ExpectReleased(c, serving);
    if (c.failures.empty()) return requests;

    std::ostringstream report;
    report << scenario.name;
    if (fault) {
        report << ", request " << fault->first << " of the scenario (code 0x" << std::hex << c.FailedCode().value_or(0)
               << std::dec << ") " << ServingName(serving);
    }
    report << ":";
    for (const std::string& failure : c.failures) report << "\n  " << failure;
    ADD_FAILURE() << report.str();
    return requests;
}

void RunMatrix(const Scenario& scenario) {
    callbacks.applicationThread = std::this_thread::get_id();
    const std::vector<uint32_t> requests = RunCase(scenario, std::nullopt);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the scenario fails without a fault";
    std::vector<std::pair<uint32_t, sim::Serving>> faults;
    for (uint32_t nth = 1; nth <= requests.size(); ++nth) {
        for (const sim::Serving serving : {sim::Serving::NotServed, sim::Serving::FalseSuccess, sim::Serving::Nonsense}) {
            faults.emplace_back(nth, serving);
        }
    }
    for (const auto& fault : faults) RunCase(scenario, fault);
    ::testing::Test::RecordProperty("requests", static_cast<int>(requests.size()));
    ::testing::Test::RecordProperty("fault_cases", static_cast<int>(faults.size()));
    std::cout << scenario.name << ": " << requests.size() << " requests, " << faults.size() << " fault cases\n";
}

TEST(FaultMatrix, Detect) { RunMatrix(kDetect); }
TEST(FaultMatrix, Open) { RunMatrix(kOpen); }
TEST(FaultMatrix, MemoryWindowAccess) { RunMatrix(kMemoryAccess); }
TEST(FaultMatrix, PortWindowAccess) { RunMatrix(kPortAccess); }
TEST(FaultMatrix, Enable) { RunMatrix(kEnable); }
TEST(FaultMatrix, Interrupts) { RunMatrix(kInterrupts); }
TEST(FaultMatrix, Disable) { RunMatrix(kDisable); }
TEST(FaultMatrix, Close) { RunMatrix(kClose); }
TEST(FaultMatrix, CloseAll) { RunMatrix(kCloseAll); }

}  // namespace
}  // namespace galvor::testing
