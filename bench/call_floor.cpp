#include "call_floor.h"

namespace galvor::bench {

std::uint8_t* floorWindow = nullptr;

[[gnu::noinline]] int32_t GALVOR_CALL FloorReadWord(uint32_t, uint32_t offset, uint16_t* value) {
    *value = *reinterpret_cast<volatile uint16_t*>(floorWindow + offset);
    return GALVOR_NoError;
}

[[gnu::noinline]] int32_t GALVOR_CALL FloorWriteWord(uint32_t, uint32_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint16_t*>(floorWindow + offset) = static_cast<uint16_t>(value);
    return GALVOR_NoError;
}

}  // namespace galvor::bench
