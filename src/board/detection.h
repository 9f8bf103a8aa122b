// Driver check and board detection helpers.
#pragma once

#include <cstdint>

#include "driver/driver_link.h"

namespace galvor::board {

// Opens the driver and requires a recent enough version. On true the link
// is open and the caller closes it; on false no link is open and the link
// holds the invalid handle.
bool OpenRecentDriver(driver::DriverLink& link);

// Reads `width` bytes (1 to 4) at a configuration offset, from the one
// aligned dword that holds the offset: bytes beyond that dword read as 0.
// Any other width reads nothing and gives 0.
std::uint32_t ReadPciConfig(const driver::DriverLink& link, const PciSlot& slot, std::uint32_t offset,
                            std::uint32_t width);

}  // namespace galvor::board
