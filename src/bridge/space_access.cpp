#include "bridge/space_access.h"

namespace galvor::bridge {
namespace detail {

template <typename Unit>
bool ReadPort(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit& value) {
    // A transfer that the driver does not serve moves nothing yet flags
    // success: the read then gives all ones, as a PCI read of nothing does.
    Unit read = static_cast<Unit>(~Unit{0});
    // The transfer fills a local, so a failed one leaves the caller's value as it was.
    if (!SpaceTransfer(device, space, offset, TransferDirection::Read, &read, sizeof(Unit), WidthOf<Unit>())) {
        return false;
    }
    value = read;
    return true;
}

template <typename Unit>
bool WritePort(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit value) {
    return SpaceTransfer(device, space, offset, TransferDirection::Write, &value, sizeof(Unit), WidthOf<Unit>());
}

template bool ReadPort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t&);
template bool ReadPort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t&);
template bool ReadPort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t&);
template bool WritePort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t);
template bool WritePort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t);
template bool WritePort(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t);

}  // namespace detail

// Checks that the space is active but not the offset's range: ReadSpace and WriteSpace have done
// that before they get here.
bool SpaceTransfer(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, TransferDirection direction,
                   void* buffer, std::uint32_t byteCount, TransferWidth width) {
    if (!IsSpaceActive(device, space)) return false;
    TransferRecord record{};
    // Buffer commands: the byte command of the direction plus the width.
    const std::uint32_t byteCommand = direction == TransferDirection::Read ? PortReadBuf8 : PortWriteBuf8;
    // A dword read, with DwordWidth being 2, sends PortReadBuf8 + 2.
    record.command = byteCommand + width;
    record.address = SpaceItem(device, space).base + offset;
    record.byteCount = byteCount;
    record.autoIncrement = 1;
    record.options = 0;
    record.data = GalvorAddressOf(buffer);
    return driver::Request(device.link, driver::DriverRequest::Transfer, record);
}

std::uint32_t ReadDword(BridgeDevice& device, std::uint32_t space, std::uint32_t offset) {
    std::uint32_t value = ~std::uint32_t{0};
    ReadSpace(device, space, offset, value);
    return value;
}

}  // namespace galvor::bridge
