// The driver's side of each card's interrupt line: enabling, waits and
// their wake-ups, and the interrupts themselves.

#include <algorithm>

#include "machine.h"
#include "wait_word.h"

namespace galvor::sim {

bool Machine::ServeInterruptEnable(GalvorInterruptRecord& record) {
    Registration* registration = FindRegistrationLocked(record.interruptHandle);
    if (registration == nullptr) return false;
    DriverInterrupt& line = interrupts_[registration->card];
    const bool listReadable = record.commandCount == 0 || record.commandList != 0;
    if (!enableOk_ || line.enabled || record.commandCount > GALVOR_MAX_INTERRUPT_COMMANDS || !listReadable) {
        record.enableOk = 0;
        return true;
    }
    const auto* commands = static_cast<const GalvorTransferRecord*>(GalvorStorageAt(record.commandList));
    line.commands.assign(commands, commands + record.commandCount);
    line.enabled = true;
    line.count = 0;
    line.lost = 0;
    line.kept = false;
    record.enableOk = 1;
    // Level-triggered: a line already asserted interrupts at once.
    registration->card->UpdateLocked();
    return true;
}

bool Machine::ServeInterruptWait(std::unique_lock<std::mutex>& lock, GalvorInterruptRecord& record, Serving serving) {
    Registration* registration = FindRegistrationLocked(record.interruptHandle);
    if (registration == nullptr) return false;
    DriverInterrupt& line = interrupts_[registration->card];
    if (serving != Serving::FalseSuccess && line.enabled && !line.kept) {
        // The slot lives on this thread's stack and is queued before the lock is released, so an
        // interrupt arriving in between finds it. After the unlock only the slot and the record
        // are used, not line or registration, which other calls may have changed.
        WaitSlot slot{.record = &record};
        line.waits.push_back(&slot);
        lock.unlock();
        slot.AwaitEnd();
        if (serving == Serving::Nonsense) {
            lock.lock();
            WriteNonsense(GALVOR_REQUEST_INTERRUPT_WAIT, &record);
        }
        return true;
    }
    // Returned at once: a broken wait (no interrupt, not stopped), a disabled
    // interrupt, or one that came while no wait was pending.
    if (serving != Serving::FalseSuccess) line.kept = false;
    record.interruptCount = line.count;
    record.lostCount = line.lost;
    record.stopped = serving != Serving::FalseSuccess && !line.enabled ? 1 : 0;
    if (serving == Serving::Nonsense) WriteNonsense(GALVOR_REQUEST_INTERRUPT_WAIT, &record);
    // With FalseSuccess the record gets the current counts, but the call reports failure and a
    // kept interrupt stays for the next wait.
    return serving != Serving::FalseSuccess;
}

bool Machine::ServeInterruptDisable(const GalvorInterruptRecord& record) {
    Registration* registration = FindRegistrationLocked(record.interruptHandle);
    if (registration == nullptr) return false;
    DisableLocked(interrupts_[registration->card]);
    return true;
}

Machine::Registration* Machine::FindRegistrationLocked(std::uint32_t interruptHandle) {
    // Refused before the search, so 0 never matches a stored handle. A registration can hold
    // several handles, and each leads to the one line of its card.
    if (interruptHandle == 0) return nullptr;
    for (Registration& registration : registrations_) {
        const auto& handles = registration.interruptHandles;
        if (std::find(handles.begin(), handles.end(), interruptHandle) != handles.end()) return &registration;
    }
    return nullptr;
}

std::uint32_t Machine::InterruptCountLocked(const PciCard& card) const {
    if (beneath_ != nullptr) return beneath_->InterruptCountLocked(card);
    const auto it = interrupts_.find(&card);
    return it == interrupts_.end() ? 0 : it->second.count;
}

void Machine::InterruptLocked(PciCard& card) {
    if (beneath_ != nullptr) return beneath_->InterruptLocked(card);
    const auto it = interrupts_.find(&card);
    if (it == interrupts_.end() || !it->second.enabled) return;
    DriverInterrupt& line = it->second;
    // The commands run before any wait is ended, so a woken waiter finds them done.
    for (const GalvorTransferRecord& command : line.commands) {
        PciCard* written = nullptr;
        PerformLocked(command, &written);
    }
    ++line.count;
    if (line.waits.empty()) {
        // With no wait pending, the first interrupt is kept and further ones count as lost: three
        // in a row after enabling leave count 3 and lost 2, which the next wait gets at once. That
        // wait clears kept but not lost; only enabling resets lost.
        if (line.kept) {
            ++line.lost;
        } else {
            line.kept = true;
        }
        return;
    }
    WaitSlot* slot = line.waits.front();
    line.waits.pop_front();
    slot->End(line.count, line.lost, 0);
}

// Serves both the disable request and the machine's destructor. Every pending wait ends with
// stopped set, and the counts stay readable until the next enable. Disabling twice is harmless, as
// no waits are left.
void Machine::DisableLocked(DriverInterrupt& line) {
    line.enabled = false;
    line.commands.clear();
    line.kept = false;
    for (WaitSlot* slot : line.waits) slot->End(line.count, line.lost, 1);
    line.waits.clear();
}

void Machine::WaitSlot::End(std::uint32_t interruptCount, std::uint32_t lostCount, std::uint32_t stoppedFlag) {
    record->interruptCount = interruptCount;
    record->lostCount = lostCount;
    record->stopped = stoppedFlag;
    // Two stores are needed because the wake-up still uses the state word: if the waiter returned
    // on kEnding, its stack slot could vanish under WakeOneWaiter. The release order makes the
    // record's fields visible to the waiter first.
    state.store(kEnding, std::memory_order_release);
    WakeOneWaiter(state);
    // From here on the waiter may return and the slot go away.
    state.store(kEnded, std::memory_order_release);
}

void Machine::WaitSlot::AwaitEnd() {
    WaitWhileEqual(state, kWaiting);
    // The waker is between its two stores, under the machine's lock: a few
    // instructions, not worth giving the processor away for.
    while (state.load(std::memory_order_acquire) != kEnded) {
    }
}

}  // namespace galvor::sim
