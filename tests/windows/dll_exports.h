// GALVOR.dll's exports, each with its ordinal.
#pragma once

#include <windows.h>

namespace galvor::testing {

// Pairs each export's name with its ordinal in one table, so that tests can look an export up
// either way and compare the two results. The ordinals run from 2 to 22 without a gap, which makes
// twenty-one entries.
struct DllExport {
    const char* name;
    WORD ordinal;
};

inline constexpr DllExport kDllExports[] = {
    {"GALVOR_FloatSub", 2},
    {"GALVOR_ShortSub", 3},
    {"GALVOR_IntSub", 4},
    {"GALVOR_GetDllVersion", 5},
    {"GALVOR_DriverInit", 6},
    {"GALVOR_DetectBoards", 7},
    {"GALVOR_ReadBoardId", 8},
    {"GALVOR_OpenBoard", 9},
    {"GALVOR_ReadBoardStatus", 10},
    {"GALVOR_CloseBoard", 11},
    {"GALVOR_CloseAll", 12},
    {"GALVOR_WriteByte", 13},
    {"GALVOR_WriteWord", 14},
    {"GALVOR_ReadByte", 15},
    {"GALVOR_ReadWord", 16},
    {"GALVOR_WritePciDword", 17},
    {"GALVOR_ReadPciDword", 18},
    {"GALVOR_InstallCallBackFunc", 19},
    {"GALVOR_RemoveAllCallBackFunc", 20},
    {"GALVOR_EnableInt", 21},
    {"GALVOR_DisableInt", 22},
};

}  // namespace galvor::testing
