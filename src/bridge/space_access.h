// Reads and writes of one byte, word or dword at an offset in one of an
// opened card's address spaces: directly in a memory-mapped space, through
// one driver transfer in a port space.
#pragma once

#include <cstdint>

#include "bridge/bridge_device.h"

namespace galvor::bridge {

enum class TransferDirection { Read, Write };

// The unit of a transfer: 0 bytes, 1 words, 2 dwords.
enum TransferWidth : std::uint32_t { ByteWidth = 0, WordWidth = 1, DwordWidth = 2 };

// One Transfer request on a port space. False when the space is not active
// (nothing is issued, the buffer is untouched) or when the request failed.
bool SpaceTransfer(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, TransferDirection direction,
                   void* buffer, std::uint32_t byteCount, TransferWidth width);

namespace detail {

template <typename Unit>
constexpr TransferWidth WidthOf() {
    static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2 || sizeof(Unit) == 4);
    return sizeof(Unit) == 1 ? ByteWidth : sizeof(Unit) == 2 ? WordWidth : DwordWidth;
}

// Register accesses are single loads and stores of the unit's width that the
// compiler may neither merge, split, widen nor drop: relaxed atomics on a
// volatile location, which compile to one plain access and tell thread
// checkers that the bus, not a lock, orders them. The library runs on x86
// only, where an access at an odd offset is one instruction as well.
#if !defined(__i386__) && !defined(__x86_64__)
#error "register accesses at unaligned offsets rely on x86"
#endif
template <typename Unit>
Unit LoadRegister(std::uintptr_t address) {
    return __atomic_load_n(reinterpret_cast<volatile Unit*>(address), __ATOMIC_RELAXED);
}

template <typename Unit>
void StoreRegister(std::uintptr_t address, Unit value) {
    __atomic_store_n(reinterpret_cast<volatile Unit*>(address), value, __ATOMIC_RELAXED);
}

// True when the space exists and the unit at the offset lies inside it.
template <typename Unit>
bool FitsInSpace(const BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    return IsSpaceActive(device, space) &&
           std::uint64_t{offset} + sizeof(Unit) <= std::uint64_t{device.windows[space].length};
}

inline std::uintptr_t MappedAddress(const BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    return device.windows[space].mappedAddress + offset;
}

// The port paths, out of line so that the mapped path stays a leaf.
template <typename Unit>
bool ReadPort(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit& value);
template <typename Unit>
bool WritePort(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit value);

}  // namespace detail

extern template bool detail::ReadPort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t&);
extern template bool detail::ReadPort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t&);
extern template bool detail::ReadPort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t&);
extern template bool detail::WritePort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t);
extern template bool detail::WritePort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t);
extern template bool detail::WritePort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t);

// One access of exactly the unit's width. False, with no access made, when
// the space is not active or the unit would reach beyond the space's end;
// false too when the driver failed the transfer. A read stores the value
// only when it succeeds. Inline: the mapped path is the register exports'
// hot path.
template <typename Unit>
bool ReadSpace(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit& value) {
    if (!detail::FitsInSpace<Unit>(device, space, offset)) return false;
    if (!device.spaces[space].memory) return detail::ReadPort(device, space, offset, value);
    value = detail::LoadRegister<Unit>(detail::MappedAddress(device, space, offset));
    return true;
}

template <typename Unit>
bool WriteSpace(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit value) {
    if (!detail::FitsInSpace<Unit>(device, space, offset)) return false;
    if (!device.spaces[space].memory) return detail::WritePort(device, space, offset, value);
    detail::StoreRegister<Unit>(detail::MappedAddress(device, space, offset), value);
    return true;
}

// The re-arm's read: the value read, or all ones (as a PCI read of nothing
// gives) when the read cannot be made.
std::uint32_t ReadDword(BridgeDevice& device, std::uint32_t space, std::uint32_t offset);

}  // namespace galvor::bridge
