// Range storage on Windows: a file mapping backed by the paging file, viewed
// once for the board and again for each user view.
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "mapped_range.h"

namespace galvor::sim {
namespace {

std::size_t PageBytes() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
}

[[noreturn]] void ThrowSystemError(const char* what) {
    // The code from GetLastError is a Win32 one, so it needs system_category to give the right
    // message.
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

HANDLE AsHandle(std::intptr_t storage) { return reinterpret_cast<HANDLE>(storage); }

}  // namespace

// UnmapViewOfFile drops the whole view and needs no size, but takes only the exact base address
// MapViewOfFile returned.
void UserView::Unmap(void* address, std::size_t) { UnmapViewOfFile(address); }

MappedRange::MappedRange(std::uint32_t length) : length_(std::min(length, kMaxBackedBytes)) {
    const std::size_t page = PageBytes();
    // Rounds up to whole pages: with 4096-byte pages, 5000 gives 8192. Length 0 rounds to 0 and is
    // raised to one page, since a paging-file mapping of size 0 cannot be created.
    mappedBytes_ = std::max<std::size_t>(page, (length_ + page - 1) / page * page);
    // The high size word can stay 0 because length_ is capped at 16 MiB.
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                              static_cast<DWORD>(mappedBytes_), nullptr);
    if (mapping == nullptr) ThrowSystemError("CreateFileMapping");
    storage_ = reinterpret_cast<std::intptr_t>(mapping);
    void* board = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, mappedBytes_);
    if (board == nullptr) ThrowSystemError("MapViewOfFile");
    board_ = static_cast<std::uint8_t*>(board);
}

MappedRange::~MappedRange() {
    UnmapViewOfFile(board_);
    // Views still mapped keep the storage alive after the handle closes, so a UserView may outlive
    // its range.
    CloseHandle(AsHandle(storage_));
}

UserView MappedRange::MapUserView() const {
    void* view = MapViewOfFile(AsHandle(storage_), FILE_MAP_ALL_ACCESS, 0, 0, mappedBytes_);
    return view == nullptr ? UserView() : UserView(view, mappedBytes_);
}

}  // namespace galvor::sim
