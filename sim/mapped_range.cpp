#include "mapped_range.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace galvor::sim {
namespace {

std::size_t PageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

[[noreturn]] void ThrowSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

UserView::~UserView() {
    if (address_ != nullptr) munmap(address_, bytes_);
}

UserView::UserView(UserView&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

UserView& UserView::operator=(UserView&& other) noexcept {
    if (this != &other) {
        if (address_ != nullptr) munmap(address_, bytes_);
        address_ = std::exchange(other.address_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MappedRange::MappedRange(std::uint32_t length) : length_(std::min(length, kMaxBackedBytes)) {
    const std::size_t page = PageBytes();
    mappedBytes_ = std::max<std::size_t>(page, (length_ + page - 1) / page * page);
    fd_ = memfd_create("galvor-sim-range", MFD_CLOEXEC);
    if (fd_ < 0) ThrowSystemError("memfd_create");
    if (ftruncate(fd_, static_cast<off_t>(mappedBytes_)) != 0) ThrowSystemError("ftruncate");
    void* board = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (board == MAP_FAILED) ThrowSystemError("mmap");
    board_ = static_cast<std::uint8_t*>(board);
}

MappedRange::~MappedRange() {
    munmap(board_, mappedBytes_);
    close(fd_);
}

UserView MappedRange::MapUserView() const {
    void* view = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    return view == MAP_FAILED ? UserView() : UserView(view, mappedBytes_);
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
