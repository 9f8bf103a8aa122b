// Counting a board's interrupts in its callback, for irq, enable and the
// demo. The callback counts up to a limit and acknowledges each interrupt
// it counts but the last: an unacknowledged input stays active, so that no
// further interrupt comes (the library re-arms only an inactive input), and
// the count stops at exactly the limit. The last one is acknowledged once
// the interrupt is disabled, by whoever stops the count.
#pragma once

#include <cstdint>
#include <optional>

#include "galvor.h"
#include "registers.h"

namespace galvor::tool {

// Readies board n's count (1 to GALVOR_MAX_BOARDS) before its interrupt is
// enabled, and gives the callback to install. Without an acknowledge only
// the first interrupt is counted.
GalvorBoardCallback StartInterruptCount(std::uint32_t board, const std::optional<RegisterWrite>& acknowledge,
                                        std::uint32_t limit);
std::uint32_t InterruptsCounted(std::uint32_t board);
// From now on the board's callback neither counts nor acknowledges.
void StopInterruptCount(std::uint32_t board);

// A count's end, read once the board's interrupt is disabled.
struct InterruptCountEnd {
    std::uint32_t counted;
    bool unacknowledged;                // the last interrupt counted was left unacknowledged
    std::int32_t acknowledgeResult;     // the first failed acknowledge's result, else 0
};
InterruptCountEnd EndInterruptCount(std::uint32_t board);

}  // namespace galvor::tool
