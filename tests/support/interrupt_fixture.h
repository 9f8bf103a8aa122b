// Boards whose interrupts tests drive through the exports and the simulated
// bridge: per-board callbacks with switches, and a trace of what reaches the
// bridge's interrupt control register through the driver.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "board/library.h"
#include "board_callbacks.h"
#include "galvor_bridge.h"
#include "interrupt/board_interrupt.h"
#include "sim_fixture.h"
#include "test_support.h"

namespace galvor::testing {


// Per-board callback state; a test's process is its own, so globals are fresh.
struct BoardCallbacks {
    std::atomic<int> count{0};
    std::atomic<bool> hold{false};        // the callback waits while set
    std::atomic<bool> inside{false};
    std::atomic<int> entries{0};          // callbacks begun, which stays counted once they return
    std::atomic<bool> acknowledge{true};  // the callback drops the board's input
    std::atomic<std::thread::id> thread{};
    std::atomic<int32_t> ownCallResult{-1};
    // An export the callback calls for its own board; a test changes it
    // while a callback may run (a level still active interrupts again).
    std::atomic<int32_t (*)(uint32_t board)> ownCall{nullptr};
    sim::PciCard* card = nullptr;
};
inline std::array<BoardCallbacks, GALVOR_MAX_BOARDS> boards;

inline void OnInterrupt(uint32_t board) {
    BoardCallbacks& b = boards[board - 1];
    b.thread = std::this_thread::get_id();
    b.inside = true;
    ++b.entries;
    while (b.hold) std::this_thread::yield();
    if (const auto call = b.ownCall.load()) b.ownCallResult = call(board);
    if (b.acknowledge) b.card->SetLocalInterrupt(false);
    b.inside = false;
    ++b.count;
}
inline constexpr const auto& kCallbacks = kBoardCallbacks<OnInterrupt>;

// What reaches the interrupt control register of boards whose bridge is
// reached through ports only, where every access is a driver request, in
// the order the driver receives them, and the driver's interrupt disables
// among them. A test may act on a register read (drop an input, hold the
// read, fail it) through onRead.
class BridgeTrace {
public:
    struct Event {
        enum Kind { Read, Write, DriverDisable } kind;
        uint32_t board;  // 1-based; 0 for a driver disable
        uint32_t value;  // what a write stores
    };

    void Attach(sim::Machine& machine, const std::vector<sim::PciCard*>& cards) {
        for (sim::PciCard* card : cards) {
            registerPorts_.push_back({card->Item(0).base + GALVOR_BRIDGE_INTERRUPT_CONTROL, card->Item(1).base + GALVOR_BRIDGE_INTERRUPT_CONTROL});
        }
        machine.SetRequestHook([this](uint32_t code, const void* record) { return Observe(code, record); });
    }

    std::vector<Event> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Writes of a value that enables the interrupt, and those among them
    // that came after the first driver disable.
    int EnablingWrites(uint32_t board) const { return Count(board, false); }
    int EnablingWritesAfterDisable(uint32_t board) const { return Count(board, true); }
    int Reads(uint32_t board) const {
        std::lock_guard lock(mutex_);
        int reads = 0;
        for (const Event& e : events_) reads += e.kind == Event::Read && e.board == board;
        return reads;
    }

    // Called on every read of a board's register, before it is served,
    // with the read's number for that board (from 1); likewise on every
    // write, with the value it stores.
    std::function<sim::Serving(uint32_t board, int read)> onRead;
    std::function<sim::Serving(uint32_t board, uint32_t value)> onWrite;

private:
    struct Ports {
        uint32_t memoryWindowPort;  // BAR0, an I/O BAR on these boards
        uint32_t ioWindowPort;      // BAR1
    };

    static bool Enabling(uint32_t value) { return (value & GALVOR_BRIDGE_LOCAL1_PASSED) == GALVOR_BRIDGE_LOCAL1_PASSED; }

    int Count(uint32_t board, bool afterDisable) const {
        std::lock_guard lock(mutex_);
        bool disabled = false;
        int writes = 0;
        for (const Event& e : events_) {
            disabled = disabled || e.kind == Event::DriverDisable;
            if (e.kind == Event::Write && e.board == board && Enabling(e.value) && (disabled || !afterDisable)) {
                ++writes;
            }
        }
        return writes;
    }

    sim::Serving Observe(uint32_t code, const void* record) {
        if (code == GALVOR_REQUEST_INTERRUPT_DISABLE) {
            Note({Event::DriverDisable, 0, 0});
            return sim::Serving::Normal;
        }
        if (code != GALVOR_REQUEST_TRANSFER) return sim::Serving::Normal;
        GalvorTransferRecord transfer;
        std::memcpy(&transfer, record, sizeof transfer);
        for (uint32_t board = 1; board <= registerPorts_.size(); ++board) {
            const Ports& ports = registerPorts_[board - 1];
            if (transfer.address != ports.memoryWindowPort && transfer.address != ports.ioWindowPort) continue;
            if (transfer.command == GALVOR_PORT_READ_BUF32) {
                int read;
                {
                    std::lock_guard lock(mutex_);
                    events_.push_back({Event::Read, board, 0});
                    read = ++reads_[board - 1];
                }
                return onRead ? onRead(board, read) : sim::Serving::Normal;
            }
            uint32_t value = 0;
            const GalvorAddress data = transfer.data;
            std::memcpy(&value, reinterpret_cast<const void*>(static_cast<uintptr_t>(data)),
                        transfer.byteCount < 4 ? transfer.byteCount : 4);
            const sim::Serving serving = onWrite ? onWrite(board, value) : sim::Serving::Normal;
            Note({Event::Write, board, value});
            return serving;
        }
        return sim::Serving::Normal;
    }

    void Note(const Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }

    std::vector<Ports> registerPorts_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::array<int, GALVOR_MAX_BOARDS> reads_{};
};

class Interrupts : public SimulatedMachine {
protected:
    void Open(int count = 1, const sim::BoardOptions& options = {}) {
        std::vector<sim::PciCard*> cards;
        for (int i = 0; i < count; ++i) cards.push_back(boards[i].card = &machine.AddBoard(options));
        if (options.bridgePortsOnly) trace.Attach(machine, cards);
        ASSERT_EQ(GALVOR_DriverInit(), GALVOR_NoError);
        ASSERT_EQ(GALVOR_DetectBoards(), static_cast<uint32_t>(count));
        for (int i = 1; i <= count; ++i) ASSERT_EQ(GALVOR_OpenBoard(i, 1), GALVOR_NoError);
        threadsBefore = LibraryThreads();
    }
    void Enable(uint32_t board, uint32_t mode = GALVOR_InterruptModeHigh) {
        ASSERT_EQ(GALVOR_InstallCallBackFunc(board, mode, kCallbacks[board - 1]), GALVOR_NoError);
        ASSERT_EQ(GALVOR_EnableInt(board), GALVOR_NoError);
    }
    static uint8_t Control(uint32_t board) { return boards[board - 1].card->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL) & 0xFB; }
    // Raises the board's input once its interrupt is enabled, and waits for the callback.
    static void Interrupt(uint32_t board) {
        BoardCallbacks& b = boards[board - 1];
        const int before = b.count;
        ASSERT_TRUE(Eventually([&] { return (Control(board) & GALVOR_BRIDGE_LOCAL1_PASSED) == GALVOR_BRIDGE_LOCAL1_PASSED; })) << "board " << board << " not re-armed";
        b.card->SetLocalInterrupt(true);
        ASSERT_TRUE(Eventually([&] { return b.count > before; })) << "board " << board << " no callback";
    }
    // Raises the board's input and keeps its callback inside until released
    // (hold = false).
    static void HoldInCallback(uint32_t board) {
        BoardCallbacks& b = boards[board - 1];
        b.hold = true;
        b.card->SetLocalInterrupt(true);
        ASSERT_TRUE(Eventually([&] { return b.inside.load(); })) << "board " << board << " no callback";
    }
    // Waits until the control register of a board reached through ports
    // has been read `reads` times since the trace was last cleared: the
    // enable reads it once, and the re-arm path reads it after each callback
    // once it has taken the callback's mode.
    void AwaitRegisterReads(uint32_t board, int reads) const {
        ASSERT_TRUE(Eventually([&] { return trace.Reads(board) >= reads; })) << "board " << board << " not read";
    }
    void ExpectNothingRunning() {
        EXPECT_TRUE(Eventually([&] { return LibraryThreads() == threadsBefore; }));
        EXPECT_EQ(machine.PendingWaits(), 0);
    }
    void TearDown() override {
        for (auto& b : boards) b.hold = false;
        GALVOR_CloseAll();
        machine.SetRequestHook(nullptr);
    }
    int threadsBefore = 0;
    BridgeTrace trace;
};

}  // namespace galvor::testing
