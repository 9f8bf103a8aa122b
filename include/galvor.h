/* GALVOR: user-mode library for up to eight PCI 9050 boards.
 *
 * Boards are numbered 1 to GALVOR_MAX_BOARDS (8). Every export that can
 * fail returns a result code, 0 for success; out arguments are written only
 * when it returns 0.
 *
 * Threads. Every export may be called from any thread at any time, on any
 * board, application threads and callbacks alike; no combination of calls
 * is undefined. What the answers are when calls meet:
 * - The calls that change a board (GALVOR_OpenBoard, GALVOR_CloseBoard,
 *   GALVOR_InstallCallBackFunc, GALVOR_EnableInt, GALVOR_DisableInt) take
 *   effect one at a time for that board, the library-wide ones
 *   (GALVOR_DriverInit, GALVOR_DetectBoards, GALVOR_CloseAll,
 *   GALVOR_RemoveAllCallBackFunc) as one step against all of them. A call
 *   that finds its work done by another answers as it would after it: a
 *   second GALVOR_DisableInt answers 0, a close of a board that another
 *   thread has closed 16.
 * - The register exports take no lock. One that meets a close of its board
 *   completes on the open board or answers 16 (19 once a close-all dropped
 *   the count); it never reaches into a released window.
 * - A board's callback runs on that board's own thread, never on an
 *   application thread, never twice at once, never after GALVOR_DisableInt
 *   or a close of the board returned 0, and while the bridge holds the
 *   board's interrupt masked. A disable or close made on an application
 *   thread waits for a callback that runs, however long it takes; the
 *   callback may use its board's registers meanwhile.
 * - No call made on a callback's thread waits for another callback. From a
 *   board's own callback GALVOR_DisableInt and GALVOR_CloseBoard answer 23
 *   and change nothing (they would wait for the thread they run on), and
 *   GALVOR_CloseAll leaves that board open. From another board's callback,
 *   a disable or close of a board whose callback runs answers 23 (and
 *   GALVOR_CloseAll leaves it open): the board's interrupt is masked at
 *   once, no further callback comes, and the stop completes when the
 *   callback returns; a later disable or close answers 0 from then on.
 * - A stop waits about 10 seconds at most for a board's thread outside its
 *   callback (a driver that does not end its interrupt wait), then answers
 *   23; see the interrupts below.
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

#include <stddef.h>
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
 * every other export as 32-bit values. GalvorResultName and
 * GalvorResultText below give each one's name and meaning. */
enum GalvorResult {
    GALVOR_NoError = 0,
    GALVOR_DriverOpenError = 1,
    GALVOR_DriverNotInit = 2,
    GALVOR_IntError = 4,
    GALVOR_BoardNotOpen = 16,
    GALVOR_OpenFailed = 17,
    GALVOR_BoardNumberZero = 18,
    GALVOR_BoardOutOfRange = 19,
    GALVOR_InvalidIntMode = 22,
    GALVOR_IntStopTimeout = 23,
    GALVOR_AccessFailed = 24
};

/* The name of a result code as the enum spells it ("GALVOR_BoardNotOpen"),
 * and what it means in a few words; NULL for a value that is no result
 * code. For programs that report the library's results. */
static inline const char *GalvorResultName(int32_t result) {
    switch (result) {
        case GALVOR_NoError: return "GALVOR_NoError";
        case GALVOR_DriverOpenError: return "GALVOR_DriverOpenError";
        case GALVOR_DriverNotInit: return "GALVOR_DriverNotInit";
        case GALVOR_IntError: return "GALVOR_IntError";
        case GALVOR_BoardNotOpen: return "GALVOR_BoardNotOpen";
        case GALVOR_OpenFailed: return "GALVOR_OpenFailed";
        case GALVOR_BoardNumberZero: return "GALVOR_BoardNumberZero";
        case GALVOR_BoardOutOfRange: return "GALVOR_BoardOutOfRange";
        case GALVOR_InvalidIntMode: return "GALVOR_InvalidIntMode";
        case GALVOR_IntStopTimeout: return "GALVOR_IntStopTimeout";
        case GALVOR_AccessFailed: return "GALVOR_AccessFailed";
        default: return NULL;
    }
}

static inline const char *GalvorResultText(int32_t result) {
    switch (result) {
        case GALVOR_NoError: return "success";
        case GALVOR_DriverOpenError: return "the kernel driver cannot be opened";
        case GALVOR_DriverNotInit: return "GALVOR_DriverInit has not succeeded yet";
        case GALVOR_IntError: return "interrupt set-up refused";
        case GALVOR_BoardNotOpen: return "the board is not open";
        case GALVOR_OpenFailed: return "opening the card failed";
        case GALVOR_BoardNumberZero: return "board number 0";
        case GALVOR_BoardOutOfRange: return "board number not counted by detection, or above 8";
        case GALVOR_InvalidIntMode: return "interrupt mode other than 1 or 2";
        case GALVOR_IntStopTimeout: return "a thread of the board did not end in time, or the call would wait for its own";
        case GALVOR_AccessFailed: return "a register access could not be made";
        default: return NULL;
    }
}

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
 * Opening a board that already holds a device (open, or forgotten by a
 * detection) fails with 17, and the board keeps that device.
 * Closing a board whose interrupt is enabled first stops it as
 * GALVOR_DisableInt does (the callback, mode and installed flag stay).
 * When that stop cannot complete (23: called from the board's own
 * callback, from another board's callback while this board's callback
 * runs, or a wait the driver does not end), GALVOR_CloseBoard leaves the
 * board open and GALVOR_CloseAll leaves it open and keeps the board count,
 * so that the board can be closed later. */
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
 *   GALVOR_EnableInt              4  board outside 1-8, or its interrupt
 *                                    is still stopping, or a close of it
 *                                    is under way (nothing changes)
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
 *                                 23 a thread of the board did not end:
 *                                    see below
 *                                 0
 *
 * Board numbers outside 1-8 touch nothing.
 * GALVOR_EnableInt enables the bridge's interrupt last, once the board's
 * threads run; a bridge that passes it already (enabled beforehand, with
 * the mode's polarity) is left as it is, so that an interrupt that comes at
 * once is delivered once.
 * Disable (and a close, which stops the interrupt first) returns 23 when a
 * thread of the board did not end: a wait the driver did not end within
 * about 10 seconds of its disable, or, asked from another board's callback,
 * a callback of the board that still runs. The bridge's interrupt is
 * disabled and no callback of the board comes any more, but the board
 * stays open and registered and its interrupt cannot be enabled (4); a
 * later disable or close completes the stop once the thread has ended, and
 * answers 23 again until then. */
GALVOR_API int16_t GALVOR_CALL GALVOR_InstallCallBackFunc(uint32_t board, uint32_t mode, GalvorBoardCallback callback);
GALVOR_API int16_t GALVOR_CALL GALVOR_RemoveAllCallBackFunc(void);
GALVOR_API int16_t GALVOR_CALL GALVOR_EnableInt(uint32_t board);
GALVOR_API int16_t GALVOR_CALL GALVOR_DisableInt(uint32_t board);

#ifdef __cplusplus
}
#endif

#endif
