/* The floor of any exported register call: functions with the word exports'
 * signatures that make the access and nothing else, exported by a shared
 * library of their own built as the library is, and called the way the
 * exports are. What an export costs beyond them is its own. */
#ifndef GALVOR_CALL_FLOOR_H
#define GALVOR_CALL_FLOOR_H

#include <stdint.h>

#include "galvor.h"

#ifdef _WIN32
#define GALVOR_FLOOR_API __declspec(dllexport)
#else
#define GALVOR_FLOOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The mapped bytes the floor functions access. */
GALVOR_FLOOR_API void GALVOR_CALL GalvorFloorSetWindow(uint8_t *window);
GALVOR_FLOOR_API int32_t GALVOR_CALL GalvorFloorReadWord(uint32_t board, uint32_t offset, uint16_t *value);
GALVOR_FLOOR_API int32_t GALVOR_CALL GalvorFloorWriteWord(uint32_t board, uint32_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
