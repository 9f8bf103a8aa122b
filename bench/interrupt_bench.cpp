// The interrupt path through the exports and the simulated bridge: from the
// board's input going active to the callback's entry, and from the
// callback's return to the bridge's register showing the interrupt enabled
// again, in the same run as a bare hand-off between two threads and as the
// simulated driver's own wait; sustained interrupt rates; and the CPU time
// an enabled board costs while no interrupt comes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/board_state.h"
#include "bridge/bridge_device.h"
#include "comparison.h"
#include "simulated_boards.h"

namespace galvor::bench {
namespace {

using std::chrono::steady_clock;

constexpr std::uint32_t kControl = 0x4C;
constexpr std::uint32_t kArmed = 0x41;          // local interrupt 1 and the PCI interrupt enabled
constexpr std::uint32_t kEnablingValue = 0x43;  // what the library writes for an active-high input
constexpr int kRounds = 20000;
constexpr auto kRoundDeadline = std::chrono::seconds(10);
constexpr auto kSustainedRun = std::chrono::seconds(2);
constexpr auto kIdleBaselineRun = std::chrono::seconds(1);
constexpr auto kIdleRun = std::chrono::seconds(2);
constexpr auto kSettle = std::chrono::milliseconds(100);

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// What a board's callback saw, noted by the thread that ran it.
struct Probe {
    std::atomic<std::int64_t> entered{0};
    std::atomic<std::int64_t> returned{0};
    std::atomic<std::uint32_t> calls{0};
    sim::PciCard* card = nullptr;
};
std::array<Probe, board::kBoardSlots> probes;

// Notes its entry, acknowledges the board's input at once, notes its return.
template <std::size_t Index>
void GALVOR_CALL Callback() {
    Probe& probe = probes[Index];
    probe.entered.store(Now(), std::memory_order_relaxed);
    probe.card->SetLocalInterrupt(false);
    probe.returned.store(Now(), std::memory_order_relaxed);
    probe.calls.fetch_add(1, std::memory_order_release);
}

template <std::size_t... Index>
constexpr std::array<BoardCallback, sizeof...(Index)> MakeCallbacks(std::index_sequence<Index...>) {
    return {Callback<Index>...};
}
constexpr auto kCallbacks = MakeCallbacks(std::make_index_sequence<board::kBoardSlots>());

void AttachProbes(const SimulatedBoards& boards) {
    for (std::size_t i = 0; i < boards.cards.size(); ++i) {
        probes[i].calls = 0;
        probes[i].card = boards.cards[i];
    }
}

// Installs the callbacks and enables the interrupts of boards 1 to `count`;
// disables them again at the end.
class EnabledBoards {
public:
    explicit EnabledBoards(int count) : count_(count) {
        for (int board = 1; board <= count; ++board) {
            ready_ = ready_ &&
                     GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, kCallbacks[board - 1]) == 0 &&
                     GALVOR_EnableInt(board) == 0;
        }
    }
    ~EnabledBoards() {
        for (int board = 1; board <= count_; ++board) GALVOR_DisableInt(board);
    }
    EnabledBoards(const EnabledBoards&) = delete;
    EnabledBoards& operator=(const EnabledBoards&) = delete;
    bool ready() const { return ready_; }

private:
    int count_;
    bool ready_ = true;
};

// Waits until the machine has an interrupt wait blocked in the driver.
void AwaitPendingWait(const sim::Machine& machine) {
    while (machine.PendingWaits() == 0) std::this_thread::yield();
}

// The library: board 1's interrupt enabled through the exports, its callback
// run on the library's wait thread, the bridge re-armed by its re-arm thread.
class LibraryPath {
public:
    explicit LibraryPath(SimulatedBoards& boards) : boards_(boards), enabled_(1) {}
    bool ready() const { return enabled_.ready(); }
    void Prepare() { AwaitPendingWait(boards_.machine); }
    void Raise() { boards_.cards[0]->SetLocalInterrupt(true); }

private:
    SimulatedBoards& boards_;
    EnabledBoards enabled_;
};

// The simulated driver alone: a thread of the benchmark's own waits in the
// driver on board 1's interrupt, with the same kill command, calls the same
// callback and re-enables the bridge's interrupt inline right after it.
class DriverPath {
public:
    explicit DriverPath(SimulatedBoards& boards)
        : boards_(boards), registers_(boards.LibraryView(1, bridge::BridgeRegisterSpace)),
          device_(boards.machine.Device()), handle_(device_.open(device_.context)) {
        kill_.command = PortWriteImm32;
        kill_.address = boards.cards[0]->Item(bridge::BridgeRegisterIoSpace).base + kControl;
        record_.interruptHandle = board::boardTable.devices[0]->interruptRecord.interruptHandle;
        record_.options = GALVOR_INTERRUPT_OPTIONS;
        record_.commandList = static_cast<GalvorAddress>(reinterpret_cast<std::uintptr_t>(&kill_));
        record_.commandCount = 1;
        Request(GALVOR_REQUEST_INTERRUPT_ENABLE, record_);
        if (record_.enableOk == 0) return;
        StoreRegister(registers_, kControl, kEnablingValue);
        waiter_ = std::thread([this] { Wait(); });
    }
    ~DriverPath() {
        if (waiter_.joinable()) {
            InterruptRecord disable = record_;
            Request(GALVOR_REQUEST_INTERRUPT_DISABLE, disable);
            waiter_.join();
        }
        device_.close(device_.context, handle_);
    }
    DriverPath(const DriverPath&) = delete;
    DriverPath& operator=(const DriverPath&) = delete;

    bool ready() const { return waiter_.joinable(); }
    void Prepare() { AwaitPendingWait(boards_.machine); }
    void Raise() { boards_.cards[0]->SetLocalInterrupt(true); }

private:
    bool Request(std::uint32_t code, InterruptRecord& record) const {
        return device_.control(device_.context, handle_, code, &record, sizeof record) != 0;
    }
    void Wait() {
        for (;;) {
            InterruptRecord wait = record_;
            if (!Request(GALVOR_REQUEST_INTERRUPT_WAIT, wait) || wait.stopped != 0) return;
            Callback<0>();
            StoreRegister(registers_, kControl, kEnablingValue);
        }
    }

    SimulatedBoards& boards_;
    std::uint8_t* registers_;
    GalvorDevice device_;
    std::int32_t handle_;
    TransferRecord kill_{};
    InterruptRecord record_{};
    std::thread waiter_;
};

// A bare hand-off: a thread blocked on a condition variable, woken by the
// raising thread, calls the same callback and re-enables the bridge's
// interrupt inline right after it.
class HandOffPath {
public:
    explicit HandOffPath(SimulatedBoards& boards)
        : registers_(boards.LibraryView(1, bridge::BridgeRegisterSpace)), waiter_([this] { Wait(); }) {}
    ~HandOffPath() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        waiter_.join();
    }
    HandOffPath(const HandOffPath&) = delete;
    HandOffPath& operator=(const HandOffPath&) = delete;

    bool ready() const { return true; }
    void Prepare() {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (waiting_) break;
            lock.unlock();
            std::this_thread::yield();
        }
        StoreRegister(registers_, kControl, 0);  // what the kill command does on an interrupt
    }
    void Raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        wake_.notify_one();
    }

private:
    void Wait() {
        std::unique_lock lock(mutex_);
        for (;;) {
            waiting_ = true;
            wake_.wait(lock, [this] { return raised_ || stop_; });
            waiting_ = false;
            if (stop_) return;
            raised_ = false;
            lock.unlock();
            Callback<0>();
            StoreRegister(registers_, kControl, kEnablingValue);
            lock.lock();
        }
    }

    std::uint8_t* registers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool waiting_ = false;
    bool raised_ = false;
    bool stop_ = false;
    std::thread waiter_;  // last: it starts once the rest is in place
};

void ReportPercentiles(benchmark::State& state, const std::string& name, std::vector<std::int64_t>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double fraction) {
        const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()));
        return static_cast<double>(samples[std::min(rank, samples.size() - 1)]);
    };
    state.counters[name + "_p50_ns"] = at(0.50);
    state.counters[name + "_p99_ns"] = at(0.99);
}

// One round per iteration: the input goes active, the callback runs and
// returns, and the bridge's register shows the interrupt enabled again.
template <typename Path>
void InterruptLatency(benchmark::State& state) {
    SimulatedBoards boards(state, 1, {}, 1);
    if (!boards.ready()) return;
    AttachProbes(boards);
    Path path(boards);
    if (!path.ready()) {
        state.SkipWithError("the interrupt could not be enabled");
        return;
    }
    const std::uint8_t* registers = boards.BridgeRegisters(1);
    const Probe& probe = probes[0];
    std::vector<std::int64_t> entry;
    std::vector<std::int64_t> rearm;
    entry.reserve(static_cast<std::size_t>(state.max_iterations));
    rearm.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        path.Prepare();
        const std::uint32_t before = probe.calls.load(std::memory_order_acquire);
        const std::int64_t raised = Now();
        path.Raise();
        // The register reads enabled again only after the callback: the kill
        // command cleared it when the interrupt came.
        std::int64_t armed = 0;
        for (std::uint32_t pass = 1;; ++pass) {
            if ((LoadRegister(registers, kControl) & kArmed) == kArmed &&
                probe.calls.load(std::memory_order_acquire) != before) {
                armed = Now();
                break;
            }
            if (pass % 4096 == 0 && Now() - raised > std::chrono::nanoseconds(kRoundDeadline).count()) break;
        }
        if (armed == 0) {
            state.SkipWithError("an interrupt was not delivered and re-armed");
            break;
        }
        entry.push_back(probe.entered.load(std::memory_order_relaxed) - raised);
        rearm.push_back(armed - probe.returned.load(std::memory_order_relaxed));
    }
    ReportPercentiles(state, "entry", entry);
    ReportPercentiles(state, "rearm", rearm);
}

// Raises each board's input as soon as its bridge is re-armed after the
// previous callback, for a fixed time, and counts the callbacks.
void SustainedInterrupts(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    SimulatedBoards boards(state, count, {}, 1);
    if (!boards.ready()) return;
    AttachProbes(boards);
    EnabledBoards enabled(count);
    if (!enabled.ready()) {
        state.SkipWithError("the interrupts could not be enabled");
        return;
    }
    std::vector<const std::uint8_t*> registers;
    for (int board = 1; board <= count; ++board) registers.push_back(boards.BridgeRegisters(board));
    std::vector<std::uint32_t> delivered(count, 0);
    std::vector<bool> raised(count, false);
    std::uint64_t callbacks = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = steady_clock::now();
        auto now = start;
        for (; now - start < kSustainedRun; now = steady_clock::now()) {
            for (int i = 0; i < count; ++i) {
                const std::uint32_t calls = probes[i].calls.load(std::memory_order_acquire);
                if (calls != delivered[i]) {
                    callbacks += calls - delivered[i];
                    delivered[i] = calls;
                    raised[i] = false;
                }
                if (!raised[i] && (LoadRegister(registers[i], kControl) & kArmed) == kArmed) {
                    boards.cards[i]->SetLocalInterrupt(true);
                    raised[i] = true;
                }
            }
        }
        seconds = std::chrono::duration<double>(now - start).count();
    }
    state.counters["interrupts_per_second"] = static_cast<double>(callbacks) / seconds;
    state.counters["per_board"] = static_cast<double>(callbacks) / seconds / count;
}

std::set<int> ProcessThreads() {
    std::set<int> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        threads.insert(std::stoi(entry.path().filename().string()));
    }
    return threads;
}

// The CPU time a thread of this process has run, from the scheduler's count.
double ThreadCpuSeconds(int thread) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    return nanoseconds * 1e-9;
}

double ProcessCpuSeconds() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// CPU time over wall time, in cores, while the calling thread sleeps: of the
// whole process and of the given threads.
struct Cores {
    double process;
    double threads;
};
Cores MeasureCores(steady_clock::duration span, const std::vector<int>& threads) {
    const auto sum = [&threads] {
        double seconds = 0;
        for (int thread : threads) seconds += ThreadCpuSeconds(thread);
        return seconds;
    };
    const auto start = steady_clock::now();
    const double process = ProcessCpuSeconds();
    const double threadsBefore = sum();
    std::this_thread::sleep_for(span);
    const double threadsAfter = sum();
    const double wall = std::chrono::duration<double>(steady_clock::now() - start).count();
    return {(ProcessCpuSeconds() - process) / wall, (threadsAfter - threadsBefore) / wall};
}

// With the boards open but no interrupt enabled, then with every board's
// interrupt enabled and none coming: the library's own threads (those the
// enabling started) and the whole process above its idle figure.
void IdleCpu(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    SimulatedBoards boards(state, count, {}, 1);
    if (!boards.ready()) return;
    AttachProbes(boards);
    for (auto _ : state) {
        const double idle = MeasureCores(kIdleBaselineRun, {}).process;
        const std::set<int> before = ProcessThreads();
        EnabledBoards enabled(count);
        if (!enabled.ready()) {
            state.SkipWithError("the interrupts could not be enabled");
            break;
        }
        std::this_thread::sleep_for(kSettle);
        std::vector<int> started;
        for (int thread : ProcessThreads()) {
            if (before.count(thread) == 0) started.push_back(thread);
        }
        const Cores busy = MeasureCores(kIdleRun, started);
        state.counters["library_threads"] = static_cast<double>(started.size());
        state.counters["library_cores_per_board"] = busy.threads / count;
        state.counters["process_cores_per_board"] = (busy.process - idle) / count;
        state.counters["process_cores_idle"] = idle;
    }
}

[[maybe_unused]] const bool registered = [] {
    using Benchmark = void (*)(benchmark::State&);
    const std::pair<const char*, Benchmark> latencies[] = {
        {"Interrupt/library", InterruptLatency<LibraryPath>},
        {"Interrupt/driver", InterruptLatency<DriverPath>},
        {"Interrupt/handoff", InterruptLatency<HandOffPath>},
    };
    for (const auto& [name, run] : latencies) {
        benchmark::RegisterBenchmark(name, run)
            ->Iterations(kRounds)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    const std::pair<const char*, Benchmark> perBoardCounts[] = {
        {"Interrupt/sustained", SustainedInterrupts},
        {"Interrupt/idle_cpu", IdleCpu},
    };
    for (const auto& [name, run] : perBoardCounts) {
        benchmark::RegisterBenchmark(name, run)
            ->ArgName("boards")
            ->Arg(1)
            ->Arg(8)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    Compare({
        {"Interrupt/library", "Interrupt/handoff", "entry_p50_ns", 1.2},
        {"Interrupt/library", "Interrupt/handoff", "entry_p99_ns", 1.5},
        {"Interrupt/library", "Interrupt/handoff", "rearm_p50_ns", 0},
        {"Interrupt/library", "Interrupt/handoff", "rearm_p99_ns", 0},
        {"Interrupt/library", "Interrupt/driver", "entry_p50_ns", 0},
        {"Interrupt/library", "Interrupt/driver", "entry_p99_ns", 0},
        {"Interrupt/library", "Interrupt/driver", "rearm_p50_ns", 0},
        {"Interrupt/library", "Interrupt/driver", "rearm_p99_ns", 0},
    });
    return true;
}();

}  // namespace
}  // namespace galvor::bench
