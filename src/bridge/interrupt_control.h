// Enabling a card's interrupt with its kill command, delivered to a function
// on the card's wait thread.
#pragma once

#include "bridge/bridge_device.h"
#include "bridge/interrupt_waiter.h"

namespace galvor::bridge {

// Registers the kill command (write 0 to the interrupt control register
// through the bridge's I/O-window space), enables the interrupt in the
// driver and starts the wait thread in the place, which calls
// function(argument) after each interrupt. False, with nothing started, when
// the device was opened without interrupts, has no bridge I/O window (a kill
// command without a target would never mask the level-triggered interrupt),
// or the driver refused.
bool IntEnable(BridgeDevice& device, InterruptWaiter*& place, WaiterFunction function, void* argument);

}  // namespace galvor::bridge
