/* GALVOR: user-mode library for up to eight PCI 9050 boards.
 *
 * Boards are numbered 1 to GALVOR_MAX_BOARDS (8). Every export that can
 * fail returns a result code, 0 for success; out arguments are written only
 * when it returns 0.
 *
 * Threads. The library takes no lock; what may run at the same time:
 * - Any thread may call the exports, application threads and callbacks
 *   alike.
 * - The calls that change a board's state (GALVOR_OpenBoard,
 *   GALVOR_CloseBoard, GALVOR_InstallCallBackFunc, GALVOR_EnableInt,
 *   GALVOR_DisableInt) are made for one board one at a time; for different
 *   boards they may run at the same time. The library-wide ones
 *   (GALVOR_DriverInit, GALVOR_DetectBoards, GALVOR_CloseAll,
 *   GALVOR_RemoveAllCallBackFunc) do not run at the same time as another
 *   call that changes state.
 * - The register exports, GALVOR_ReadBoardStatus, GALVOR_ReadBoardId, the
 *   version and the arithmetic may run at any time, alongside anything,
 *   except on a board that another thread is closing at that moment. A
 *   board's own callback may use its registers at any time: a close or a
 *   disable waits for the callback to return.
 * - A board's callback runs on that board's own thread, never on an
 *   application thread, never twice at once, never after GALVOR_DisableInt
 *   or a close of the board returned 0, and while the bridge holds the
 *   board's interrupt masked. Callbacks of different boards run at the same
 *   time as each other and as the application.
 * - From its own callback, GALVOR_DisableInt and GALVOR_CloseBoard cannot
 *   stop the board (they would wait for the very thread they run on): they
 *   answer 23 and change nothing; GALVOR_CloseAll leaves that board open.
 *   A call on a callback's thread that has to wait for another board's
 *   threads waits at most about 10 seconds, then answers 23.
 * - Anything else is undefined, for instance two threads opening and
 *   closing the same board at once.
 *
 * Re-arming. After each callback the bridge's interrupt is enabled again
 * as soon as the board's input is inactive: by the callback's own thread
 * when the input is inactive on its return, otherwise by the board's
 * re-arm thread, which sleeps until then. GALVOR_REARM=spin in the
 * environment when the library is loaded selects the classic re-arm
 * thread instead, which never blocks (it yields its time slice on every
 * pass) and re-enables the interrupt itself after every callback; it
 * costs a processor per enabled board.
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

/* The most boards the library serves at once: boards 1 to 8. */
#define GALVOR_MAX_BOARDS 8u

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
    GALVOR_IntStopTimeout = 23,  /* a thread of the board did not end (in time), or the call would wait for its own */
    GALVOR_AccessFailed = 24     /* a register access could not be made (see the register exports) */
};

/* Interrupt modes of GALVOR_InstallCallBackFunc. */
enum GalvorInterruptMode {
    GALVOR_InterruptModeHigh = 1, /* local interrupt input active high */
    GALVOR_InterruptModeLow = 2   /* local interrupt input active low */
};

/* A board's interrupt function. It runs on the board's own interrupt
 * thread, while the board's interrupt is disabled at the bridge. */
typedef void(GALVOR_CALL *GalvorBoardCallback)(void);

/* Version and arithmetic: they need neither the driver nor a board. */
GALVOR_API float GALVOR_CALL GALVOR_FloatSub(float a, float b);
GALVOR_API int32_t GALVOR_CALL GALVOR_ShortSub(int32_t a, int32_t b); /* the same function as GALVOR_IntSub */
GALVOR_API int32_t GALVOR_CALL GALVOR_IntSub(int32_t a, int32_t b);   /* a - b, wrapping modulo 2^32 */
GALVOR_API uint32_t GALVOR_CALL GALVOR_GetDllVersion(void);           /* 0x102 */

/* Driver check and detection. */
GALVOR_API int32_t GALVOR_CALL GALVOR_DriverInit(void);      /* 0, or 1: no driver */
/* Detection starts afresh and forgets which boards were open without
 * closing them: such a board stays registered with the driver, its interrupt
 * goes on until GALVOR_DisableInt, closing it gives 16 and opening it again
 * gives 17 until the process ends. Close boards before detecting again. */
GALVOR_API uint32_t GALVOR_CALL GALVOR_DetectBoards(void);   /* the number of boards found */
/* Results, in the order tested: 2 driver not initialised, 18 board 0,
 * 19 board not counted or above 8, 0. A null out pointer is skipped: its
 * value is not reported. */
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardId(uint32_t board, uint32_t *vendorId, uint32_t *deviceId,
                                                  uint32_t *subsystemVendorId, uint32_t *subsystemId);

/* Open, close and status. Results, in the order tested:
 *
 *   export                   results
 *   GALVOR_OpenBoard         19 board not counted or above 8
 *                            17 the card could not be opened
 *                            0
 *   GALVOR_ReadBoardStatus   1 open, else 0 (also outside 1-8)
 *   GALVOR_CloseBoard        19 board not counted or above 8
 *                            16 board not open
 *                            23 its interrupt could not be stopped
 *                            0
 *   GALVOR_CloseAll          always 0
 *
 * A non-zero interrupt wish makes the board's interrupt usable. Board n is
 * the n-th card that detection counted: other 9050 cards take no board
 * number, and the open looks for board n's card at the PCI location where
 * detection found it. When the driver no longer lists a card there, the
 * open fails with 17 and touches no other card.
 * Closing a board whose interrupt is enabled first stops it as
 * GALVOR_DisableInt does (the callback, mode and installed flag stay).
 * Called from the board's own callback, GALVOR_CloseBoard cannot wait for
 * the thread it runs on: it leaves the board open and returns 23, and
 * GALVOR_CloseAll leaves that board open and keeps the board count, so that
 * the board can be closed later; likewise when the board's re-arm thread
 * does not end in time. */
GALVOR_API int32_t GALVOR_CALL GALVOR_OpenBoard(uint32_t board, int32_t interruptWish);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardStatus(uint32_t board);
GALVOR_API int32_t GALVOR_CALL GALVOR_CloseBoard(uint32_t board);
GALVOR_API int32_t GALVOR_CALL GALVOR_CloseAll(void);

/* Register access: bytes and words in the board's register window, dwords
 * in the bridge's register window. Each call is exactly one access.
 * Results of all six, in the order tested:
 *
 *   2   driver not initialised
 *   18  board 0
 *   19  board not counted or above 8
 *   16  board not open
 *   24  no access made, or it failed: a null out pointer, a window the
 *       board does not have, an offset whose unit would reach beyond the
 *       window's end, a driver transfer that failed
 *   0
 *
 * A port read that the driver reports done without moving data gives all
 * ones. */
GALVOR_API int32_t GALVOR_CALL GALVOR_WriteByte(uint32_t board, uint32_t offset, uint32_t value);
GALVOR_API int32_t GALVOR_CALL GALVOR_WriteWord(uint32_t board, uint32_t offset, uint32_t value);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadByte(uint32_t board, uint32_t offset, uint8_t *value);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadWord(uint32_t board, uint32_t offset, uint16_t *value);
GALVOR_API int32_t GALVOR_CALL GALVOR_WritePciDword(uint32_t board, uint32_t offset, uint32_t value);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadPciDword(uint32_t board, uint32_t offset, uint32_t *value);

/* Interrupts. The callback of a board runs on that board's own interrupt
 * thread. Results, in the order tested:
 *
 *   export                        results
 *   GALVOR_InstallCallBackFunc    22 mode other than 1 or 2
 *                                 4  board outside 1-8, or a null callback
 *                                 0
 *   GALVOR_RemoveAllCallBackFunc  always 0
 *   GALVOR_EnableInt              4  board outside 1-8, or its re-arm
 *                                    thread still runs (nothing changes)
 *                                 4  no callback installed
 *                                 22 the installed mode is neither 1 nor 2
 *                                 4  board not open (never opened, or
 *                                    closed: no register is written), or
 *                                    its interrupt is enabled already
 *                                 4  the driver did not enable the
 *                                    interrupt, or the re-arm thread did
 *                                    not start in time
 *                                 0
 *   GALVOR_DisableInt             0  board outside 1-8 (nothing touched)
 *                                 23 called from the board's own callback
 *                                    (nothing changes: it cannot wait for
 *                                    the thread it runs on)
 *                                 23 a thread of the board did not end
 *                                 0
 *
 * Board numbers outside 1-8 touch nothing.
 * Disable (and a close, which stops the interrupt first) returns 23 when a
 * thread of the board did not end: a wait the driver did not end within
 * about 10 seconds of its disable, or a callback that another board's
 * callback waited for that long. The bridge's interrupt is disabled and no
 * callback of the board runs any more, but the board stays open and
 * registered and its interrupt cannot be enabled (4); a later disable or
 * close completes the stop once the thread has ended, and answers 23 again
 * until then. */
GALVOR_API int16_t GALVOR_CALL GALVOR_InstallCallBackFunc(uint32_t board, uint32_t mode, GalvorBoardCallback callback);
GALVOR_API int16_t GALVOR_CALL GALVOR_RemoveAllCallBackFunc(void);
GALVOR_API int16_t GALVOR_CALL GALVOR_EnableInt(uint32_t board);
GALVOR_API int16_t GALVOR_CALL GALVOR_DisableInt(uint32_t board);

#ifdef __cplusplus
}
#endif

#endif
