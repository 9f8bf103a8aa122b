#include "bridge/space_access.h"

namespace galvor::bridge {
namespace {

template <typename Unit>
constexpr TransferWidth WidthOf() {
    static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2 || sizeof(Unit) == 4);
    return sizeof(Unit) == 1 ? ByteWidth : sizeof(Unit) == 2 ? WordWidth : DwordWidth;
}

constexpr std::uint32_t kPortReadBufBase = PortReadBuf8;
constexpr std::uint32_t kPortWriteBufBase = PortWriteBuf8;

// A unit at any byte address: alignment 1, so that an access at an odd
// offset is well defined and still one access of the unit's width.
template <typename Unit>
struct [[gnu::packed]] UnalignedUnit {
    Unit value;
};

// Register accesses are single loads and stores of the unit's width that the
// compiler may neither merge, split, widen nor drop. Aligned ones go through
// relaxed atomics on a volatile location, which compile to one plain access
// and tell thread checkers that the bus, not a lock, orders them.
template <typename Unit>
Unit LoadRegister(std::uintptr_t address) {
    if (address % sizeof(Unit) == 0) {
        return __atomic_load_n(reinterpret_cast<volatile Unit*>(address), __ATOMIC_RELAXED);
    }
    return reinterpret_cast<volatile UnalignedUnit<Unit>*>(address)->value;
}

template <typename Unit>
void StoreRegister(std::uintptr_t address, Unit value) {
    if (address % sizeof(Unit) == 0) {
        __atomic_store_n(reinterpret_cast<volatile Unit*>(address), value, __ATOMIC_RELAXED);
    } else {
        reinterpret_cast<volatile UnalignedUnit<Unit>*>(address)->value = value;
    }
}

const CardItem& ItemOf(const BridgeDevice& device, std::uint32_t space) {
    return device.registration.resources.items[device.spaces[space].itemIndex];
}

// True when the space exists and the unit at the offset lies inside it.
template <typename Unit>
bool FitsInSpace(const BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    return IsSpaceActive(device, space) &&
           std::uint64_t{offset} + sizeof(Unit) <= std::uint64_t{ItemOf(device, space).length};
}

bool IsMemorySpace(const BridgeDevice& device, std::uint32_t space) {
    return space < kAddressSpaces && device.spaces[space].memory != 0;
}

std::uintptr_t MappedAddress(const BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    return static_cast<std::uintptr_t>(ItemOf(device, space).userAddress) + offset;
}

}  // namespace

bool SpaceTransfer(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, TransferDirection direction,
                   void* buffer, std::uint32_t byteCount, TransferWidth width) {
    if (!IsSpaceActive(device, space)) return false;
    TransferRecord record{};
    record.command = (direction == TransferDirection::Read ? kPortReadBufBase : kPortWriteBufBase) + width;
    record.address = ItemOf(device, space).base + offset;
    record.byteCount = byteCount;
    record.autoIncrement = 1;
    record.options = 0;
    record.data = driver::AddressOf(buffer);
    return driver::Request(device.link, driver::DriverRequest::Transfer, record);
}

template <typename Unit>
bool ReadSpace(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit& value) {
    Unit read = static_cast<Unit>(~Unit{0});
    bool done = FitsInSpace<Unit>(device, space, offset);
    if (done && IsMemorySpace(device, space)) {
        read = LoadRegister<Unit>(MappedAddress(device, space, offset));
    } else if (done) {
        done = SpaceTransfer(device, space, offset, TransferDirection::Read, &read, sizeof(Unit), WidthOf<Unit>());
        if (!done) read = static_cast<Unit>(~Unit{0});
    }
    value = read;
    return done;
}

template <typename Unit>
bool WriteSpace(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit value) {
    if (!FitsInSpace<Unit>(device, space, offset)) return false;
    if (IsMemorySpace(device, space)) {
        StoreRegister<Unit>(MappedAddress(device, space, offset), value);
        return true;
    }
    return SpaceTransfer(device, space, offset, TransferDirection::Write, &value, sizeof(Unit), WidthOf<Unit>());
}

template bool ReadSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t&);
template bool ReadSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t&);
template bool ReadSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t&);
template bool WriteSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t);
template bool WriteSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t);
template bool WriteSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t);

namespace {

template <typename Unit>
Unit ReadValue(BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    Unit value;
    ReadSpace(device, space, offset, value);
    return value;
}

}  // namespace

std::uint8_t ReadByte(BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    return ReadValue<std::uint8_t>(device, space, offset);
}
std::uint16_t ReadWord(BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    return ReadValue<std::uint16_t>(device, space, offset);
}
std::uint32_t ReadDword(BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    return ReadValue<std::uint32_t>(device, space, offset);
}
void WriteByte(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, std::uint8_t value) {
    WriteSpace(device, space, offset, value);
}
void WriteWord(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, std::uint16_t value) {
    WriteSpace(device, space, offset, value);
}
void WriteDword(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, std::uint32_t value) {
    WriteSpace(device, space, offset, value);
}

}  // namespace galvor::bridge
