#include "interrupt/interrupt_service.h"

#include <array>
#include <utility>

#include "board/board_state.h"
#include "bridge/interrupt_control.h"
#include "bridge/space_access.h"
#include "platform/platform.h"

namespace galvor::interrupt {
namespace {

using board::interruptSlots;
using platform::LoadWhole;
using platform::StoreWhole;

// The stop request is looked at once every this many passes.
constexpr std::uint32_t kPassesPerStopCheck = 101;

// The board whose callback this thread is running, as a 1-based number.
thread_local std::uint32_t callbackBoard = 0;

// Each board's re-arm thread while it may run; the thread ends on its own
// and JoinThreadFor tells when.
std::array<platform::Thread*, board::kBoardSlots> rearmThreads{};

template <std::uint32_t Index>
void Trampoline(bridge::BridgeDevice*, bridge::InterruptResult*) {
    board::BoardInterruptSlot& slot = interruptSlots[Index];
    callbackBoard = Index + 1;
    LoadWhole(slot.callback)();
    callbackBoard = 0;
    StoreWhole<std::uint16_t>(slot.pending, 1);
}

template <std::size_t... Index>
constexpr std::array<bridge::InterruptHandler, sizeof...(Index)> MakeTrampolines(std::index_sequence<Index...>) {
    return {Trampoline<Index>...};
}

constexpr auto kTrampolines = MakeTrampolines(std::make_index_sequence<board::kBoardSlots>());

// Re-enables the board's interrupt if the bridge shows its input inactive.
// Nothing is enabled once a stop is requested, so that a disable holds.
void TryRearm(std::uint32_t index, std::uint8_t takenMode) {
    board::BoardInterruptSlot& slot = interruptSlots[index];
    bridge::BridgeDevice& device = *LoadWhole(board::boardTable.devices[index]);
    const std::uint32_t control =
        bridge::ReadDword(device, bridge::BridgeRegisterSpace, bridge::kInterruptControlRegister);
    if ((control & kLocalInterruptActive) != 0 || LoadWhole(slot.stopRequest) != 0) return;
    const std::uint8_t enabling = EnablingValue(takenMode);
    if (enabling == 0) return;
    StoreWhole<std::uint16_t>(slot.rearmState, RearmArmed);
    bridge::WriteDword(device, bridge::BridgeRegisterSpace, bridge::kInterruptControlRegister, enabling);
}

void RearmThread(void* argument) {
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
    board::BoardInterruptSlot& slot = interruptSlots[index];
    StoreWhole<std::uint16_t>(slot.rearmState, RearmArmed);
    std::uint32_t passes = 0;
    std::uint8_t takenMode = 0;
    for (;;) {
        ++passes;
        if (LoadWhole(slot.pending) != 0) {
            takenMode = LoadWhole(slot.mode);
            StoreWhole<std::uint16_t>(slot.rearmState, RearmPending);
            StoreWhole<std::uint16_t>(slot.pending, 0);
            TryRearm(index, takenMode);
        } else if (LoadWhole(slot.rearmState) == RearmPending) {
            TryRearm(index, takenMode);
        }
        platform::YieldTimeSlice();
        if (passes >= kPassesPerStopCheck) {
            passes = 0;
            if (LoadWhole(slot.stopRequest) != 0) break;
        }
    }
    StoreWhole<std::uint16_t>(slot.rearmState, RearmIdle);
}

}  // namespace

std::uint8_t EnablingValue(std::uint8_t mode) {
    switch (mode) {
        case InterruptModeHigh: return kPciInterruptEnable | kLocalInterruptActiveHigh | kLocalInterruptEnable;
        case InterruptModeLow: return kPciInterruptEnable | kLocalInterruptEnable;
        default: return 0;
    }
}

bridge::InterruptHandler BoardInterruptTrampoline(std::uint32_t index) { return kTrampolines[index]; }

bool StartRearmThread(std::uint32_t index) {
    rearmThreads[index] = platform::StartThread(
        RearmThread, reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)), platform::StackSize::Default);
    return rearmThreads[index] != nullptr;
}

bool RearmThreadAlive(std::uint32_t index) {
    platform::Thread*& thread = rearmThreads[index];
    if (thread != nullptr && platform::JoinThreadFor(thread, 0)) thread = nullptr;
    return thread != nullptr;
}

bool InOwnCallback(std::uint32_t index) { return callbackBoard == index + 1; }

}  // namespace galvor::interrupt
