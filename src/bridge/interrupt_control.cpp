#include "bridge/interrupt_control.h"

namespace galvor::bridge {

bool IntIsEnabled(const BridgeDevice& device) { return device.interruptWanted && device.waiter != nullptr; }

bool IntEnable(BridgeDevice& device, InterruptHandler handler) {
    if (!device.interruptWanted || device.waiter != nullptr) return false;
    if (!IsSpaceActive(device, BridgeRegisterIoSpace)) return false;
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
    device.handler = handler;
    device.interruptRecord.commandList = GalvorAddressOf(&device.killCommand);
    device.interruptRecord.commandCount = 1;
    return StartWaiting(device, DeliverInterrupt, &device);
}

bool StartWaiting(BridgeDevice& device, WaiterFunction function, void* argument) {
    return Start(device.waiter, device.link, &device.interruptRecord, function, argument);
}

bool IntDisable(BridgeDevice& device) { return !IntIsEnabled(device) || Stop(device.waiter); }

void DeliverInterrupt(void* raw) {
    auto* device = static_cast<BridgeDevice*>(raw);
    const InterruptRecord& record = device->interruptRecord;
    InterruptResult result{record.interruptCount, record.lostCount, record.stopped};
    device->handler(device, &result);
}

}  // namespace galvor::bridge
