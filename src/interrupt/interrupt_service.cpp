#include "interrupt/interrupt_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "board/board_state.h"
#include "galvor_bridge.h"
#include "bridge/interrupt_control.h"
#include "bridge/space_access.h"
#include "interrupt/interrupt_slots.h"
#include "platform/platform.h"
#include "platform/whole_value.h"

namespace galvor::interrupt {
namespace {

using platform::LoadWhole;
using platform::StoreWhole;

// The spinning thread looks at its stop request once every this many
// passes, so that the stop costs its hot loop next to nothing. It is the
// classic thread's count, kept with it so that the classic path behaves as
// applications know it.
constexpr std::uint32_t kPassesPerStopCheck = 101;

// An input still active after the callback is read again without pause for
// this long, so that an input that drops at once is re-armed at spin speed;
// then between sleeps that double up to the longest, so that an input held
// active for long costs well under a hundredth of a core.
constexpr auto kSpinSpell = std::chrono::microseconds(5);
constexpr std::uint32_t kFirstSleepUs = 10;
constexpr std::uint32_t kLongestSleepUs = 1000;

RearmPath rearmPath = RearmPath::Sleeping;

// The board whose callback this thread is running, as a 1-based number.
thread_local std::uint32_t callbackBoard = 0;

// What the service keeps of each board beside the slot the exports share.
// The flags and the mode are loaded and stored whole.
struct BoardService {
    platform::Thread* rearmThread;  // while it may run; it ends on its own
    platform::WakeEvent* wake;      // the sleeping thread's hand-offs and stops
    bridge::BridgeDevice* device;   // the device both threads work on
    // The stop request as the threads see it: unlike the slot's, a reset
    // of the slots does not clear it while a stop is under way.
    bool stopping;
    // Set around each enabling write, so that a stop can wait until none is
    // under way.
    bool rearming;
    std::uint8_t handedMode;  // the mode taken with an interrupt handed to the thread
};
std::array<BoardService, GALVOR_MAX_BOARDS> services{};

bool StopRequested(std::uint32_t index) {
    return LoadWhole(services[index].stopping) || LoadWhole(interruptSlots[index].stopRequest) != 0;
}

enum class RearmOutcome { Rearmed, InputActive, Stopped };

// Re-enables the board's interrupt if the bridge shows its input inactive.
// Nothing is enabled once a stop is requested, so that a disable holds.
RearmOutcome TryRearm(std::uint32_t index, bridge::BridgeDevice& device, std::uint8_t takenMode) {
    const std::uint32_t control =
        bridge::ReadDword(device, bridge::BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL);
    if (StopRequested(index)) return RearmOutcome::Stopped;
    if ((control & GALVOR_BRIDGE_LOCAL1_ACTIVE) != 0) return RearmOutcome::InputActive;
    const std::uint8_t enabling = EnablingValue(takenMode);
    BoardService& service = services[index];
    // Announced before the stop request is looked at, and a stop announces
    // itself before it looks at this: one of the two sees the other.
    StoreWhole(service.rearming, true);
    const bool write = enabling != 0 && !StopRequested(index);
    if (write) {
        StoreWhole<std::uint16_t>(interruptSlots[index].rearmState, RearmArmed);
        bridge::WriteDword(device, bridge::BridgeRegisterSpace, GALVOR_BRIDGE_INTERRUPT_CONTROL, enabling);
    }
    StoreWhole(service.rearming, false);
    return write ? RearmOutcome::Rearmed : RearmOutcome::Stopped;
}

// The wait thread, right after the callback: it re-arms at once when it
// can, and hands an input that is still active to the re-arm thread.
void RearmAfterCallback(std::uint32_t index, bridge::BridgeDevice& device) {
    BoardInterruptSlot& slot = interruptSlots[index];
    const std::uint8_t takenMode = LoadWhole(slot.mode);
    if (TryRearm(index, device, takenMode) != RearmOutcome::InputActive) return;
    BoardService& service = services[index];
    StoreWhole(service.handedMode, takenMode);
    StoreWhole<std::uint16_t>(slot.rearmState, RearmPending);
    StoreWhole<std::uint16_t>(slot.pending, 1);
    platform::SetWakeEvent(service.wake);
}

template <std::uint32_t Index>
void Trampoline(bridge::BridgeDevice* device, bridge::InterruptResult*) {
    BoardInterruptSlot& slot = interruptSlots[Index];
    callbackBoard = Index + 1;
    LoadWhole(slot.callback)();
    callbackBoard = 0;
    if (rearmPath == RearmPath::Spinning) {
        StoreWhole<std::uint16_t>(slot.pending, 1);
    } else {
        RearmAfterCallback(Index, *device);
    }
}

// Built here rather than from the callback table the tests, benchmarks and
// the tool share: the library includes none of their code.
template <std::size_t... Index>
constexpr std::array<bridge::InterruptHandler, sizeof...(Index)> MakeTrampolines(std::index_sequence<Index...>) {
    return {Trampoline<Index>...};
}

constexpr auto kTrampolines = MakeTrampolines(std::make_index_sequence<GALVOR_MAX_BOARDS>());

// Reads the register until the input drops or a stop comes: without pause
// at first, then between growing sleeps that a stop cuts short.
void RearmWithBackoff(std::uint32_t index, std::uint8_t takenMode) {
    BoardService& service = services[index];
    const auto spinEnd = std::chrono::steady_clock::now() + kSpinSpell;
    do {
        if (TryRearm(index, *service.device, takenMode) != RearmOutcome::InputActive) return;
    } while (std::chrono::steady_clock::now() < spinEnd);
    for (std::uint32_t sleepUs = kFirstSleepUs;; sleepUs = std::min(2 * sleepUs, kLongestSleepUs)) {
        platform::WaitWakeEvent(service.wake, sleepUs);
        if (TryRearm(index, *service.device, takenMode) != RearmOutcome::InputActive) return;
    }
}

// Blocked until the wait thread hands over an input that stayed active, or
// a stop comes.
void SleepingRearmThread(std::uint32_t index) {
    BoardInterruptSlot& slot = interruptSlots[index];
    BoardService& service = services[index];
    StoreWhole<std::uint16_t>(slot.rearmState, RearmArmed);
    while (!StopRequested(index)) {
        if (LoadWhole(slot.pending) == 0) {
            platform::WaitWakeEvent(service.wake, platform::kWaitForever);
            continue;
        }
        StoreWhole<std::uint16_t>(slot.pending, 0);
        RearmWithBackoff(index, LoadWhole(service.handedMode));
    }
    StoreWhole<std::uint16_t>(slot.rearmState, RearmIdle);
}

// Never blocks: yields on every pass, takes the pending flag with the
// board's mode and re-arms as soon as the input is inactive.
void SpinningRearmThread(std::uint32_t index) {
    BoardInterruptSlot& slot = interruptSlots[index];
    bridge::BridgeDevice& device = *services[index].device;
    StoreWhole<std::uint16_t>(slot.rearmState, RearmArmed);
    std::uint32_t passes = 0;
    std::uint8_t takenMode = 0;
    for (;;) {
        ++passes;
        if (LoadWhole(slot.pending) != 0) {
            takenMode = LoadWhole(slot.mode);
            StoreWhole<std::uint16_t>(slot.rearmState, RearmPending);
            StoreWhole<std::uint16_t>(slot.pending, 0);
            TryRearm(index, device, takenMode);
        } else if (LoadWhole(slot.rearmState) == RearmPending) {
            TryRearm(index, device, takenMode);
        }
        platform::YieldTimeSlice();
        if (passes >= kPassesPerStopCheck) {
            passes = 0;
            if (StopRequested(index)) break;
        }
    }
    StoreWhole<std::uint16_t>(slot.rearmState, RearmIdle);
}

void RearmThread(void* argument) {
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
    if (rearmPath == RearmPath::Spinning) {
        SpinningRearmThread(index);
    } else {
        SleepingRearmThread(index);
    }
}

}  // namespace

void ChooseRearmPath() {
    SetRearmPath(platform::EnvironmentHolds("GALVOR_REARM", "spin") ? RearmPath::Spinning : RearmPath::Sleeping);
}

void SetRearmPath(RearmPath path) { rearmPath = path; }

std::uint8_t EnablingValue(std::uint8_t mode) {
    switch (mode) {
        case InterruptModeHigh:
            return GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE | GALVOR_BRIDGE_LOCAL1_ACTIVE_HIGH | GALVOR_BRIDGE_LOCAL1_ENABLE;
        case InterruptModeLow: return GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE | GALVOR_BRIDGE_LOCAL1_ENABLE;
        default: return 0;
    }
}

bridge::InterruptHandler BoardInterruptTrampoline(std::uint32_t index) { return kTrampolines[index]; }

bool PrepareService(std::uint32_t index, bridge::BridgeDevice& device) {
    BoardService& service = services[index];
    service.device = &device;
    if (service.wake == nullptr) service.wake = platform::NewWakeEvent();
    return service.wake != nullptr;
}

void ReleaseService(std::uint32_t index) {
    BoardService& service = services[index];
    platform::DeleteWakeEvent(service.wake);
    service.wake = nullptr;
    service.device = nullptr;
}

bool StartRearmThread(std::uint32_t index) {
    platform::Thread*& thread = services[index].rearmThread;
    thread = platform::StartThread(RearmThread, reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)),
                                   platform::StackSize::Default);
    return thread != nullptr;
}

bool RearmThreadAlive(std::uint32_t index) {
    platform::Thread*& thread = services[index].rearmThread;
    if (thread != nullptr && platform::JoinThreadFor(thread, 0)) thread = nullptr;
    return thread != nullptr;
}

void RequestStop(std::uint32_t index) {
    BoardService& service = services[index];
    StoreWhole(service.stopping, true);
    StoreWhole<std::uint16_t>(interruptSlots[index].stopRequest, 1);
    if (service.wake != nullptr) platform::SetWakeEvent(service.wake);
    while (LoadWhole(service.rearming)) platform::YieldTimeSlice();
}

void ClearStop(std::uint32_t index) {
    StoreWhole(services[index].stopping, false);
    StoreWhole<std::uint16_t>(interruptSlots[index].stopRequest, 0);
}

bool InOwnCallback(std::uint32_t index) { return callbackBoard == index + 1; }

void WriteControlByte(bridge::BridgeDevice* device, std::uint32_t space, std::uint8_t value) {
    if (device != nullptr) bridge::WriteByte(*device, space, GALVOR_BRIDGE_INTERRUPT_CONTROL, value);
}

}  // namespace galvor::interrupt
