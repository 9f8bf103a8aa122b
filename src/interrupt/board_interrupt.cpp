#include "interrupt/board_interrupt.h"

#include "board/board_state.h"
#include "bridge/interrupt_control.h"
#include "interrupt/interrupt_service.h"

namespace galvor::interrupt {

StopResult StopBoardInterrupt(std::uint32_t index) {
    if (InOwnCallback(index)) return StopResult::OwnCallback;
    bridge::BridgeDevice* device = board::LiveDevice(index);
    // Before the driver's disable: a callback that returns meanwhile makes
    // no enabling write.
    RequestStop(index);
    WriteControlByte(device, bridge::BridgeRegisterSpace, 0);
    const bool waitEnded = device == nullptr || bridge::IntDisable(*device);
    if (!PollUntil([index] { return !RearmThreadAlive(index); })) return StopResult::TimedOut;
    WriteControlByte(device, bridge::BridgeRegisterSpace, 0);
    if (!waitEnded) return StopResult::TimedOut;
    ReleaseService(index);
    return StopResult::Stopped;
}

bool StopBeforeClose(std::uint32_t index) {
    if (InOwnCallback(index)) return false;
    const bridge::BridgeDevice* device = board::LiveDevice(index);
    const bool running = RearmThreadAlive(index) || (device != nullptr && bridge::IntIsEnabled(*device));
    return !running || StopBoardInterrupt(index) == StopResult::Stopped;
}

}  // namespace galvor::interrupt
