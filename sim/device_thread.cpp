// The thread that watches what the library stores into mapped windows, for
// the cards registered with the machine or with the device beneath it.

#include <algorithm>
#include <chrono>

#include "machine.h"

namespace galvor::sim {
namespace {

// How often the device thread looks at mapped windows. It sleeps in
// between, without the machine's lock, so that it neither takes a processor
// from the threads it serves nor often holds the lock when the system
// preempts it.
constexpr std::chrono::microseconds kScanPeriod{200};

}  // namespace

bool Machine::DeviceThreadRunning() const {
    std::lock_guard life(deviceThreadMutex_);
    return deviceThread_.joinable();
}

void Machine::UpdateDeviceThread() {
    std::lock_guard life(deviceThreadMutex_);
    bool wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = !closing_ && (std::any_of(registrations_.begin(), registrations_.end(),
                                           [](const Registration& registration) { return registration.card != nullptr; }) ||
                               std::any_of(cards_.begin(), cards_.end(), [this](const PciCard& card) {
                                   return beneath_ != nullptr && beneath_->HoldsLocked(card);
                               }));
        deviceStop_ = !wanted;
    }
    if (wanted && !deviceThread_.joinable()) {
        deviceThread_ = std::thread(&Machine::RunDevice, this);
    } else if (!wanted && deviceThread_.joinable()) {
        deviceWake_.notify_all();
        deviceThread_.join();
    }
}

void Machine::RunDevice() {
    std::unique_lock lock(mutex_);
    while (!deviceStop_) {
        for (Registration& registration : registrations_) {
            if (registration.card != nullptr) registration.card->UpdateLocked();
        }
        for (PciCard& card : cards_) {
            if (beneath_ != nullptr && beneath_->HoldsLocked(card)) card.UpdateLocked();
        }
        deviceWake_.wait_for(lock, kScanPeriod);
    }
}

}  // namespace galvor::sim
