#include "bridge/interrupt_control.h"

#include "bridge/space_access.h"
#include "galvor_bridge.h"
#include "platform/debug_log.h"

namespace galvor::bridge {

// Address windows: the install masks the interrupt through the I/O window
// (BAR1), the window the driver's kill command writes, which every board
// whose interrupt can be enabled has (IntEnable refuses a board without
// it). Every other writer goes through space 0 (BAR0), which most boards
// map into memory: a plain store without a driver request, which the
// re-arm after every interrupt needs.
// Widths: the register's low byte holds every interrupt bit and the three
// bytes above it are reserved on the 9050, so a byte and a dword write of
// one value act alike. Each writer keeps the width the interrupt exports
// have always used, so that a board sees the accesses it always saw: a byte
// for the install, the enable and the disable (every stop of an interrupt
// included); a dword for the remove-all and the re-arm. The kill command
// (IntEnable below), which the driver performs at interrupt time, is a
// dword: its immediate write commands are dwords.
void WriteInterruptControl(BridgeDevice& device, ControlWrite writer, std::uint8_t value) {
    switch (writer) {
        case ControlWrite::InstallMask:
            WriteSpace(device, BridgeRegisterIoSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL, value);
            break;
        case ControlWrite::Enable:
        case ControlWrite::Disable:
            WriteSpace(device, BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL, value);
            break;
        case ControlWrite::RemoveMask:
        case ControlWrite::Rearm:
            WriteSpace(device, BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL, std::uint32_t{value});
            break;
    }
}

bool IntEnable(BridgeDevice& device, InterruptWaiter*& place, WaiterFunction function, void* argument) {
    place = nullptr;
    if (!device.interruptWanted) {
        platform::log::NoteCause("the board was opened without its interrupt");
        return false;
    }
    if (!IsSpaceActive(device, BridgeRegisterIoSpace)) {
        platform::log::NoteCause("the board has no I/O window for the bridge's registers");
        return false;
    }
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
    device.interruptRecord.commandList = GalvorAddressOf(&device.killCommand);
    device.interruptRecord.commandCount = 1;
    return Start(place, device.link, &device.interruptRecord, function, argument);
}

}  // namespace galvor::bridge
