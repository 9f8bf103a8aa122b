// A fuzz target: each input is decoded into a sequence of steps on one
// application thread (export calls with edge-case arguments, interrupts
// raised and dropped, callback behaviours per board, simulator faults) and
// a few steps that a second application thread repeats meanwhile, while
// the library's promises are checked after every step. Any broken promise
// aborts the process.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "galvor.h"
#include "galvor_bridge.h"
#include "library_reset.h"
#include "machine.h"
#include "platform/platform.h"
#include "test_support.h"

namespace galvor::fuzz {
namespace {

using namespace std::chrono_literals;

// Upper bound on how long Raise waits for a callback. Running out of time is no failure there,
// since the board may have no callback or be disabled.
constexpr std::chrono::milliseconds kCallbackWait = 50ms;
// Caps the first thread's steps. The loop in Steps also ends as soon as the input has no bytes
// left.
constexpr std::size_t kMaxSteps = 64;
constexpr std::uint32_t kMaxSecondSteps = 8;

// Aborting rather than returning an error makes the fuzzer keep the input as a crash. Board 0
// stands for a promise that concerns no single board.
[[noreturn]] void Broken(const char* promise, std::uint32_t board = 0, long value = 0) {
    std::fprintf(stderr, "broken promise: %s (board %u, value %ld)\n", promise, board, value);
    std::abort();
}

// GALVOR_FUZZ_TRACE set: every step is printed, to read what an input does.
const bool tracing = std::getenv("GALVOR_FUZZ_TRACE") != nullptr;

void Trace(const char* what, std::uint32_t board, long value) {
    if (tracing) std::fprintf(stderr, "%s (board %u): %ld\n", what, board, value);
}

// The library call is an argument here, so it has already returned when the trace is printed. The
// trace comes before the check, so the output ends with the result that broke the promise.
void ExpectAmong(long result, std::initializer_list<long> documented, const char* call, std::uint32_t board = 0) {
    Trace(call, board, result);
    for (const long code : documented) {
        if (result == code) return;
    }
    Broken(call, board, result);
}

// Count is the upper end for the draw in Step, which picks 0 to Count - 1, so new behaviours go
// before it.
enum class Behaviour : std::uint8_t {
    Return,
    Acknowledge,
    ReadOwnRegisters,
    WriteOwnRegisters,
    DisableOwn,
    CloseOwn,
    CloseAll,
    DisableOther,
    Count,
};

// What the harness knows of board n (index n - 1).
struct BoardState {
    // Borrowed from the current Run's machine and null for boards without a card. The Run
    // constructor sets it before any step runs, so callbacks read it without a lock.
    sim::PciCard* card = nullptr;
    std::atomic<Behaviour> behaviour{Behaviour::Return};
    // Drawn by Board(), so it may also be the board's own number or one out of range. The
    // DisableOther case deals with both.
    std::atomic<std::uint32_t> other{1};  // the board DisableOther stops
    std::atomic<int> inside{0};
    // A running total that is not reset between inputs. Only differences mean anything, as in
    // Raise.
    std::atomic<int> calls{0};
    // A disable or close of the board returned 0 and no enable came since.
    std::atomic<bool> stopped{true};
    // The harness's own: held around an enable, disable or close and the
    // note it makes of the result in `stopped`, so that the note of one
    // call is never taken for another's. The library needs no such lock.
    std::mutex changing;
};
// Global because the callbacks take no argument and can reach no Run. It outlives each input, and
// the Run constructor resets only behaviour, stopped and card.
std::array<BoardState, GALVOR_MAX_BOARDS> boards;
std::thread::id applicationThread;
// A default-constructed id belongs to no running thread, so the check in Callback matches nothing
// here until a second thread has stored its own id.
std::atomic<std::thread::id> secondApplicationThread{};

// Takes the note lock of one board, of all boards but one, or of all
// boards. Callbacks only try: a board held by the application may be
// waiting for the very callback that asks.
class BoardLocks {
public:
    enum Which { Only, AllBut };
    // Blocking callers take the locks in ascending index order, so two of them that need several
    // boards cannot each wait for the other. With onlyTry, one busy board gives up the whole set,
    // and the object then tests false.
    BoardLocks(std::optional<std::uint32_t> board, Which which, bool onlyTry) {
        for (std::uint32_t index = 0; index < GALVOR_MAX_BOARDS; ++index) {
            // Without a board number every lock is taken. For board 3, Only skips every index but
            // 2 and AllBut skips index 2 alone. An Only request for board 9 matches no index,
            // takes nothing and still counts as acquired.
            if (board && (*board == index + 1) != (which == Only)) continue;
            std::mutex& changing = boards[index].changing;
            if (!onlyTry) {
                changing.lock();
            } else if (!changing.try_lock()) {
                Release();
                return;
            }
            // Recorded only after the lock is taken, so Release never unlocks a mutex this object
            // does not hold.
            held_[index] = true;
        }
        acquired_ = true;
    }
    ~BoardLocks() { Release(); }
    BoardLocks(const BoardLocks&) = delete;
    BoardLocks& operator=(const BoardLocks&) = delete;
    explicit operator bool() const { return acquired_; }

private:
    // Clearing each flag lets the destructor run after a failed try has already released
    // everything, without unlocking a mutex twice.
    void Release() {
        for (std::uint32_t index = 0; index < GALVOR_MAX_BOARDS; ++index) {
            if (held_[index]) boards[index].changing.unlock();
            held_[index] = false;
        }
    }
    std::array<bool, GALVOR_MAX_BOARDS> held_{};
    bool acquired_ = false;
};

// Has to hold before boards[board - 1] is used: for board 0 the unsigned index would wrap to
// 0xFFFFFFFF.
bool IsBoardNumber(std::uint32_t board) { return board >= 1 && board <= GALVOR_MAX_BOARDS; }

// The boards a close-all leaves closed are stopped.
void NoteClosedBoards() {
    for (std::uint32_t board = 1; board <= GALVOR_MAX_BOARDS; ++board) {
        // Asks the library for the status instead of assuming that all boards closed, because a
        // close-all made from a callback may leave some open. The note is only ever set here; the
        // enable step is what clears it.
        if (GALVOR_ReadBoardStatus(board) == 0) boards[board - 1].stopped = true;
    }
}

// Held through every close-all and detection, for their notes.
std::mutex libraryWideCall;

// The callback type passes no argument, so the board number is a template parameter and each board
// gets a function of its own. The checks come before the chosen behaviour, because that behaviour
// may itself change the state they look at.
template <std::uint32_t Board>
void GALVOR_CALL Callback() {
    BoardState& self = boards[Board - 1];
    if (std::this_thread::get_id() == applicationThread || std::this_thread::get_id() == secondApplicationThread) {
        Broken("callback on an application thread", Board);
    }
    // fetch_add returns the earlier value: 0 for the only callback running, 1 or more when another
    // for the same board has not finished.
    if (self.inside.fetch_add(1) != 0) Broken("two callbacks at once for one board", Board);
    // The application sets the note only after its disable or close has returned 0, so a callback
    // that starts while that call is still under way passes.
    if (self.stopped) Broken("callback after a disable or close returned 0", Board);
    if (self.card == nullptr) Broken("callback of a board without a card", Board);
    // Read straight from the simulated card, not through the library, so the check does not depend
    // on the code under test. It fails only if all the bits of the mask are set.
    const std::uint32_t control = self.card->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL);
    if ((control & GALVOR_BRIDGE_LOCAL1_PASSED) == GALVOR_BRIDGE_LOCAL1_PASSED) {
        Broken("callback while the bridge passes interrupts on", Board, control);
    }
    // Counted before the behaviour runs, so Raise can stop waiting while this callback is still at
    // work.
    ++self.calls;

    switch (self.behaviour.load()) {
        case Behaviour::Return:
        case Behaviour::Count: break;
        case Behaviour::Acknowledge: self.card->SetLocalInterrupt(false); break;
        case Behaviour::ReadOwnRegisters: {
            std::uint8_t byte = 0;
            std::uint32_t dword = 0;
            // Code 18, which reads on an application thread may return, is not accepted inside a
            // callback.
            ExpectAmong(GALVOR_ReadByte(Board, 0, &byte), {0, 2, 16, 19, 24}, "ReadByte in a callback", Board);
            ExpectAmong(GALVOR_ReadPciDword(Board, GALVOR_BRIDGE_INTERRUPT_CONTROL, &dword), {0, 2, 16, 19, 24}, "ReadPciDword in a callback",
                        Board);
            break;
        }
        case Behaviour::WriteOwnRegisters:
            ExpectAmong(GALVOR_WriteByte(Board, 4, 0x5A), {0, 2, 16, 19, 24}, "WriteByte in a callback", Board);
            break;
        // Calls for its own board change nothing from a callback, whatever
        // the application is doing with the board: they take no lock.
        case Behaviour::DisableOwn:
            // Only 23 passes: a 0 here would claim that the board had been stopped from within its
            // own callback. The stopped note is therefore left alone.
            ExpectAmong(GALVOR_DisableInt(Board), {23}, "own DisableInt in a callback", Board);
            break;
        case Behaviour::CloseOwn:
            ExpectAmong(GALVOR_CloseBoard(Board), {16, 19, 23}, "own CloseBoard in a callback", Board);
            break;
        case Behaviour::CloseAll: {
            // An application thread may hold this lock while its close-all waits for this very
            // callback. Blocking here could hang both, so the call is skipped instead.
            std::unique_lock<std::mutex> libraryWide(libraryWideCall, std::try_to_lock);
            if (!libraryWide) break;
            // The callback's own board is left out, since an application thread that is stopping
            // it may hold that lock. The locks live to the end of the if statement, so the notes
            // are made under them too.
            if (BoardLocks others(Board, BoardLocks::AllBut, true); others) {
                ExpectAmong(GALVOR_CloseAll(), {0}, "CloseAll in a callback", Board);
                NoteClosedBoards();
            }
            break;
        }
        case Behaviour::DisableOther: {
            const std::uint32_t other = self.other;
            if (other == Board) break;
            // An out-of-range number takes no lock and still counts as acquired, so DisableInt is
            // also tried with such numbers. That is why the note below checks the number before
            // indexing.
            if (BoardLocks locks(other, BoardLocks::Only, true); locks) {
                const int16_t result = GALVOR_DisableInt(other);
                ExpectAmong(result, {0, 23}, "DisableInt of another board in a callback", Board);
                if (result == 0 && IsBoardNumber(other)) boards[other - 1].stopped = true;
            }
            break;
        }
    }
    // Every case leaves the switch with break to get here. A return from inside it would keep the
    // count up, and the next callback would be reported as a second one at once.
    self.inside.fetch_sub(1);
}

// Entry n - 1 must be Callback<n>, because each function checks the state of its own board. If
// GALVOR_MAX_BOARDS grew, the added entries would silently be null pointers.
constexpr std::array<GalvorBoardCallback, GALVOR_MAX_BOARDS> kCallbacks = {Callback<1>, Callback<2>, Callback<3>, Callback<4>,
                                                           Callback<5>, Callback<6>, Callback<7>, Callback<8>};

// Fault draws from this list and Finish restores normal serving for all of it, so a code that can
// be made to fail is also one that is put right again.
constexpr std::array<std::uint32_t, 10> kRequestCodes = {
    GALVOR_REQUEST_VERSION,          GALVOR_REQUEST_PCI_SCAN,         GALVOR_REQUEST_PCI_CARD_INFO,
    GALVOR_REQUEST_CARD_REGISTER,    GALVOR_REQUEST_CARD_UNREGISTER,  GALVOR_REQUEST_PCI_CONFIG,
    GALVOR_REQUEST_TRANSFER,         GALVOR_REQUEST_INTERRUPT_ENABLE, GALVOR_REQUEST_INTERRUPT_WAIT,
    GALVOR_REQUEST_INTERRUPT_DISABLE};

// What the second application thread repeats while the first runs its
// steps: calls that meet whatever the first thread and the callbacks do to
// the same boards, and that leave the notes of stops alone.
struct SecondStep {
    // Count bounds the draw in the Run constructor, so a new kind goes before it and needs a case
    // in RunSecond.
    enum Kind : std::uint8_t { Read, Write, Status, Id, Install, RemoveAll, DriverInit, Count } kind;
    std::uint32_t board;
    // 0 is a byte, 1 a word and 2 a dword. The dword calls address the bridge registers, the other
    // two the board window.
    int unit;
    // Chosen before the thread starts, because the input provider is not made for use by two
    // threads at once.
    std::uint32_t offset;
    std::uint32_t value;
};

class Run {
public:
    // The order of the draws decides what each input means. Adding, removing or moving one changes
    // what the inputs already collected do.
    explicit Run(FuzzedDataProvider& input) : input_(input) {
        machine_.Install();
        // At most three boards have a card, so steps on the higher valid numbers, such as 4 and 8,
        // meet boards that are absent.
        const std::uint32_t cards = input_.ConsumeIntegralInRange<std::uint32_t>(1, 3);
        for (std::uint32_t index = 0; index < GALVOR_MAX_BOARDS; ++index) {
            boards[index].behaviour = Behaviour::Return;
            boards[index].stopped = true;
            boards[index].card = nullptr;
        }
        for (std::uint32_t index = 0; index < cards; ++index) {
            sim::BoardOptions options;
            switch (input_.ConsumeIntegralInRange(0, 2)) {
                case 1: options.boardWindow = sim::WindowKind::Io; break;
                case 2: options.bridgePortsOnly = true; break;
                default: break;
            }
            options.boardWindowBytes = input_.ConsumeBool() ? 256 : 16;
            // The harness takes the card added at index n - 1 to be board n. Callback relies on
            // this when it reads the bridge register of its own card.
            boards[index].card = &machine_.AddBoard(options);
        }
        cards_ = cards;
        if (input_.ConsumeBool()) {
            // Laid out as a board, but not one of ours: the library never touches it.
            foreign_ = &machine_.AddBoard({.location = GalvorPciSlot{0, 0, 0}});
            foreign_->Write16(GALVOR_PCI_SUBSYSTEM_VENDOR_ID, 0x1234);
            foreign_->Write16(GALVOR_PCI_SUBSYSTEM_ID, 0x5678);
            // The snapshot is taken before any step runs and after the ids are written. The
            // register at offset 8, for example, goes to element 2, and Finish compares in the
            // same way.
            for (std::uint32_t offset = 0; offset < GALVOR_BRIDGE_REGISTER_BYTES; offset += 4) {
                foreignBridge_[offset / 4] = foreign_->BridgeRegister(offset);
            }
        }
        const std::uint32_t secondSteps = input_.ConsumeIntegralInRange<std::uint32_t>(0, kMaxSecondSteps);
        for (std::uint32_t i = 0; i < secondSteps; ++i) {
            SecondStep step{};
            step.kind = static_cast<SecondStep::Kind>(input_.ConsumeIntegralInRange<int>(0, SecondStep::Count - 1));
            step.board = Board();
            step.unit = input_.ConsumeIntegralInRange(0, 2);
            // WindowBytes looks at the cards, so these steps can only be drawn once the cards are
            // in place. The shift turns unit 0, 1 or 2 into a width of 1, 2 or 4 bytes.
            step.offset = Offset(step.unit == 2 ? GALVOR_BRIDGE_REGISTER_BYTES : WindowBytes(step.board), 1u << step.unit);
            step.value = input_.ConsumeIntegral<std::uint32_t>();
            second_.push_back(step);
        }
    }

    void Steps() {
        std::atomic<bool> done{false};
        std::thread second;
        if (!second_.empty()) {
            second = std::thread([&] {
                // Stored by the thread itself before its first library call, so a callback wrongly
                // run on this thread is recognised from the start.
                secondApplicationThread = std::this_thread::get_id();
                // Tested only between passes, so a pass once begun runs to its end. If the first
                // thread finishes early there may be no pass at all.
                while (!done) {
                    for (const SecondStep& step : second_) RunSecond(step);
                }
            });
        }
        for (std::size_t step = 0; step < kMaxSteps && input_.remaining_bytes() > 0; ++step) Step();
        done = true;
        // The second thread must be gone before Finish runs: its calls would go on while
        // everything is being closed and counted.
        if (second.joinable()) second.join();
    }

    // Faults off, callbacks quiet, everything closed: no thread of the
    // library is left and the driver holds nothing of it.
    void Finish() {
        // Faults go first, because closing depends on the driver serving the release requests
        // again.
        for (const std::uint32_t code : kRequestCodes) machine_.SetServing(code, sim::Serving::Normal);
        machine_.SetEnableOk(true);
        machine_.RefuseRegistrations(false);
        machine_.SetReportedCardCount(std::nullopt);
        machine_.SetReportedItemCount(std::nullopt);
        // Callbacks that start from now on make no library calls of their own while the boards are
        // being closed.
        for (BoardState& board : boards) board.behaviour = Behaviour::Return;
        {
            const std::lock_guard<std::mutex> libraryWide(libraryWideCall);
            // The same order as in LibraryWide: the library-wide lock first, then the boards. A
            // callback that is still busy only tries these locks, so it skips its call and does
            // not block the closing.
            BoardLocks all(std::nullopt, BoardLocks::Only, false);
            testing::CloseEverything();
        }
        // Threads may need a moment to end, so this is polled. The counts below are read once,
        // which is sound only after no library thread is left to change them.
        if (!testing::Eventually([] { return platform::RunningThreads() == 0; })) {
            Broken("library threads left after closing everything", 0, platform::RunningThreads());
        }
        if (machine_.OpenHandles() != 0) Broken("open driver handles left", 0, machine_.OpenHandles());
        if (machine_.Registrations() != 0) Broken("card registrations left", 0, machine_.Registrations());
        if (machine_.PendingWaits() != 0) Broken("interrupt waits left", 0, machine_.PendingWaits());
        if (machine_.EnabledInterrupts() != 0) Broken("enabled interrupts left", 0, machine_.EnabledInterrupts());
        if (foreign_ != nullptr) ExpectForeignCardUntouched();
    }

private:
    void ExpectForeignCardUntouched() const {
        for (std::uint32_t offset = 0; offset < GALVOR_BRIDGE_REGISTER_BYTES; offset += 4) {
            if (foreign_->BridgeRegister(offset) != foreignBridge_[offset / 4]) {
                Broken("a foreign card's bridge register was written", 0, offset);
            }
        }
        for (std::uint32_t offset = 0; offset < foreign_->BoardWindowBytes(); ++offset) {
            // The window is compared with zero and not with a snapshot, so this relies on a new
            // card's window starting out zeroed and on the harness never writing to it.
            if (foreign_->BoardWindow()[offset] != 0) Broken("a foreign card's window was written", 0, offset);
        }
    }

    // Seven of the thirteen entries are 1, 2 or 3, the boards that can have a card, so most draws
    // reach real work. 4 and 8 are valid but have no card; 0, 9 and the two large values are out
    // of range.
    std::uint32_t Board() {
        static constexpr std::array<std::uint32_t, 13> kNumbers = {0, 1, 2, 3, 1, 2, 3, 4, 8, 9, 0x80000001u,
                                                                   0xFFFFFFFFu, 1};
        return input_.PickValueInArray(kNumbers);
    }
    BoardState* Known(std::uint32_t board) { return IsBoardNumber(board) ? &boards[board - 1] : nullptr; }
    // Offsets around the ends of a window. With 16 bytes and a width of 2 the middle ones are 14,
    // the last that fits, 15, which runs over the end, then 16 and 17, which lie outside. Adding
    // the width to 0xFFFFFFFF wraps, so a bounds check made by plain addition would be caught.
    std::uint32_t Offset(std::uint32_t windowBytes, std::uint32_t unit) {
        const std::array<std::uint32_t, 10> offsets = {0,           1,           windowBytes - unit, windowBytes - 1,
                                                       windowBytes, windowBytes + 1, GALVOR_BRIDGE_INTERRUPT_CONTROL,       0x7FFFFFFFu,
                                                       0xFFFFFFFFu, GALVOR_BRIDGE_INTERRUPT_CONTROL + 1};
        return input_.PickValueInArray(offsets);
    }
    // A board without a card has no window to ask, so 256 stands in and the offsets stay
    // plausible.
    std::uint32_t WindowBytes(std::uint32_t board) {
        const BoardState* state = Known(board);
        return state != nullptr && state->card != nullptr ? state->card->BoardWindowBytes() : 256;
    }

    void Step() {
        switch (input_.ConsumeIntegralInRange(0, 16)) {
            case 0: ExpectAmong(GALVOR_DriverInit(), {0, 1}, "DriverInit"); break;
            case 1: LibraryWide([&] {
                // Detection orphans open boards (they stay registered): not
                // what an input should leave behind.
                for (std::uint32_t board = 1; board <= GALVOR_MAX_BOARDS; ++board) {
                    // Leaves only the lambda: with any board open the step does nothing, and
                    // LibraryWide still releases its locks.
                    if (GALVOR_ReadBoardStatus(board) != 0) return;
                }
                const std::uint32_t counted = GALVOR_DetectBoards();
                Trace("DetectBoards", 0, counted);
                // cards_ does not include the foreign card, so counting that one would show here.
                // The limit also holds while the simulator reports a false card count.
                if (counted > cards_) Broken("DetectBoards counted more boards than there are", 0, counted);
            }); break;
            case 2: ReadBoardId(); break;
            case 3: {
                const std::uint32_t board = Board();
                const int32_t wish = input_.ConsumeBool() ? 1 : 0;
                // Opening makes no note in stopped, so no board lock is needed.
                ExpectAmong(GALVOR_OpenBoard(board, wish), {0, 17, 19}, "OpenBoard", board);
                break;
            }
            case 4: {
                const std::uint32_t board = Board();
                ForBoard(board, [&] {
                    const int32_t result = GALVOR_CloseBoard(board);
                    ExpectAmong(result, {0, 16, 19, 23}, "CloseBoard", board);
                    if (result == 0) Known(board)->stopped = true;
                });
                break;
            }
            case 5: LibraryWide([] {
                ExpectAmong(GALVOR_CloseAll(), {0}, "CloseAll");
                NoteClosedBoards();
            }); break;
            case 6: {
                const int32_t status = GALVOR_ReadBoardStatus(Board());
                ExpectAmong(status, {0, 1}, "ReadBoardStatus");
                break;
            }
            case 7: Write(); break;
            case 8: Read(); break;
            case 9: {
                const std::uint32_t board = Board();
                const std::uint32_t mode = input_.ConsumeIntegralInRange<std::uint32_t>(0, 3);
                // One draw in eight passes a null callback, and so does every out-of-range board,
                // for which kCallbacks has no entry. The modes reach from 0 to 3, while the second
                // thread uses only 1 and 2 and does not accept code 22.
                const GalvorBoardCallback callback = input_.ConsumeIntegralInRange(0, 7) == 0 || !IsBoardNumber(board)
                                                   ? nullptr
                                                   : kCallbacks[board - 1];
                ExpectAmong(GALVOR_InstallCallBackFunc(board, mode, callback), {0, 4, 22}, "InstallCallBackFunc", board);
                break;
            }
            case 10: ExpectAmong(GALVOR_RemoveAllCallBackFunc(), {0}, "RemoveAllCallBackFunc"); break;
            case 11: {
                const std::uint32_t board = Board();
                ForBoard(board, [&] {
                    // A first callback may come before the enable returns.
                    if (BoardState* state = Known(board)) state->stopped = false;
                    // Neither result sets the note again. It stays clear until a disable or close
                    // returns 0 or a close-all finds the board closed.
                    ExpectAmong(GALVOR_EnableInt(board), {0, 4}, "EnableInt", board);
                });
                break;
            }
            case 12: {
                const std::uint32_t board = Board();
                ForBoard(board, [&] {
                    const int16_t result = GALVOR_DisableInt(board);
                    ExpectAmong(result, {0, 23}, "DisableInt", board);
                    if (result == 0 && Known(board) != nullptr) Known(board)->stopped = true;
                });
                break;
            }
            case 13: Raise(); break;
            case 14: {
                const std::uint32_t index = input_.ConsumeIntegralInRange<std::uint32_t>(0, cards_ - 1);
                Trace("drop input", index + 1, 0);
                boards[index].card->SetLocalInterrupt(false);
                break;
            }
            case 15: {
                BoardState& state = boards[input_.ConsumeIntegralInRange<std::uint32_t>(0, cards_ - 1)];
                state.behaviour = static_cast<Behaviour>(
                    input_.ConsumeIntegralInRange<int>(0, static_cast<int>(Behaviour::Count) - 1));
                state.other = Board();
                // The board number is recovered from the position in the array. Behaviour and
                // other board share one value: DisableOther, which is 7, aimed at board 3 is
                // printed as 703.
                Trace("callback behaviour", static_cast<std::uint32_t>(&state - boards.data()) + 1,
                      static_cast<long>(state.behaviour.load()) * 100 + state.other);
                break;
            }
            default: Fault(); break;
        }
    }

    // An out-of-range number becomes an empty optional, which BoardLocks reads as all boards, so
    // such a call runs with every note lock held. The call and its note belong in the same lambda,
    // under the same lock.
    template <typename Call>
    void ForBoard(std::uint32_t board, Call call) {
        BoardLocks locks(IsBoardNumber(board) ? std::optional<std::uint32_t>(board) : std::nullopt, BoardLocks::Only,
                         false);
        call();
    }
    // The library-wide lock comes before the board locks, as in Finish and in the CloseAll
    // behaviour. The mutexes are not recursive, so the call must not use ForBoard or LibraryWide
    // itself.
    template <typename Call>
    void LibraryWide(Call call) {
        const std::lock_guard<std::mutex> libraryWide(libraryWideCall);
        BoardLocks all(std::nullopt, BoardLocks::Only, false);
        call();
    }

    // Static, so it cannot reach the input or the machine, which belong to the first thread. It
    // works from its step and the global tables alone.
    static void RunSecond(const SecondStep& step) {
        switch (step.kind) {
            case SecondStep::Read: ReadUnit(step.board, step.unit, step.offset, false); break;
            case SecondStep::Write: WriteUnit(step.board, step.unit, step.offset, step.value); break;
            case SecondStep::Status: ExpectAmong(GALVOR_ReadBoardStatus(step.board), {0, 1}, "ReadBoardStatus"); break;
            case SecondStep::Id: {
                std::uint32_t id = 0;
                ExpectAmong(GALVOR_ReadBoardId(step.board, &id, &id, &id, &id), {0, 2, 18, 19}, "ReadBoardId");
                break;
            }
            case SecondStep::Install: {
                const GalvorBoardCallback callback = IsBoardNumber(step.board) ? kCallbacks[step.board - 1] : nullptr;
                // The value's lowest bit picks the mode: 8 gives 1 and 7 gives 2.
                ExpectAmong(GALVOR_InstallCallBackFunc(step.board, 1 + step.value % 2, callback), {0, 4},
                            "InstallCallBackFunc", step.board);
                break;
            }
            case SecondStep::RemoveAll: ExpectAmong(GALVOR_RemoveAllCallBackFunc(), {0}, "RemoveAllCallBackFunc"); break;
            case SecondStep::DriverInit:
            case SecondStep::Count: ExpectAmong(GALVOR_DriverInit(), {0, 1}, "DriverInit"); break;
        }
    }

    void ReadBoardId() {
        const std::uint32_t board = Board();
        // Distinct marks that a failed call must leave as they are. After a success the ids are
        // not compared with anything.
        std::array<std::uint32_t, 4> ids = {1, 2, 3, 4};
        const bool nulls = input_.ConsumeBool();
        const int32_t result = GALVOR_ReadBoardId(board, &ids[0], nulls ? nullptr : &ids[1], &ids[2],
                                                  nulls ? nullptr : &ids[3]);
        ExpectAmong(result, {0, 2, 18, 19}, "ReadBoardId", board);
        if (result != 0 && ids != std::array<std::uint32_t, 4>{1, 2, 3, 4}) {
            Broken("ReadBoardId wrote its out storage on failure", board, result);
        }
    }

    void Write() {
        const std::uint32_t board = Board();
        const std::uint32_t value = input_.ConsumeIntegral<std::uint32_t>();
        const int unit = input_.ConsumeIntegralInRange(0, 2);
        WriteUnit(board, unit, Offset(unit == 2 ? GALVOR_BRIDGE_REGISTER_BYTES : WindowBytes(board), 1u << unit), value);
    }

    static void WriteUnit(std::uint32_t board, int unit, std::uint32_t offset, std::uint32_t value) {
        int32_t result = 0;
        switch (unit) {
            case 0: result = GALVOR_WriteByte(board, offset, value); break;
            case 1: result = GALVOR_WriteWord(board, offset, value); break;
            default: result = GALVOR_WritePciDword(board, offset, value); break;
        }
        ExpectAmong(result, {0, 2, 16, 18, 19, 24}, "register write", board);
    }

    // The mark is cut to the width read, 0x5A for a byte and 0x5A5A for a word. It is checked only
    // after a failure, since a successful read may happen to return the same value.
    template <typename Unit, typename Export>
    static void ReadUnit(std::uint32_t board, std::uint32_t offset, bool null, Export read) {
        Unit value = static_cast<Unit>(0x5A5A5A5Au);
        const int32_t result = read(board, offset, null ? nullptr : &value);
        ExpectAmong(result, {0, 2, 16, 18, 19, 24}, "register read", board);
        if (null && result == 0) Broken("a read into a null pointer succeeded", board);
        if (result != 0 && value != static_cast<Unit>(0x5A5A5A5Au)) Broken("a failed read wrote its out storage", board);
    }

    static void ReadUnit(std::uint32_t board, int unit, std::uint32_t offset, bool null) {
        switch (unit) {
            case 0: ReadUnit<std::uint8_t>(board, offset, null, GALVOR_ReadByte); break;
            case 1: ReadUnit<std::uint16_t>(board, offset, null, GALVOR_ReadWord); break;
            default: ReadUnit<std::uint32_t>(board, offset, null, GALVOR_ReadPciDword);
        }
    }

    void Read() {
        const std::uint32_t board = Board();
        const int unit = input_.ConsumeIntegralInRange(0, 2);
        const bool null = input_.ConsumeIntegralInRange(0, 7) == 0;
        ReadUnit(board, unit, Offset(unit == 2 ? GALVOR_BRIDGE_REGISTER_BYTES : WindowBytes(board), 1u << unit), null);
    }

    // Raises a board's input; waits a little for its callback, or not at all.
    void Raise() {
        BoardState& state = boards[input_.ConsumeIntegralInRange<std::uint32_t>(0, cards_ - 1)];
        const bool wait = input_.ConsumeBool();
        // Taken before the input is raised; otherwise a quick callback would already be in the
        // count and the wait would miss it.
        const int before = state.calls;
        state.card->SetLocalInterrupt(true);
        if (wait) testing::Eventually([&] { return state.calls > before; }, kCallbackWait);
        Trace("raise input, callbacks", static_cast<std::uint32_t>(&state - boards.data()) + 1, state.calls - before);
    }

    // A fault stays in force for later steps until another draw changes it or Finish clears it.
    void Fault() {
        switch (input_.ConsumeIntegralInRange(0, 4)) {
            case 0: {
                const std::uint32_t code = input_.PickValueInArray(kRequestCodes);
                sim::Serving serving = input_.PickValueInArray(
                    {sim::Serving::Normal, sim::Serving::NotServed, sim::Serving::FalseSuccess});
                // A driver that never releases an interrupt or a card leaves
                // the library holding a device that no reset within one
                // process can take back; the fault matrix covers those.
                const bool releases = code == GALVOR_REQUEST_INTERRUPT_DISABLE || code == GALVOR_REQUEST_CARD_UNREGISTER;
                // Only NotServed is replaced for the two releasing requests; FalseSuccess remains
                // possible for them.
                if (releases && serving == sim::Serving::NotServed) serving = sim::Serving::Normal;
                Trace("serving of request code (low byte) as", code & 0xFF, static_cast<long>(serving));
                machine_.SetServing(code, serving);
                break;
            }
            case 1: {
                const bool ok = input_.ConsumeBool();
                Trace("enable ok", 0, ok);
                machine_.SetEnableOk(ok);
                break;
            }
            case 2: {
                const bool refuse = input_.ConsumeBool();
                Trace("refuse registrations", 0, refuse);
                machine_.RefuseRegistrations(refuse);
                break;
            }
            case 3: {
                const std::optional<std::uint32_t> count = ReportedCount();
                Trace("reported card count (-1: true)", 0, count ? static_cast<long>(*count) : -1);
                machine_.SetReportedCardCount(count);
                break;
            }
            default: {
                const std::optional<std::uint32_t> count = ReportedCount();
                Trace("reported item count (-1: true)", 0, count ? static_cast<long>(*count) : -1);
                machine_.SetReportedItemCount(count);
                break;
            }
        }
    }
    // Half the draws give an empty optional, which means the true count. The others run from 0 to
    // the largest 32-bit value, to test loops and buffers sized by what the driver reports.
    std::optional<std::uint32_t> ReportedCount() {
        static constexpr std::array<std::uint32_t, 6> kCounts = {0, 1, 3, 20, 31, 0xFFFFFFFFu};
        if (input_.ConsumeBool()) return std::nullopt;
        return input_.PickValueInArray(kCounts);
    }

    FuzzedDataProvider& input_;
    // Lives as long as the Run, and the card pointers in boards and foreign_ refer to cards added
    // to it.
    sim::Machine machine_;
    std::uint32_t cards_ = 0;
    sim::PciCard* foreign_ = nullptr;
    std::array<std::uint32_t, GALVOR_BRIDGE_REGISTER_BYTES / 4> foreignBridge_{};
    std::vector<SecondStep> second_;
};

}  // namespace
}  // namespace galvor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace galvor;
    // The fuzzer calls this again and again in one process, so globals carry over. The thread id
    // is set and the library reset before a new Run builds its machine, and Finish must come last,
    // while that machine still exists.
    fuzz::applicationThread = std::this_thread::get_id();
    galvor::testing::ResetLibrary();
    FuzzedDataProvider input(data, size);
    fuzz::Run run(input);
    run.Steps();
    run.Finish();
    return 0;
}
