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

// One access of exactly the unit's width. False, with no access made, when
// the space is not active or the unit would reach beyond the space's end;
// false too when the driver failed the transfer. A failed read gives all
// ones, as a PCI read of nothing does.
template <typename Unit>
bool ReadSpace(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit& value);
template <typename Unit>
bool WriteSpace(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, Unit value);

extern template bool ReadSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t&);
extern template bool ReadSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t&);
extern template bool ReadSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t&);
extern template bool WriteSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint8_t);
extern template bool WriteSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint16_t);
extern template bool WriteSpace(BridgeDevice&, std::uint32_t, std::uint32_t, std::uint32_t);

// The device layer's plain accessors: the value read (all ones when the read
// cannot be made), and writes that report nothing.
std::uint8_t ReadByte(BridgeDevice& device, std::uint32_t space, std::uint32_t offset);
std::uint16_t ReadWord(BridgeDevice& device, std::uint32_t space, std::uint32_t offset);
std::uint32_t ReadDword(BridgeDevice& device, std::uint32_t space, std::uint32_t offset);
void WriteByte(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, std::uint8_t value);
void WriteWord(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, std::uint16_t value);
void WriteDword(BridgeDevice& device, std::uint32_t space, std::uint32_t offset, std::uint32_t value);

}  // namespace galvor::bridge
