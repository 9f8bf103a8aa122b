// Enabling a card's interrupt with its kill command and delivering each
// interrupt to the card's handler on the wait thread.
#pragma once

#include "bridge/bridge_device.h"
#include "galvor_bridge.h"

namespace galvor::bridge {

bool IntIsEnabled(const BridgeDevice& device);

// Registers the kill command (write 0 to the interrupt control register
// through the bridge's I/O-window space), enables the interrupt in the
// driver and starts the wait thread, which calls the handler after each
// interrupt. False, with nothing started, when the device was opened without
// interrupts, is enabled already, has no bridge I/O window (a kill command
// without a target would never mask the level-triggered interrupt), or the
// driver refused.
bool IntEnable(BridgeDevice& device, InterruptHandler handler);

// Starts the device's wait thread on its interrupt record as it stands,
// calling function(argument) after each interrupt; IntEnable's last step.
// False as Start gives it.
bool StartWaiting(BridgeDevice& device, WaiterFunction function, void* argument);

// Disables the interrupt and waits for the wait thread's end. False when the
// thread could not be stopped and the waiter was kept (see Stop).
bool IntDisable(BridgeDevice& device);

// The wait thread's function: hands the driver's counts to the handler.
void DeliverInterrupt(void* device);

}  // namespace galvor::bridge
