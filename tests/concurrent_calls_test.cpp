// Exports called from several threads at once on the same boards: every
// result is one the call documents, no call waits out a bound, and nothing
// is left registered or running. Under the sanitizers every report fails.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

#include "interrupt_fixture.h"

namespace galvor::testing {
namespace {

using ConcurrentCalls = Interrupts;

// Counts the results a call may not give.
struct Answers {
    std::atomic<int> undocumented{0};
    std::atomic<int32_t> last{0};
    void Expect(int32_t result, std::initializer_list<int32_t> documented) {
        if (std::find(documented.begin(), documented.end(), result) != documented.end()) return;
        ++undocumented;
        last = result;
    }
};

// The stop-everything pattern: each board's callback disables the other
// board while the application disables both. A stop never waits out a
// bound here (the limit is far beyond the test's deadlines). The spinning
// re-arm thread looks at a stop once every 101 yields, each of which can
// cost a time slice on a loaded machine: there the rounds are fewer, so
// that the test holds within its time limit.
TEST_F(ConcurrentCalls, CallbacksAndTheApplicationDisablingEachOthersBoards) {
    static Answers fromCallbacks;
    board::SetStopLimit(std::chrono::hours(1));
    Open(2);
    boards[0].ownCall = [](uint32_t) -> int32_t {
        const int32_t result = GALVOR_DisableInt(2);
        fromCallbacks.Expect(result, {GALVOR_NoError, GALVOR_IntStopTimeout});
        return result;
    };
    boards[1].ownCall = [](uint32_t) -> int32_t {
        const int32_t result = GALVOR_DisableInt(1);
        fromCallbacks.Expect(result, {GALVOR_NoError, GALVOR_IntStopTimeout});
        return result;
    };
    const int rounds = board::library.rearmPath.load() == interrupt::RearmPath::Spinning ? 60 : 300;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        Enable(1);
        Enable(2);
        boards[0].card->SetLocalInterrupt(true);
        boards[1].card->SetLocalInterrupt(true);
        auto second = std::async(std::launch::async, [] { return GALVOR_DisableInt(2); });
        EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
        EXPECT_EQ(second.get(), GALVOR_NoError);
        EXPECT_EQ(machine.PendingWaits(), 0);
        boards[0].card->SetLocalInterrupt(false);
        boards[1].card->SetLocalInterrupt(false);
    }
    EXPECT_EQ(fromCallbacks.undocumented, 0) << fromCallbacks.last;
    ExpectNothingRunning();
}

// Two application threads open and close, install and remove, enable and
// disable one board, a third reads and writes its registers, and a fourth
// keeps raising its input: every result is documented, and once they are
// done nothing of the board is registered or running.
TEST_F(ConcurrentCalls, TwoThreadsChangingOneBoardWhileOthersUseIt) {
    static Answers answers;
    board::SetStopLimit(std::chrono::hours(1));
    Open();
    ASSERT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
    std::atomic<bool> done{false};
    const auto change = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int step = 0; step < 1500; ++step) {
            switch (random() % 6) {
                case 0: answers.Expect(GALVOR_OpenBoard(1, 1), {GALVOR_NoError, GALVOR_OpenFailed}); break;
                case 1: answers.Expect(GALVOR_CloseBoard(1), {GALVOR_NoError, GALVOR_BoardNotOpen}); break;
                case 2:
                    answers.Expect(GALVOR_InstallCallBackFunc(1, 1 + random() % 2, kCallbacks[0]), {GALVOR_NoError});
                    break;
                case 3: answers.Expect(GALVOR_EnableInt(1), {GALVOR_NoError, GALVOR_IntError}); break;
                case 4: answers.Expect(GALVOR_DisableInt(1), {GALVOR_NoError}); break;
                default: answers.Expect(GALVOR_RemoveAllCallBackFunc(), {GALVOR_NoError}); break;
            }
        }
    };
    std::thread reader([&] {
        while (!done) {
            uint16_t word = 0;
            uint32_t dword = 0;
            answers.Expect(GALVOR_ReadWord(1, 0x10, &word), {GALVOR_NoError, GALVOR_BoardNotOpen});
            answers.Expect(GALVOR_WriteByte(1, 0x12, 0x5A), {GALVOR_NoError, GALVOR_BoardNotOpen});
            answers.Expect(GALVOR_ReadPciDword(1, GALVOR_BRIDGE_INTERRUPT_CONTROL, &dword), {GALVOR_NoError, GALVOR_BoardNotOpen});
        }
    });
    std::thread raiser([&] {
        while (!done) {
            boards[0].card->SetLocalInterrupt(true);
            std::this_thread::yield();
        }
    });
    std::thread first(change, 1u);
    std::thread second(change, 2u);
    first.join();
    second.join();
    done = true;
    reader.join();
    raiser.join();
    boards[0].card->SetLocalInterrupt(false);
    EXPECT_EQ(answers.undocumented, 0) << answers.last;
    EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
    EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
    EXPECT_EQ(machine.Registrations(), 0);
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
    ExpectNothingRunning();
}

// Reads racing closes on a memory window and a port window: each returns 0
// with the register's value, or that the board is not open (or, once a
// close-all has dropped the count, out of range), and none reaches into a
// released window.
TEST_F(ConcurrentCalls, RegisterReadsRacingCloses) {
    boards[0].card = &machine.AddBoard();
    boards[1].card = &machine.AddBoard({.boardWindow = sim::WindowKind::Io});
    for (int i = 0; i < 2; ++i) boards[i].card->BoardWindow()[0x10] = static_cast<uint8_t>(0xA1 + i);
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    static Answers answers;
    static std::atomic<int> wrongValues{0};
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            for (uint32_t board = 1; board <= 2; ++board) {
                uint8_t byte = 0;
                const int32_t result = GALVOR_ReadByte(board, 0x10, &byte);
                answers.Expect(result, {GALVOR_NoError, GALVOR_BoardNotOpen, GALVOR_BoardOutOfRange});
                if (result == GALVOR_NoError && byte != 0xA0 + board) ++wrongValues;
            }
            ++reads;
        }
    });
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(GALVOR_DetectBoards(), 2u);
        ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
        ASSERT_EQ(GALVOR_OpenBoard(2, 0), GALVOR_NoError);
        const int before = reads;
        ASSERT_TRUE(Eventually([&] { return reads > before; }));  // a read may be under way
        if (round % 2 == 0) {
            EXPECT_EQ(GALVOR_CloseBoard(1), GALVOR_NoError);
            EXPECT_EQ(GALVOR_CloseBoard(2), GALVOR_NoError);
        } else {
            EXPECT_EQ(GALVOR_CloseAll(), GALVOR_NoError);
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(answers.undocumented, 0) << answers.last;
    EXPECT_EQ(wrongValues, 0);
    EXPECT_EQ(machine.Registrations(), 0);
}

// Reads of a port window, each held inside its driver transfer, while
// another thread closes the board: the close waits for every one of them and
// returns only after the last has left; each held read returns 0 with the
// register's value, and the reads after the close return
// GALVOR_BoardNotOpen (16) without a transfer.
TEST_F(ConcurrentCalls, ACloseWaitsForEveryReadInsideTheWindow) {
    constexpr int kReaders = 3;
    static std::atomic<bool> holding{false};
    static std::atomic<int> held{0};      // reads held so far, each with its number
    static std::atomic<int> released{0};  // reads up to this number may go on
    machine.SetRequestHook([](uint32_t code, const void* record) {
        GalvorTransferRecord transfer{};
        if (code == GALVOR_REQUEST_TRANSFER) std::memcpy(&transfer, record, sizeof transfer);
        if (holding && transfer.command == GALVOR_PORT_READ_BUF8) {
            const int number = ++held;
            while (released < number) std::this_thread::yield();
        }
        return sim::Serving::Normal;
    });
    boards[0].card = &machine.AddBoard({.boardWindow = sim::WindowKind::Io});
    boards[0].card->BoardWindow()[0x10] = 0xA1;
    ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
    ASSERT_EQ(GALVOR_DetectBoards(), 1u);
    ASSERT_EQ(GALVOR_OpenBoard(1, 0), GALVOR_NoError);
    struct Reads {
        int32_t held = -1, afterClose = -1;
        uint8_t value = 0;
    };
    std::array<Reads, kReaders> reads;
    std::atomic<int> ready{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> readers;
    for (Reads& read : reads) {
        readers.emplace_back([&] {
            uint8_t byte = 0;
            EXPECT_EQ(GALVOR_ReadByte(1, 0x10, &byte), GALVOR_NoError);  // the thread's first: under the lock
            ++ready;
            while (!holding) std::this_thread::yield();
            read.held = GALVOR_ReadByte(1, 0x10, &read.value);
            while (!closed) std::this_thread::yield();
            read.afterClose = GALVOR_ReadByte(1, 0x10, &byte);
        });
    }
    EXPECT_TRUE(Eventually([&] { return ready == kReaders; }));
    holding = true;
    EXPECT_TRUE(Eventually([] { return held == kReaders; }));
    auto close = std::async(std::launch::async, [] { return GALVOR_CloseBoard(1); });
    for (int read = 1; read <= kReaders; ++read) {
        EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(50), "the close waits while a read is inside the window",
                             [&] { return close.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }))
            << "read " << read;
        released = read;
    }
    EXPECT_EQ(close.get(), GALVOR_NoError);
    holding = false;
    const size_t transfers = machine.Requests(GALVOR_REQUEST_TRANSFER).size();
    closed = true;
    for (std::thread& reader : readers) reader.join();
    for (const Reads& read : reads) {
        EXPECT_EQ(read.held, GALVOR_NoError);
        EXPECT_EQ(read.value, 0xA1);
        EXPECT_EQ(read.afterClose, GALVOR_BoardNotOpen);
    }
    EXPECT_EQ(machine.Requests(GALVOR_REQUEST_TRANSFER).size(), transfers);
    EXPECT_EQ(machine.Registrations(), 0);
}

// A call that finds its work done by another returns what it would after it:
// two disables of one board both return 0, of two closes one returns 0 and
// the other 0 or 16.
TEST_F(ConcurrentCalls, TheSameStopFromTwoThreadsAnswersAsAfterIt) {
    Open();
    for (int round = 0; round < 50 && !HasFailure(); ++round) {
        Enable(1);
        Interrupt(1);
        auto other = std::async(std::launch::async, [] { return GALVOR_DisableInt(1); });
        EXPECT_EQ(GALVOR_DisableInt(1), GALVOR_NoError);
        EXPECT_EQ(other.get(), GALVOR_NoError);
        Enable(1);
        auto otherClose = std::async(std::launch::async, [] { return GALVOR_CloseBoard(1); });
        const int32_t closed = GALVOR_CloseBoard(1);
        const int32_t otherClosed = otherClose.get();
        EXPECT_TRUE(closed == GALVOR_NoError || otherClosed == GALVOR_NoError);
        for (int32_t result : {closed, otherClosed}) {
            EXPECT_TRUE(result == GALVOR_NoError || result == GALVOR_BoardNotOpen) << result;
        }
        EXPECT_EQ(GALVOR_ReadBoardStatus(1), 0);
        ExpectNothingRunning();
        ASSERT_EQ(GALVOR_OpenBoard(1, 1), GALVOR_NoError);
    }
}

// Enables and disables on two boards from two threads, a thousand each:
// every enable finds its re-arm thread started within the bound (else it
// returns 4), every disable ends both threads, and nothing is left running
// or enabled in the driver.
TEST_F(ConcurrentCalls, EnablesAndDisablesOnTwoBoardsFromTwoThreadsLeaveNothingRunning) {
    Open(2);
    const int rounds = board::library.rearmPath.load() == interrupt::RearmPath::Spinning ? 200 : 1000;
    Answers answers;
    auto cycle = [&](uint32_t board) {
        for (int i = 0; i < rounds; ++i) {
            answers.Expect(GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, kCallbacks[board - 1]), {0});
            answers.Expect(GALVOR_EnableInt(board), {0});
            answers.Expect(GALVOR_DisableInt(board), {0});
        }
    };
    std::thread first(cycle, 1u);
    std::thread second(cycle, 2u);
    first.join();
    second.join();
    EXPECT_EQ(answers.undocumented, 0) << "last: " << answers.last;
    ExpectNothingRunning();
    EXPECT_EQ(machine.EnabledInterrupts(), 0);
}

}  // namespace
}  // namespace galvor::testing
