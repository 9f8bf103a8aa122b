/*
 * Makes a single volatile 16-bit load or store at a byte offset from one window pointer that the
 * calls share, so GalvorFloorSetWindow must run before either access; the board number is ignored.
 */
#include "call_floor.h"

#include <cstdint>

namespace {

std::uint8_t* floorWindow = nullptr;

}  // namespace

extern "C" {

GALVOR_FLOOR_API void GALVOR_CALL GalvorFloorSetWindow(uint8_t* window) { floorWindow = window; }

GALVOR_FLOOR_API int32_t GALVOR_CALL GalvorFloorReadWord(uint32_t, uint32_t offset, uint16_t* value) {
    *value = *reinterpret_cast<volatile uint16_t*>(floorWindow + offset);
    return GALVOR_NoError;
}

GALVOR_FLOOR_API int32_t GALVOR_CALL GalvorFloorWriteWord(uint32_t, uint32_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint16_t*>(floorWindow + offset) = static_cast<uint16_t>(value);
    return GALVOR_NoError;
}

}
