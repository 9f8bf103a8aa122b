// The 9050 bridge's register file: 128 bytes that BAR0 and BAR1 both decode.
// Every register is plain storage except the interrupt control and status
// register, whose status bits the bridge drives from its local interrupt
// inputs and whose enable bits decide whether the card asserts INTA#.
#pragma once

#include <cstdint>

#include "galvor_bridge.h"

namespace galvor::sim {


inline constexpr std::uint32_t kInterruptStatusBits = GALVOR_BRIDGE_LOCAL1_ACTIVE | GALVOR_BRIDGE_LOCAL2_ACTIVE;

// The register's value with its status bits as the inputs drive them.
// The board reports "active" as it is wired; the polarity bit does not
// reinterpret it.
constexpr std::uint32_t WithInterruptStatus(std::uint32_t value, bool local1Active) {
    return (value & ~kInterruptStatusBits) | (local1Active ? GALVOR_BRIDGE_LOCAL1_ACTIVE : 0);
}

// INTA# is asserted (level) while the PCI enable is set and an enabled
// source is active.
constexpr bool AssertsInterrupt(std::uint32_t value, bool local1Active) {
    if ((value & GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE) == 0) return false;
    return (local1Active && (value & GALVOR_BRIDGE_LOCAL1_ENABLE) != 0) || (value & GALVOR_BRIDGE_SOFTWARE_INTERRUPT) != 0;
}

}  // namespace galvor::sim
