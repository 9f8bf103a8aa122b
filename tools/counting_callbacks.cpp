#include "counting_callbacks.h"

#include <array>
#include <atomic>

#include "board_callbacks.h"
#include "board_registers.h"

namespace galvor::tool {
namespace {

struct BoardCount {
    std::atomic<std::uint32_t> counted{0};
    std::atomic<std::uint32_t> limit{0};
    std::atomic<bool> unacknowledged{false};
    std::atomic<std::int32_t> acknowledgeResult{GALVOR_NoError};
    // Set before the interrupt is enabled, read by the callbacks.
    std::optional<RegisterWrite> acknowledge;
};

std::array<BoardCount, GALVOR_MAX_BOARDS> boardCounts;

// A board's callbacks never run twice at once: only one thread writes the
// count.
void CountInterrupt(std::uint32_t board) {
    BoardCount& count = boardCounts[board - 1];
    const std::uint32_t counted = count.counted.load(std::memory_order_relaxed);
    if (counted >= count.limit.load(std::memory_order_acquire)) return;
    count.counted.store(counted + 1, std::memory_order_release);
    if (!count.acknowledge || counted + 1 >= count.limit.load(std::memory_order_acquire)) {
        count.unacknowledged.store(true, std::memory_order_release);
        return;
    }
    const std::int32_t result = WriteBoardRegister(board, count.acknowledge->reg, count.acknowledge->value);
    if (result != GALVOR_NoError) count.acknowledgeResult.store(result, std::memory_order_release);
}

constexpr const auto& kCountingCallbacks = kBoardCallbacks<CountInterrupt>;

}  // namespace

GalvorBoardCallback StartInterruptCount(std::uint32_t board, const std::optional<RegisterWrite>& acknowledge,
                                        std::uint32_t limit) {
    BoardCount& count = boardCounts[board - 1];
    count.acknowledge = acknowledge;
    count.counted.store(0, std::memory_order_relaxed);
    count.unacknowledged.store(false, std::memory_order_relaxed);
    count.acknowledgeResult.store(GALVOR_NoError, std::memory_order_relaxed);
    count.limit.store(acknowledge ? limit : std::min<std::uint32_t>(limit, 1), std::memory_order_release);
    return kCountingCallbacks[board - 1];
}

std::uint32_t InterruptsCounted(std::uint32_t board) {
    return boardCounts[board - 1].counted.load(std::memory_order_acquire);
}

void StopInterruptCount(std::uint32_t board) { boardCounts[board - 1].limit.store(0, std::memory_order_release); }

InterruptCountEnd EndInterruptCount(std::uint32_t board) {
    const BoardCount& count = boardCounts[board - 1];
    return {count.counted.load(std::memory_order_acquire), count.unacknowledged.load(std::memory_order_acquire),
            count.acknowledgeResult.load(std::memory_order_acquire)};
}

}  // namespace galvor::tool
