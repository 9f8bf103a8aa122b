/* GALVOR: user-mode library for up to eight PCI 9050 boards.
 *
 * Boards are numbered 1 to 8. Every export that can fail returns a result
 * code, 0 for success; out arguments are written only when it returns 0.
 * The library takes no lock: an application makes its calls one at a time.
 */
#ifndef GALVOR_H
#define GALVOR_H

#include <stdint.h>

/* The exports use the Windows API calling convention on 32-bit Windows,
 * where applications written in other languages call them. */
#if defined(_WIN32) && !defined(_WIN64)
#define GALVOR_CALL __stdcall
#else
#define GALVOR_CALL
#endif

#if defined(_WIN32) || !defined(__GNUC__)
#define GALVOR_API
#else
#define GALVOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. The four interrupt exports return them as 16-bit values,
 * every other export as 32-bit values. */
enum GalvorResult {
    GALVOR_NoError = 0,
    GALVOR_DriverOpenError = 1,  /* the kernel driver cannot be opened */
    GALVOR_DriverNotInit = 2,    /* GALVOR_DriverInit has not succeeded yet */
    GALVOR_IntError = 4,         /* interrupt set-up refused */
    GALVOR_BoardNotOpen = 16,    /* the board is not open */
    GALVOR_OpenFailed = 17,      /* opening the card failed */
    GALVOR_BoardNumberZero = 18, /* board number 0 */
    GALVOR_BoardOutOfRange = 19, /* board number not counted by detection, or above 8 */
    GALVOR_InvalidIntMode = 22,  /* interrupt mode other than 1 or 2 */
    GALVOR_IntStopTimeout = 23,  /* the board's re-arm thread did not end in time */
    GALVOR_AccessFailed = 24     /* a register access could not be made (see the register exports) */
};

/* Interrupt modes of GALVOR_InstallCallBackFunc. */
enum GalvorInterruptMode {
    GALVOR_InterruptModeHigh = 1, /* local interrupt input active high */
    GALVOR_InterruptModeLow = 2   /* local interrupt input active low */
};

/* A board's interrupt function. It runs on the board's own interrupt
 * thread, while the board's interrupt is disabled at the bridge. */
typedef void(GALVOR_CALL *BoardCallback)(void);

/* Version and arithmetic: they need neither the driver nor a board. */
GALVOR_API float GALVOR_CALL GALVOR_FloatSub(float a, float b);
GALVOR_API int32_t GALVOR_CALL GALVOR_ShortSub(int32_t a, int32_t b); /* the same function as GALVOR_IntSub */
GALVOR_API int32_t GALVOR_CALL GALVOR_IntSub(int32_t a, int32_t b);   /* a - b, wrapping modulo 2^32 */
GALVOR_API uint32_t GALVOR_CALL GALVOR_GetDllVersion(void);           /* 0x102 */

/* Driver check and detection. */
GALVOR_API int32_t GALVOR_CALL GALVOR_DriverInit(void);      /* 0, or 1: no driver */
GALVOR_API uint32_t GALVOR_CALL GALVOR_DetectBoards(void);   /* the number of boards found */
/* 0, 2, 18 or 19. A null out pointer is skipped: its value is not reported. */
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardId(uint32_t board, uint32_t *vendorId, uint32_t *deviceId,
                                                  uint32_t *subsystemVendorId, uint32_t *subsystemId);

/* Open, close and status. A non-zero interrupt wish makes the board's
 * interrupt usable. Closing a board whose interrupt is enabled first stops
 * it as GALVOR_DisableInt does (the callback, mode and installed flag stay).
 * Called from the board's own callback, GALVOR_CloseBoard cannot wait for
 * the thread it runs on: it leaves the board open and returns 23, and
 * GALVOR_CloseAll leaves that board open and keeps the board count, so that
 * the board can be closed later; likewise when the board's re-arm thread
 * does not end in time. */
GALVOR_API int32_t GALVOR_CALL GALVOR_OpenBoard(uint32_t board, int32_t interruptWish); /* 0, 17, 19 */
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardStatus(uint32_t board); /* 1 open, else 0 (also outside 1-8) */
GALVOR_API int32_t GALVOR_CALL GALVOR_CloseBoard(uint32_t board);      /* 0, 16, 19, 23 */
GALVOR_API int32_t GALVOR_CALL GALVOR_CloseAll(void);                  /* always 0 */

/* Register access: bytes and words in the board's register window, dwords
 * in the bridge's register window. Each call is exactly one access.
 * Results, in the order tested: 2 driver not initialised, 18 board 0,
 * 19 board not counted or above 8, 16 board not open, then 24
 * (GALVOR_AccessFailed) when no access is made or it failed: a null out
 * pointer, a window the board does not have, an offset whose unit would
 * reach beyond the window's end, or a driver transfer that failed. */
GALVOR_API int32_t GALVOR_CALL GALVOR_WriteByte(uint32_t board, uint32_t offset, uint32_t value);
GALVOR_API int32_t GALVOR_CALL GALVOR_WriteWord(uint32_t board, uint32_t offset, uint32_t value);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadByte(uint32_t board, uint32_t offset, uint8_t *value);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadWord(uint32_t board, uint32_t offset, uint16_t *value);
GALVOR_API int32_t GALVOR_CALL GALVOR_WritePciDword(uint32_t board, uint32_t offset, uint32_t value);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadPciDword(uint32_t board, uint32_t offset, uint32_t *value);

/* Interrupts. The callback of a board runs on that board's own interrupt
 * thread. Board numbers outside 1-8 touch nothing: install returns 22 for a
 * bad mode, else 4; enable returns 4; disable returns 0. A null callback is
 * refused with 4. On a board that is not open (never opened, or closed) no
 * register is written: enable returns 4. Enable returns 4 and changes
 * nothing while the board's re-arm thread still runs. Called from the
 * board's own callback, disable returns 23 and changes nothing: it cannot
 * wait for the thread it runs on. */
GALVOR_API int16_t GALVOR_CALL GALVOR_InstallCallBackFunc(uint32_t board, uint32_t mode, BoardCallback callback);
GALVOR_API int16_t GALVOR_CALL GALVOR_RemoveAllCallBackFunc(void);
GALVOR_API int16_t GALVOR_CALL GALVOR_EnableInt(uint32_t board);
GALVOR_API int16_t GALVOR_CALL GALVOR_DisableInt(uint32_t board);

#ifdef __cplusplus
}
#endif

#endif
