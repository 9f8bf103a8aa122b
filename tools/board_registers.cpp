/*
 * Maps a register's window and width to the library export that reaches it, and passes that
 * export's result back.
 */
#include "board_registers.h"

#include "galvor.h"

namespace galvor::tool {

std::int32_t ReadBoardRegister(std::uint32_t board, const Register& reg, std::uint32_t& value) {
    std::int32_t result;
    if (reg.window == Window::Bridge) return GALVOR_ReadPciDword(board, reg.offset, &value);
    if (reg.bytes == 1) {
        // The export fills a variable of its own width, which is then widened to 32 bits. value is
        // assigned even after a failure, so callers must go by the result.
        std::uint8_t byte = 0;
        result = GALVOR_ReadByte(board, reg.offset, &byte);
        value = byte;
    } else {
        std::uint16_t word = 0;
        result = GALVOR_ReadWord(board, reg.offset, &word);
        value = word;
    }
    return result;
}

std::int32_t WriteBoardRegister(std::uint32_t board, const Register& reg, std::uint32_t value) {
    if (reg.window == Window::Bridge) return GALVOR_WritePciDword(board, reg.offset, value);
    return reg.bytes == 1 ? GALVOR_WriteByte(board, reg.offset, value) : GALVOR_WriteWord(board, reg.offset, value);
}

}  // namespace galvor::tool
