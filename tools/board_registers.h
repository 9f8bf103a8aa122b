// Registers of the board and bridge windows, reached through the library's
// register exports: bytes and words of the board window, dwords of the
// bridge's. The result is the export's.
#pragma once

#include <cstdint>

#include "registers.h"

namespace galvor::tool {

std::int32_t ReadBoardRegister(std::uint32_t board, const Register& reg, std::uint32_t& value);
std::int32_t WriteBoardRegister(std::uint32_t board, const Register& reg, std::uint32_t value);

}  // namespace galvor::tool
