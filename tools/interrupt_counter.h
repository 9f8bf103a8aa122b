// Counting a board's interrupts as irq, enable and disable do it: the
// counting callback (counting_callbacks.h) installed and the interrupt
// enabled, then the interrupt disabled, the last interrupt counted
// acknowledged, and the tally. On simulated boards the tally also says how
// many interrupts the board raised while it counted and how many of those
// were lost.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "backend.h"
#include "command_line.h"
#include "galvor.h"
#include "registers.h"

namespace galvor::tool {

struct InterruptTally {
    std::uint32_t counted = 0;
    double seconds = 0;
    double rate = 0;  // counted a second
    std::optional<std::uint32_t> raised, lost;  // simulated boards only
    // The last interrupt counted was left unacknowledged, for want of an
    // acknowledge: the board's input stays active.
    bool leftActive = false;
};

struct CountEnd {
    std::int32_t disabled;            // GALVOR_DisableInt's result
    std::int32_t acknowledged;        // the acknowledge of the last interrupt counted
    std::int32_t callbackAcknowledge;  // the first acknowledge the callback failed, else GALVOR_NoError
    InterruptTally tally;
};

// What acknowledges each interrupt: --ack, else what a simulated board
// takes; nothing for other boards, whose registers the tool does not know.
std::optional<RegisterWrite> AcknowledgeFor(const CountRequest& request, const Backend& backend);

class InterruptCounter {
public:
    explicit InterruptCounter(const Backend& backend) : backend_(backend) {}

    // Installs the counting callback on board n (1 to GALVOR_MAX_BOARDS)
    // and enables its interrupt: the first failed result, else
    // GALVOR_NoError, and then the board counts until End.
    std::int32_t Start(std::uint32_t board, const CountRequest& request);
    bool Counting(std::uint32_t board) const { return counts_[board - 1].counting; }
    std::uint32_t Counted(std::uint32_t board) const;
    double Seconds(std::uint32_t board) const;
    // Whether the count has reached its limit: --count, or the first
    // interrupt when nothing acknowledges them.
    bool Complete(std::uint32_t board) const;
    // Disables the board's interrupt and ends its count.
    CountEnd End(std::uint32_t board);
    void EndAll();

private:
    using Clock = std::chrono::steady_clock;
    struct BoardCount {
        bool counting = false;
        Clock::time_point start;
        std::uint32_t limit = 0;
        std::uint32_t raisesAtStart = 0;
        std::optional<RegisterWrite> acknowledge;
    };

    const Backend& backend_;
    std::array<BoardCount, GALVOR_MAX_BOARDS> counts_{};
};

}  // namespace galvor::tool
