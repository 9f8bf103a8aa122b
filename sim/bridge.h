// The 9050 bridge's register file: 128 bytes that BAR0 and BAR1 both decode.
// Every register is plain storage except the interrupt control and status
// register, whose status bits the bridge drives from its local interrupt
// inputs and whose enable bits decide whether the card asserts INTA#.
#pragma once

#include <cstdint>

#include "galvor_bridge.h"

namespace galvor::sim {

inline constexpr std::uint32_t kBridgeRegisterBytes = 128;

inline constexpr std::uint32_t kInterruptControlRegister = GALVOR_BRIDGE_INTERRUPT_CONTROL;
inline constexpr std::uint32_t kLocalInterrupt1Enable = GALVOR_BRIDGE_LOCAL1_ENABLE;
inline constexpr std::uint32_t kLocalInterrupt1Polarity = GALVOR_BRIDGE_LOCAL1_ACTIVE_HIGH;  // kept, not interpreted
inline constexpr std::uint32_t kLocalInterrupt1Status = GALVOR_BRIDGE_LOCAL1_ACTIVE;
inline constexpr std::uint32_t kLocalInterrupt2Enable = GALVOR_BRIDGE_LOCAL2_ENABLE;
inline constexpr std::uint32_t kLocalInterrupt2Status = GALVOR_BRIDGE_LOCAL2_ACTIVE;  // input 2, never wired here
inline constexpr std::uint32_t kPciInterruptEnable = GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE;
inline constexpr std::uint32_t kSoftwareInterrupt = GALVOR_BRIDGE_SOFTWARE_INTERRUPT;
inline constexpr std::uint32_t kInterruptStatusBits = kLocalInterrupt1Status | kLocalInterrupt2Status;

// The register's value with its status bits as the inputs drive them.
// The board reports "active" as it is wired; the polarity bit does not
// reinterpret it.
constexpr std::uint32_t WithInterruptStatus(std::uint32_t value, bool local1Active) {
    return (value & ~kInterruptStatusBits) | (local1Active ? kLocalInterrupt1Status : 0);
}

// INTA# is asserted (level) while the PCI enable is set and an enabled
// source is active.
constexpr bool AssertsInterrupt(std::uint32_t value, bool local1Active) {
    if ((value & kPciInterruptEnable) == 0) return false;
    return (local1Active && (value & kLocalInterrupt1Enable) != 0) || (value & kSoftwareInterrupt) != 0;
}

}  // namespace galvor::sim
