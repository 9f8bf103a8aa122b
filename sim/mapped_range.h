// The storage behind one memory or I/O range of a simulated card: shared
// memory that the board side sees at one fixed address and that the driver
// maps into the process again, at an address of its own, for each
// registration. Unmapping a user view makes later accesses through it fault,
// as they would after a real driver released the mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace galvor::sim {

// One mapping of a range into the process, as a registration hands it out.
class UserView {
public:
    UserView() = default;
    UserView(void* address, std::size_t bytes) : address_(address), bytes_(bytes) {}
    ~UserView();
    UserView(UserView&& other) noexcept;
    UserView& operator=(UserView&& other) noexcept;
    UserView(const UserView&) = delete;
    UserView& operator=(const UserView&) = delete;

    void* address() const { return address_; }

private:
    static void Unmap(void* address, std::size_t bytes);

    void* address_ = nullptr;
    std::size_t bytes_ = 0;
};

class MappedRange {
public:
    // Storage for `length` bytes, page-aligned, at least one page; lengths
    // beyond kMaxBackedBytes are backed (and decoded) only that far.
    explicit MappedRange(std::uint32_t length);
    ~MappedRange();
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;

    static constexpr std::uint32_t kMaxBackedBytes = 16u << 20;

    // The bytes the bus decodes.
    std::uint32_t length() const { return length_; }
    // The board's view; it stays mapped for the range's life.
    std::uint8_t* bytes() const { return board_; }
    // A fresh mapping of the same storage; address nullptr when the system
    // refuses one.
    UserView MapUserView() const;

    // Bus accesses to the dword at a 4-aligned offset: atomic, so that they
    // never tear or overwrite a store the library made through its view.
    std::uint32_t Load32(std::uint32_t offset) const;
    // Stores `desired` if the dword still holds `expected`; otherwise loads
    // the current value into `expected` and gives false.
    bool CompareExchange32(std::uint32_t offset, std::uint32_t& expected, std::uint32_t desired) const;

private:
    // The shared storage: a memory file's descriptor on POSIX, a file
    // mapping's handle on Windows.
    std::intptr_t storage_ = -1;
    std::uint32_t length_;
    std::size_t mappedBytes_;
    std::uint8_t* board_ = nullptr;
};

}  // namespace galvor::sim
