/*
 * Points the device's kill command at the interrupt control register, by bus address or by port
 * depending on how the window is reached, then hands the interrupt record that refers to it to
 * Start.
 */
#include "bridge/interrupt_control.h"

#include "galvor_bridge.h"

namespace galvor::bridge {

bool IntEnable(BridgeDevice& device, InterruptWaiter*& place, WaiterFunction function, void* argument) {
    place = nullptr;
    if (!device.interruptWanted || !IsSpaceActive(device, BridgeRegisterIoSpace)) return false;
    const CardItem& item = SpaceItem(device, BridgeRegisterIoSpace);
    device.killCommand = {};
    if (Space(device, BridgeRegisterIoSpace).memory) {
        device.killCommand.command = MemWriteImm32;
        device.killCommand.address = item.word2.transferAddress + GALVOR_BRIDGE_INTERRUPT_CONTROL;
    } else {
        device.killCommand.command = PortWriteImm32;
        device.killCommand.address = item.base + GALVOR_BRIDGE_INTERRUPT_CONTROL;
    }
    device.interruptRecord.options |= GALVOR_INTERRUPT_OPTIONS;
    // The record takes the command's address, so the command is kept in the device and not on this
    // stack.
    device.interruptRecord.commandList = GalvorAddressOf(&device.killCommand);
    device.interruptRecord.commandCount = 1;
    return Start(place, device.link, &device.interruptRecord, function, argument);
}

}  // namespace galvor::bridge
