// From a board's input going active to the entry of its callback, through
// the exports: the program plays the board (it raises the input and watches
// the bridge's register) and the callback notes its entry and acknowledges.
// One loop for the Wine program, where the board sits behind the shim, and
// for its native baseline on the Linux device, so that their figures
// compare.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "galvor.h"
#include "galvor_bridge.h"

namespace galvor::bench {

// How the program reaches the simulated board.
struct PlayedBoard {
    void (*setInput)(bool active);
    std::uint32_t (*interruptControl)();  // the bridge's register as the bus reads it
};

struct RaiseToCallback {
    int rounds = 0;  // 0: the interrupt did not come
    double p50Microseconds = 0;
    double p99Microseconds = 0;
};

namespace raise_to_callback {

using Clock = std::chrono::steady_clock;

inline PlayedBoard played{};
inline std::atomic<Clock::rep> entered{0};
inline std::atomic<std::uint32_t> calls{0};

inline void GALVOR_CALL Callback() {
    entered.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    played.setInput(false);
    calls.fetch_add(1, std::memory_order_release);
}

// Spins until the condition holds, at most a second.
template <typename Condition>
bool SpinUntil(Condition condition) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
    while (!condition()) {
        if (Clock::now() > end) return false;
    }
    return true;
}

}  // namespace raise_to_callback

// Enables the open board's interrupt, raises its input up to `rounds`
// times (each once the bridge is armed again) or until the budget is
// spent, and disables it.
inline RaiseToCallback MeasureRaiseToCallback(std::uint32_t board, const PlayedBoard& played, int rounds,
                                              std::chrono::seconds budget) {
    namespace r = raise_to_callback;
    r::played = played;
    if (GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, r::Callback) != GALVOR_NoError ||
        GALVOR_EnableInt(board) != GALVOR_NoError) {
        return {};
    }
    const auto armed = [&] {
        return (played.interruptControl() & GALVOR_BRIDGE_LOCAL1_PASSED) == GALVOR_BRIDGE_LOCAL1_PASSED;
    };
    std::vector<double> latencies;
    const r::Clock::time_point end = r::Clock::now() + budget;
    while (static_cast<int>(latencies.size()) < rounds && r::Clock::now() < end) {
        if (!r::SpinUntil(armed)) break;
        const std::uint32_t before = r::calls.load(std::memory_order_acquire);
        const r::Clock::rep raised = r::Clock::now().time_since_epoch().count();
        played.setInput(true);
        if (!r::SpinUntil([&] { return r::calls.load(std::memory_order_acquire) != before; })) break;
        const r::Clock::duration latency(r::entered.load(std::memory_order_relaxed) - raised);
        latencies.push_back(std::chrono::duration<double, std::micro>(latency).count());
    }
    GALVOR_DisableInt(board);
    if (latencies.empty()) return {};
    std::sort(latencies.begin(), latencies.end());
    return {static_cast<int>(latencies.size()), latencies[latencies.size() / 2],
            latencies[latencies.size() * 99 / 100]};
}

}  // namespace galvor::bench
