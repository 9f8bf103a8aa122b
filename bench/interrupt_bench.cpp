// The interrupt path through the exports and the simulated bridge, on both
// re-arm paths: from the board's input going active to the callback's
// entry, and from the callback's return to the bridge's register showing the
// interrupt enabled again, in the same run as a bare hand-off between two
// threads and as the simulated driver's own wait; sustained interrupt rates
// against two threads ping-ponging through condition variables; and the CPU
// time an enabled board costs while no interrupt comes. Each runs on an
// idle machine and again with every core kept busy by other processes.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "board/library.h"
#include "board_callbacks.h"
#include "bridge/bridge_device.h"
#include "comparison.h"
#include "galvor_bridge.h"
#include "interrupt/board_interrupt.h"
#include "simulated_boards.h"

namespace galvor::bench {
namespace {

using std::chrono::steady_clock;

constexpr std::uint32_t kArmed = GALVOR_BRIDGE_LOCAL1_ENABLE | GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE;
// What the library writes for an active-high input.
constexpr std::uint32_t kEnablingValue = kArmed | GALVOR_BRIDGE_LOCAL1_ACTIVE_HIGH;
constexpr int kRounds = 20000;
constexpr int kEnableRounds = 2000;
// Rounds stop early once this is spent: on a busy machine a round can take
// milliseconds.
constexpr auto kLatencyBudget = std::chrono::seconds(3);
constexpr auto kRoundDeadline = std::chrono::seconds(10);
constexpr auto kSustainedRun = std::chrono::seconds(2);
constexpr auto kIdleBaselineRun = std::chrono::seconds(1);
constexpr auto kIdleRun = std::chrono::seconds(2);
constexpr auto kSettle = std::chrono::milliseconds(100);

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

enum class Load { Idle, Busy };

// Every core kept busy by a process of its own at normal priority, from
// construction to destruction.
class MachineLoad {
public:
    explicit MachineLoad(Load load) {
        if (load == Load::Idle) return;
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                for (;;) asm volatile("" ::: "memory");
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~MachineLoad() {
        for (pid_t child : children_) kill(child, SIGKILL);
        for (pid_t child : children_) waitpid(child, nullptr, 0);
    }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

private:
    std::vector<pid_t> children_;
};

// The benchmark's own thread plays the boards: it raises their inputs and
// watches their registers. Hardware does not wait for a time slice, so on a
// busy machine this thread runs at a real-time priority while it measures
// (where the system lets it), and only the library's threads and the
// baselines' compete with the load. Threads started meanwhile would
// inherit the priority, so everything is started before.
class PlayingTheBoards {
public:
    PlayingTheBoards() {
        sched_param realTime{};
        realTime.sched_priority = 1;
        raised_ = pthread_getschedparam(pthread_self(), &policy_, &param_) == 0 &&
                  pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
    }
    ~PlayingTheBoards() {
        if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    PlayingTheBoards(const PlayingTheBoards&) = delete;
    PlayingTheBoards& operator=(const PlayingTheBoards&) = delete;

private:
    bool raised_ = false;
    int policy_ = SCHED_OTHER;
    sched_param param_{};
};

Load LoadOf(const benchmark::State& state) { return state.range(0) != 0 ? Load::Busy : Load::Idle; }

// What a board's callback saw, noted by the thread that ran it.
struct Probe {
    std::atomic<std::int64_t> entered{0};
    std::atomic<std::int64_t> returned{0};
    std::atomic<std::uint32_t> calls{0};
    sim::PciCard* card = nullptr;
};
std::array<Probe, GALVOR_MAX_BOARDS> probes;

// Notes its entry, acknowledges the board's input at once, notes its return.
void Callback(std::uint32_t board) {
    Probe& probe = probes[board - 1];
    probe.entered.store(Now(), std::memory_order_relaxed);
    probe.card->SetLocalInterrupt(false);
    probe.returned.store(Now(), std::memory_order_relaxed);
    probe.calls.fetch_add(1, std::memory_order_release);
}
constexpr const auto& kCallbacks = kBoardCallbacks<Callback>;

void AttachProbes(const SimulatedBoards& boards) {
    for (std::size_t i = 0; i < boards.cards.size(); ++i) {
        probes[i].calls = 0;
        probes[i].card = boards.cards[i];
    }
}

// Installs the callbacks and enables the interrupts of boards 1 to `count`
// on the given re-arm path; disables them again at the end.
class EnabledBoards {
public:
    EnabledBoards(int count, interrupt::RearmPath path) : count_(count) {
        board::SetRearmPath(path);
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
// run on the library's wait thread, the bridge re-armed on the given path.
template <interrupt::RearmPath kPath>
class LibraryPath {
public:
    explicit LibraryPath(SimulatedBoards& boards) : boards_(boards), enabled_(1, kPath) {}
    bool ready() const { return enabled_.ready(); }
    void Prepare() { AwaitPendingWait(boards_.machine); }
    void Raise() { boards_.cards[0]->SetLocalInterrupt(true); }

private:
    SimulatedBoards& boards_;
    EnabledBoards enabled_;
};

// The simulated driver alone: a thread of the benchmark's own waits in the
// driver on board 1's interrupt, with the same kill command, calls the same
// callback and re-enables the bridge's interrupt inline right after it. The
// card is the path's own: the library closes it, and the path registers it
// with its interrupt as an open does.
class DriverPath {
public:
    explicit DriverPath(SimulatedBoards& boards)
        : boards_(boards), device_(boards.machine.Device()), handle_(device_.open(device_.context)) {
        GALVOR_CloseBoard(1);
        GalvorPciCardInfoRecord info{};
        info.slot = boards.cards[0]->location();
        Request(GALVOR_REQUEST_PCI_CARD_INFO, info);
        registration_.resources = info.resources;
        for (GalvorCardItem& item : registration_.resources.items) {
            if (item.type == GALVOR_ITEM_INTERRUPT) item.notShareable = 0;
        }
        Request(GALVOR_REQUEST_CARD_REGISTER, registration_);
        if (registration_.cardHandle == 0) return;
        // A default board's items: BAR0 (the bridge's registers, mapped), BAR1, BAR2, the interrupt.
        const GalvorCardItem* items = registration_.resources.items;
        registers_ = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(items[0].userAddress));
        kill_.command = GALVOR_PORT_WRITE_IMM32;
        kill_.address = boards.cards[0]->Item(bridge::BridgeRegisterIoSpace).base + GALVOR_BRIDGE_INTERRUPT_CONTROL;
        record_.interruptHandle = items[3].word2.interruptHandle;
        record_.options = GALVOR_INTERRUPT_OPTIONS;
        record_.commandList = GalvorAddressOf(&kill_);
        record_.commandCount = 1;
        Request(GALVOR_REQUEST_INTERRUPT_ENABLE, record_);
        if (record_.enableOk == 0) return;
        StoreRegister(registers_, GALVOR_BRIDGE_INTERRUPT_CONTROL, kEnablingValue);
        waiter_ = std::thread([this] { Wait(); });
    }
    ~DriverPath() {
        if (waiter_.joinable()) {
            GalvorInterruptRecord disable = record_;
            Request(GALVOR_REQUEST_INTERRUPT_DISABLE, disable);
            waiter_.join();
        }
        if (registration_.cardHandle != 0) Request(GALVOR_REQUEST_CARD_UNREGISTER, registration_);
        device_.close(device_.context, handle_);
    }
    DriverPath(const DriverPath&) = delete;
    DriverPath& operator=(const DriverPath&) = delete;

    bool ready() const { return waiter_.joinable(); }
    void Prepare() { AwaitPendingWait(boards_.machine); }
    void Raise() { boards_.cards[0]->SetLocalInterrupt(true); }

private:
    template <typename Record>
    bool Request(std::uint32_t code, Record& record) const {
        return device_.control(device_.context, handle_, code, &record, sizeof record) != 0;
    }
    void Wait() {
        for (;;) {
            GalvorInterruptRecord wait = record_;
            if (!Request(GALVOR_REQUEST_INTERRUPT_WAIT, wait) || wait.stopped != 0) return;
            Callback(1);
            StoreRegister(registers_, GALVOR_BRIDGE_INTERRUPT_CONTROL, kEnablingValue);
        }
    }

    SimulatedBoards& boards_;
    GalvorDevice device_;
    std::int32_t handle_;
    GalvorCardRegistrationRecord registration_{};
    std::uint8_t* registers_ = nullptr;
    GalvorTransferRecord kill_{};
    GalvorInterruptRecord record_{};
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
        StoreRegister(registers_, GALVOR_BRIDGE_INTERRUPT_CONTROL, 0);  // what the kill command does on an interrupt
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
            Callback(1);
            StoreRegister(registers_, GALVOR_BRIDGE_INTERRUPT_CONTROL, kEnablingValue);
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
    const MachineLoad load(LoadOf(state));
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
    const auto budgetEnd = steady_clock::now() + kLatencyBudget;
    const PlayingTheBoards playing;
    for (auto _ : state) {
        if (steady_clock::now() > budgetEnd) continue;  // the budget is spent: the remaining rounds are skipped
        path.Prepare();
        const std::uint32_t before = probe.calls.load(std::memory_order_acquire);
        const std::int64_t raised = Now();
        path.Raise();
        // The register reads enabled again only after the callback: the kill
        // command cleared it when the interrupt came.
        std::int64_t armed = 0;
        for (std::uint32_t pass = 1;; ++pass) {
            if ((LoadRegister(registers, GALVOR_BRIDGE_INTERRUPT_CONTROL) & kArmed) == kArmed &&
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
    state.counters["rounds"] = static_cast<double>(entry.size());
}

// Raises each board's input as soon as its bridge is re-armed after the
// previous callback, for a fixed time, and counts the callbacks.
template <interrupt::RearmPath kPath>
void SustainedInterrupts(benchmark::State& state) {
    const MachineLoad load(LoadOf(state));
    const auto count = static_cast<int>(state.range(1));
    SimulatedBoards boards(state, count, {}, 1);
    if (!boards.ready()) return;
    AttachProbes(boards);
    EnabledBoards enabled(count, kPath);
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
    const PlayingTheBoards playing;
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
                if (!raised[i] && (LoadRegister(registers[i], GALVOR_BRIDGE_INTERRUPT_CONTROL) & kArmed) == kArmed) {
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

// The baseline of a sustained rate: two threads handing a turn back and
// forth through condition variables, one round trip per interrupt.
void PingPong(benchmark::State& state) {
    const MachineLoad load(LoadOf(state));
    std::mutex mutex;
    std::condition_variable turned;
    bool ball = false;  // true: the partner's turn
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            turned.wait(lock, [&] { return ball || stop; });
            if (stop) return;
            ball = false;
            turned.notify_all();
        }
    });
    std::uint64_t trips = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = steady_clock::now();
        auto now = start;
        for (; now - start < kSustainedRun; now = steady_clock::now()) {
            std::unique_lock lock(mutex);
            ball = true;
            turned.notify_all();
            turned.wait(lock, [&] { return !ball; });
            ++trips;
        }
        seconds = std::chrono::duration<double>(now - start).count();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    turned.notify_all();
    partner.join();
    state.counters["interrupts_per_second"] = static_cast<double>(trips) / seconds;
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
template <interrupt::RearmPath kPath>
void IdleCpu(benchmark::State& state) {
    const MachineLoad load(LoadOf(state));
    const auto count = static_cast<int>(state.range(1));
    SimulatedBoards boards(state, count, {}, 1);
    if (!boards.ready()) return;
    AttachProbes(boards);
    for (auto _ : state) {
        const double idle = MeasureCores(kIdleBaselineRun, {}).process;
        const std::set<int> before = ProcessThreads();
        EnabledBoards enabled(count, kPath);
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

// One enable and disable of board 1's interrupt (with the install each
// enable needs): the start and the stop of the board's two threads.
void EnableDisable(benchmark::State& state) {
    const MachineLoad load(LoadOf(state));
    SimulatedBoards boards(state, 1, {}, 1);
    if (!boards.ready()) return;
    AttachProbes(boards);
    board::SetRearmPath(interrupt::RearmPath::Sleeping);
    std::int64_t enabling = 0;
    std::int64_t disabling = 0;
    for (auto _ : state) {
        const std::int64_t start = Now();
        const bool enabled =
            GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, kCallbacks[0]) == 0 && GALVOR_EnableInt(1) == 0;
        const std::int64_t between = Now();
        if (!enabled || GALVOR_DisableInt(1) != 0) {
            state.SkipWithError("the interrupt could not be enabled and disabled");
            break;
        }
        enabling += between - start;
        disabling += Now() - between;
    }
    const auto rounds = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["enable_us"] = static_cast<double>(enabling) / rounds / 1000;
    state.counters["disable_us"] = static_cast<double>(disabling) / rounds / 1000;
}

// The baseline: one thread created and joined.
void ThreadCreateJoin(benchmark::State& state) {
    const MachineLoad load(LoadOf(state));
    for (auto _ : state) {
        std::thread thread([] {});
        thread.join();
    }
}

using Benchmark = void (*)(benchmark::State&);
using interrupt::RearmPath;

constexpr const char* kLoads[] = {"idle", "busy"};

void RegisterForEachLoad(const std::string& name, Benchmark run, const std::vector<std::int64_t>& boardCounts,
                         int repetitions) {
    for (std::int64_t load = 0; load < 2; ++load) {
        for (std::int64_t boards : boardCounts) {
            std::string full = name + "/" + kLoads[load];
            if (boards > 0) full += "/boards:" + std::to_string(boards);
            auto* benchmark = benchmark::RegisterBenchmark(full.c_str(), run)
                                  ->Args({load, boards})
                                  ->Iterations(boards > 0 ? 1 : kRounds)
                                  ->Unit(benchmark::kMillisecond)
                                  ->UseRealTime();
            if (repetitions > 1) benchmark->Repetitions(repetitions)->ReportAggregatesOnly(true);
        }
    }
}

[[maybe_unused]] const bool registered = [] {
    const std::pair<const char*, Benchmark> latencies[] = {
        {"Interrupt/sleeping", InterruptLatency<LibraryPath<RearmPath::Sleeping>>},
        {"Interrupt/spinning", InterruptLatency<LibraryPath<RearmPath::Spinning>>},
        {"Interrupt/driver", InterruptLatency<DriverPath>},
        {"Interrupt/handoff", InterruptLatency<HandOffPath>},
    };
    for (const auto& [name, run] : latencies) RegisterForEachLoad(name, run, {0}, 3);
    RegisterForEachLoad("Sustained/sleeping", SustainedInterrupts<RearmPath::Sleeping>, {1, 8}, 1);
    RegisterForEachLoad("Sustained/spinning", SustainedInterrupts<RearmPath::Spinning>, {1, 8}, 1);
    RegisterForEachLoad("Sustained/pingpong", PingPong, {1}, 1);
    RegisterForEachLoad("IdleCpu/sleeping", IdleCpu<RearmPath::Sleeping>, {1, 8}, 1);
    RegisterForEachLoad("IdleCpu/spinning", IdleCpu<RearmPath::Spinning>, {1, 8}, 1);
    for (const auto& [name, run] : {std::pair<const char*, Benchmark>{"EnableDisable/sleeping", EnableDisable},
                                    std::pair<const char*, Benchmark>{"ThreadCreateJoin", ThreadCreateJoin}}) {
        for (std::int64_t load = 0; load < 2; ++load) {
            benchmark::RegisterBenchmark((std::string(name) + "/" + kLoads[load]).c_str(), run)
                ->Args({load, 0})
                ->Iterations(kEnableRounds)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }

    for (const std::string load : kLoads) {
        const bool busy = load == "busy";
        const std::string sleeping = "Interrupt/sleeping/" + load;
        const std::string spinning = "Interrupt/spinning/" + load;
        const std::string handoff = "Interrupt/handoff/" + load;
        const std::string driver = "Interrupt/driver/" + load;
        const std::string sustained = "Sustained/sleeping/" + load + "/boards:";
        const std::string spinningSustained = "Sustained/spinning/" + load + "/boards:";
        Compare({
            {sleeping, handoff, "entry_p50_ns", 0},
            {sleeping, handoff, "entry_p99_ns", busy ? 1.5 : 0.0},
            {sleeping, driver, "entry_p99_ns", 0},
            {spinning, handoff, "entry_p99_ns", 0},
            {sleeping, "", "rearm_p50_ns", 0},
            {sleeping, "", "rearm_p99_ns", busy ? 10000.0 : 0},
            {spinning, "", "rearm_p99_ns", 0},
            {handoff, "", "rearm_p99_ns", 0},
            {sleeping, spinning, "rearm_p50_ns", busy ? 0.0 : 1.0},
            {sustained + "1", "Sustained/pingpong/" + load + "/boards:1", "interrupts_per_second", busy ? 0.5 : 0.0, true},
            {spinningSustained + "1", "Sustained/pingpong/" + load + "/boards:1", "interrupts_per_second", 0, true},
            {sustained + "1", spinningSustained + "1", "interrupts_per_second", busy ? 0.0 : 1.0, true},
            {sustained + "8", spinningSustained + "8", "interrupts_per_second", busy ? 0.0 : 1.0, true},
            {"IdleCpu/sleeping/" + load + "/boards:1", "", "library_cores_per_board", 0.01},
            {"IdleCpu/sleeping/" + load + "/boards:8", "", "library_cores_per_board", 0.01},
            {"IdleCpu/spinning/" + load + "/boards:8", "", "library_cores_per_board", 0},
            {"EnableDisable/sleeping/" + load, "ThreadCreateJoin/" + load, kRealTime, busy ? 0.0 : 5.0},
        });
    }
    return true;
}();

}  // namespace
}  // namespace galvor::bench
