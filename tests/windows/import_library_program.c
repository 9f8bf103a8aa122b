/* An application linked with GALVOR.dll's import library: the exports are
 * called by their __stdcall names. No kernel driver answers here. Exits 0
 * when every answer is as expected. */
#include <stdio.h>

#include "galvor.h"

static int failures = 0;

static void Expect(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "failed: %s\n", what);
        failures++;
    }
}

int main(void) {
    uint32_t vendor = 0, device = 0, subsystemVendor = 0, subsystem = 0;
    Expect(GALVOR_GetDllVersion() == 0x102, "GALVOR_GetDllVersion () == 0x102");
    Expect(GALVOR_IntSub(5, 7) == -2, "GALVOR_IntSub (5, 7) == -2");
    Expect(GALVOR_ShortSub(100000, -100000) == 200000, "GALVOR_ShortSub (100000, -100000) == 200000");
    Expect(GALVOR_FloatSub(1.5f, 0.25f) == 1.25f, "GALVOR_FloatSub (1.5, 0.25) == 1.25");
    Expect(GALVOR_DriverInit() == GALVOR_DriverOpenError, "GALVOR_DriverInit () == 1");
    Expect(GALVOR_DetectBoards() == 0, "GALVOR_DetectBoards () == 0");
    Expect(GALVOR_ReadBoardId(1, &vendor, &device, &subsystemVendor, &subsystem) == GALVOR_DriverNotInit,
           "GALVOR_ReadBoardId (1) == 2");
    Expect(GALVOR_OpenBoard(1, 0) == GALVOR_BoardOutOfRange, "GALVOR_OpenBoard (1, 0) == 19");
    Expect(GALVOR_CloseAll() == GALVOR_NoError, "GALVOR_CloseAll () == 0");
    return failures == 0 ? 0 : 1;
}
