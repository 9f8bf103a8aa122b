// Range storage on POSIX: a memory file, mapped once for the board and again
// for each user view.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mapped_range.h"

namespace galvor::sim {
namespace {

std::size_t PageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

[[noreturn]] void ThrowSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

// The view's addresses stay reserved, inaccessible, for the process's life:
// a stale access faults for sure, where a plain unmap would let a later
// mapping (another view, a thread's stack) take the addresses over.
void UserView::Unmap(void* address, std::size_t bytes) {
    mmap(address, bytes, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

MappedRange::MappedRange(std::uint32_t length) : length_(std::min(length, kMaxBackedBytes)) {
    const std::size_t page = PageBytes();
    mappedBytes_ = std::max<std::size_t>(page, (length_ + page - 1) / page * page);
    const int fd = memfd_create("galvor-sim-range", MFD_CLOEXEC);
    if (fd < 0) ThrowSystemError("memfd_create");
    storage_ = fd;
    if (ftruncate(fd, static_cast<off_t>(mappedBytes_)) != 0) ThrowSystemError("ftruncate");
    void* board = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (board == MAP_FAILED) ThrowSystemError("mmap");
    board_ = static_cast<std::uint8_t*>(board);
}

MappedRange::~MappedRange() {
    munmap(board_, mappedBytes_);
    close(static_cast<int>(storage_));
}

UserView MappedRange::MapUserView() const {
    void* view = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(storage_), 0);
    return view == MAP_FAILED ? UserView() : UserView(view, mappedBytes_);
}

}  // namespace galvor::sim
