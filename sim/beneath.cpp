// Requests served by a device beneath the machine, with the machine's
// faults around them.

#include "machine.h"

namespace galvor::sim {
namespace {

template <typename Record>
Record& RecordAt(void* record) {
    return *static_cast<Record*>(record);
}

}  // namespace

void Machine::PlaceBeneath(std::unique_ptr<DeviceBeneath> device) {
    std::lock_guard lock(mutex_);
    beneath_ = std::move(device);
    beneathDevice_ = beneath_->Device();
}

bool Machine::ForwardLocked(std::unique_lock<std::mutex>& lock, std::int32_t handle, std::uint32_t code,
                            void* record, std::uint32_t size, Serving serving) {
    const bool flag = serving != Serving::FalseSuccess;
    // The refusals the machine serves itself, in the device's place.
    if (code == GALVOR_REQUEST_CARD_REGISTER && refuseRegistrations_) {
        RecordAt<GalvorCardRegistrationRecord>(record).cardHandle = 0;
        return flag;
    }
    if (code == GALVOR_REQUEST_INTERRUPT_ENABLE && !enableOk_) {
        RecordAt<GalvorInterruptRecord>(record).enableOk = 0;
        return flag;
    }
    // A broken wait returns at once, neither interrupted nor stopped.
    if (code == GALVOR_REQUEST_INTERRUPT_WAIT && !flag) return false;

    const std::int32_t below = beneathHandles_.at(handle);
    if (code == GALVOR_REQUEST_INTERRUPT_WAIT) return ForwardWaitLocked(lock, below, RecordAt<GalvorInterruptRecord>(record), serving);
    lock.unlock();
    const bool served = beneathDevice_.control(beneathDevice_.context, below, code, record, size) != 0;
    if (code == GALVOR_REQUEST_CARD_REGISTER || code == GALVOR_REQUEST_CARD_UNREGISTER) UpdateDeviceThread();
    lock.lock();
    if (!served) return false;
    // The figures the machine reports over the device's.
    if (code == GALVOR_REQUEST_VERSION && driverVersion_) {
        RecordAt<GalvorVersionRecord>(record).version = *driverVersion_;
    } else if (code == GALVOR_REQUEST_PCI_SCAN && reportedCardCount_) {
        RecordAt<GalvorPciScanRecord>(record).cardCount = *reportedCardCount_;
    } else if (code == GALVOR_REQUEST_PCI_CARD_INFO && reportedItemCount_) {
        RecordAt<GalvorPciCardInfoRecord>(record).resources.itemCount = *reportedItemCount_;
    }
    if (serving == Serving::Nonsense) WriteNonsense(code, record);
    return flag;
}

// Another thread of the library reads the record while the wait blocks (a
// disable names the interrupt by it, and the log copies it): the wait is
// served on a copy, and its results written back under the machine's lock,
// as the machine's own waits write theirs.
bool Machine::ForwardWaitLocked(std::unique_lock<std::mutex>& lock, std::int32_t below, GalvorInterruptRecord& record,
                                Serving serving) {
    GalvorInterruptRecord copy = record;
    lock.unlock();
    const bool served = beneathDevice_.control(beneathDevice_.context, below, GALVOR_REQUEST_INTERRUPT_WAIT, &copy,
                                               sizeof copy) != 0;
    lock.lock();
    record.interruptCount = copy.interruptCount;
    record.lostCount = copy.lostCount;
    record.stopped = copy.stopped;
    if (served && serving == Serving::Nonsense) WriteNonsense(GALVOR_REQUEST_INTERRUPT_WAIT, &record);
    return served;
}

}  // namespace galvor::sim
