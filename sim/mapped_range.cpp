#include "mapped_range.h"

#include <utility>

namespace galvor::sim {

UserView::~UserView() {
    if (address_ != nullptr) Unmap(address_, bytes_);
}

UserView::UserView(UserView&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

UserView& UserView::operator=(UserView&& other) noexcept {
    if (this != &other) {
        if (address_ != nullptr) Unmap(address_, bytes_);
        address_ = std::exchange(other.address_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

// The board side stands for the bus, not for code of the process: the
// library reaches the same bytes through its own mapping with plain loads
// and stores, as it would reach a card, so these hardware accesses are kept
// out of ThreadSanitizer's view.
__attribute__((no_sanitize("thread"))) std::uint32_t MappedRange::Load32(std::uint32_t offset) const {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(board_ + offset), __ATOMIC_ACQUIRE);
}

__attribute__((no_sanitize("thread"))) bool MappedRange::CompareExchange32(std::uint32_t offset,
                                                                           std::uint32_t& expected,
                                                                           std::uint32_t desired) const {
    return __atomic_compare_exchange_n(reinterpret_cast<std::uint32_t*>(board_ + offset), &expected, desired,
                                       false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace galvor::sim
