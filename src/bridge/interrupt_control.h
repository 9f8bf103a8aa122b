// A card's interrupt at the bridge: the library's writes of the interrupt
// control register, and enabling the interrupt in the driver with the kill
// command that masks it there at each interrupt, delivered to a function on
// the card's wait thread.
#pragma once

#include <cstdint>

#include "bridge/bridge_device.h"
#include "bridge/interrupt_waiter.h"

namespace galvor::bridge {

// Who writes the interrupt control register. Each writer keeps its own
// window and width (WriteInterruptControl says why).
enum class ControlWrite {
    InstallMask,  // GALVOR_InstallCallBackFunc, before it checks its arguments: 0
    Enable,       // the last step of GALVOR_EnableInt: the mode's enabling value
    Disable,      // GALVOR_DisableInt and every stop of a board's interrupt: 0
    RemoveMask,   // GALVOR_RemoveAllCallBackFunc, on a board with a callback installed: 0
    Rearm,        // after a callback, once the input is inactive: the enabling value
};

// Writes the value to the interrupt control register in the writer's window
// and width. Nothing is written when the window is missing, and nothing is
// reported: every caller checks the register's effect through the bridge.
void WriteInterruptControl(BridgeDevice& device, ControlWrite writer, std::uint8_t value);

// Registers the kill command (write 0 to the interrupt control register
// through the bridge's I/O-window space), enables the interrupt in the
// driver and starts the wait thread in the place, which calls
// function(argument) after each interrupt. False, with nothing started, when
// the device was opened without interrupts, has no bridge I/O window (a kill
// command without a target would never mask the level-triggered interrupt),
// or the driver refused.
bool IntEnable(BridgeDevice& device, InterruptWaiter*& place, WaiterFunction function, void* argument);

}  // namespace galvor::bridge
