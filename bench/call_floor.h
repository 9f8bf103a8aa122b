// The floor of any exported register call: functions with the word exports'
// signatures that make the access and nothing else. They live in a
// translation unit of their own and are never inlined, so each call costs
// what a call into the library costs at least.
#pragma once

#include <cstdint>

#include "galvor.h"

namespace galvor::bench {

// The mapped bytes the floor functions access.
extern std::uint8_t* floorWindow;

int32_t GALVOR_CALL FloorReadWord(uint32_t board, uint32_t offset, uint16_t* value);
int32_t GALVOR_CALL FloorWriteWord(uint32_t board, uint32_t offset, uint32_t value);

}  // namespace galvor::bench
