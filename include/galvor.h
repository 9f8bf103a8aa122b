/* GALVOR: user-mode library for up to eight PCI 9050 boards.
 *
 * This header is the library's contract: for every export, what it returns
 * and in which order it checks, what it sends to the driver and writes to
 * the boards, what it leaves running and what must be called again.
 *
 * Boards are numbered 1 to GALVOR_MAX_BOARDS (8). Every export that can
 * fail returns a result code, 0 for success; out arguments are written only
 * when it returns 0. Board numbers above 8 are refused even when detection
 * counted more boards. Why an export failed (the driver request, its
 * result, the system's reason) is in the debug log and in
 * GalvorLastFailure (galvor_debug.h); neither changes any result.
 *
 * Registers. The library writes a board's registers only where an export
 * below says so: the register exports make the accesses the application
 * asks for, and the interrupt exports and the closes of a board whose
 * interrupt is enabled write the bridge's interrupt control register
 * (GALVOR_BRIDGE_INTERRUPT_CONTROL, galvor_bridge.h), each write named with
 * its export.
 *
 * Threads. Every export may be called from any thread at any time, on any
 * board, application threads and callbacks alike; no combination of calls
 * is undefined. What the results are when calls meet:
 * - The calls that change a board (GALVOR_OpenBoard, GALVOR_CloseBoard,
 *   GALVOR_InstallCallBackFunc, GALVOR_EnableInt, GALVOR_DisableInt) take
 *   effect one at a time for that board, the library-wide ones
 *   (GALVOR_DriverInit, GALVOR_DetectBoards, GALVOR_CloseAll,
 *   GALVOR_RemoveAllCallBackFunc) as one step against all of them. A call
 *   that finds its work done by another returns what it would after it: a
 *   second GALVOR_DisableInt returns 0, a close of a board that another
 *   thread has closed 16.
 * - The register exports take no lock. One that meets a close of its board
 *   completes on the open board or returns 16 (19 once a close-all dropped
 *   the count); it never reaches into a released window.
 * - A board's callback runs on that board's own thread, never on an
 *   application thread, never twice at once, never after GALVOR_DisableInt
 *   or a close of the board returned 0, and never begins after
 *   GALVOR_RemoveAllCallBackFunc returned until the board's interrupt is
 *   enabled anew. It runs while the bridge holds the board's interrupt
 *   masked. A disable or close made on an application thread waits for a
 *   callback that runs, however long it takes; the callback may use its
 *   board's registers meanwhile.
 * - No call made on a callback's thread waits for another callback. From a
 *   board's own callback GALVOR_DisableInt and GALVOR_CloseBoard return 23
 *   and change nothing (they would wait for the thread they run on), and
 *   GALVOR_CloseAll leaves that board open. From another board's callback,
 *   a disable or close of a board whose callback runs returns 23 (and
 *   GALVOR_CloseAll leaves it open): the board's interrupt is masked at
 *   once, no further callback comes, and stopping it completes when the
 *   callback returns; a later disable or close returns 0 from then on.
 * - Stopping a board's interrupt waits about 10 seconds at most for the
 *   board's threads outside its callback (a driver that does not end its
 *   interrupt wait), then returns 23; see the interrupts below. A call that
 *   stops several boards (GALVOR_CloseAll) waits for all of them together,
 *   about 10 seconds at most in all.
 * - The library's threads keep the library loaded while they run: a
 *   program that unloads it with an interrupt enabled does not pull the
 *   code from under them.
 *
 * Re-arming. The driver masks a board's interrupt at the bridge when it
 * comes (the kill command, see GALVOR_EnableInt). After each callback the
 * bridge's interrupt is enabled again as soon as the board's input is
 * inactive: by the callback's own thread when the input is inactive on its
 * return, otherwise by the board's re-arm thread, which sleeps until then.
 * A read of the register that cannot be made gives all ones, which reads as
 * an active input: the board stays masked until a read succeeds.
 * GALVOR_REARM=spin in the environment when the library is loaded selects
 * the classic re-arm thread instead, which never blocks (it yields its time
 * slice on every pass) and re-enables the interrupt itself after every
 * callback; it costs a processor per enabled board.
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

/* Version and arithmetic: they need neither the driver nor a board, and
 * touch nothing. */
GALVOR_API float GALVOR_CALL GALVOR_FloatSub(float a, float b);
GALVOR_API int32_t GALVOR_CALL GALVOR_ShortSub(int32_t a, int32_t b); /* the same function as GALVOR_IntSub */
GALVOR_API int32_t GALVOR_CALL GALVOR_IntSub(int32_t a, int32_t b);   /* a - b, wrapping modulo 2^32 */
GALVOR_API uint32_t GALVOR_CALL GALVOR_GetDllVersion(void);           /* 0x102 */

/* Driver check and detection.
 *
 * GALVOR_DriverInit opens the kernel driver's device and closes it again,
 * without a request: 0, or 1 when the device cannot be opened. From its
 * first success on the library counts the driver as ready, which the
 * register exports and GALVOR_ReadBoardId need; a later failure keeps it
 * ready.
 *
 * GALVOR_DetectBoards returns the number of boards found. It opens the
 * driver's device for the call, asks the driver's version (an older one
 * than GALVOR_LOWEST_DRIVER_VERSION counts no board), lists the 9050 cards
 * (at most 30) and reads each one's subsystem ids from its configuration
 * space: board n is the n-th card with the board's ids, in the driver's
 * order, and the open looks for it at the PCI location found here. The
 * count is 0 from the call's start; numbers above it are refused by the
 * board exports (19) from then on.
 * Detection starts afresh and forgets which boards were open without
 * closing them: such a board stays registered with the driver and its
 * register exports return 16, closing it returns 16 and opening it again
 * 17 until the process ends, while its interrupt goes on until
 * GALVOR_DisableInt. Close boards before detecting again. A detection whose
 * driver check fails counts 0 and forgets nothing: open boards stay open,
 * out of reach of the board numbers.
 * A detection that meets a GALVOR_CloseAll takes effect after it: the
 * boards the close-all was closing are closed, and the detection's count
 * stands.
 *
 * GALVOR_ReadBoardId gives the ids of the boards' kind (galvor_pci.h), the
 * same for every board, and touches nothing. Results, in the order tested:
 * 2 driver not initialised, 18 board 0, 19 board not counted or above 8, 0.
 * A null out pointer is skipped: its value is not reported. */
GALVOR_API int32_t GALVOR_CALL GALVOR_DriverInit(void);
GALVOR_API uint32_t GALVOR_CALL GALVOR_DetectBoards(void);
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
 * GALVOR_OpenBoard opens a driver handle of the board's own, finds board
 * n's card again at the PCI location where detection found it, and
 * registers it with the driver, which grants it to this board alone until
 * the close and maps its memory windows into the process. A non-zero
 * interrupt wish registers the card's interrupt too, which GALVOR_EnableInt
 * needs. The open writes no register. It fails with 17, leaving nothing
 * open or registered, when the driver no longer lists a card there (no
 * other card is touched), refuses the registration, or lists resources
 * that are not a board's; and when the board holds a device already (open,
 * forgotten by a detection, or still being closed), which the board keeps.
 *
 * GALVOR_CloseBoard stops the board's interrupt first when it is enabled,
 * as GALVOR_DisableInt does (the callback, its mode and the installed flag
 * stay, so that the interrupt can be enabled again after a new open), then
 * waits until no register export of another thread is inside the board's
 * windows, unregisters the card and closes the board's driver handle: no
 * library thread uses the released device. When the interrupt cannot be
 * stopped (23: called from the board's own callback, from another board's
 * callback while this board's callback runs, or a wait the driver does not
 * end), the board stays open and registered, to be closed later.
 *
 * GALVOR_CloseAll closes every open board that detection counted, as
 * GALVOR_CloseBoard does, and stops all their interrupts together. It
 * leaves open, and keeps the board count for, the boards whose interrupt
 * it cannot stop; otherwise it sets the count to 0, so that a board must
 * be detected again before it opens. A detection that meets it takes
 * effect after it (above). */
GALVOR_API int32_t GALVOR_CALL GALVOR_OpenBoard(uint32_t board, int32_t interruptWish);
GALVOR_API int32_t GALVOR_CALL GALVOR_ReadBoardStatus(uint32_t board);
GALVOR_API int32_t GALVOR_CALL GALVOR_CloseBoard(uint32_t board);
GALVOR_API int32_t GALVOR_CALL GALVOR_CloseAll(void);

/* Register access: bytes and words in the board's register window, dwords
 * in the bridge's register window. Each call is exactly one access of its
 * unit's width, at the offset given (any offset, odd ones included), and
 * nothing else: a memory window is accessed directly, a port window through
 * one driver transfer. Results of all six, in the order tested:
 *
 *   2   driver not initialised
 *   18  board 0
 *   19  board not counted or above 8
 *   16  board not open (never opened, closed, or forgotten by a detection):
 *       no access is made
 *   24  no access made, or it failed: a null out pointer, a window the
 *       board does not have, an offset whose unit would reach beyond the
 *       window's end (checked before anything is touched), a driver
 *       transfer that failed
 *   0
 *
 * A port read that the driver reports done without moving data gives all
 * ones. The library does not guard the bridge's registers: a write to the
 * interrupt control register through GALVOR_WritePciDword changes the
 * board's interrupt as the bridge defines. */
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
 *                                    is enabled or still stopping, or a
 *                                    close of it is under way (nothing
 *                                    changes)
 *                                 4  no callback installed
 *                                 22 the installed mode is neither 1 nor 2
 *                                 4  board not open (never opened, or
 *                                    closed: no register is written)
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
 * Board numbers outside 1-8 touch nothing. "Holds a device" below means
 * open, or forgotten by a detection while open: the interrupt exports reach
 * such a board too. The register writes named here are the only ones the
 * interrupt exports make.
 *
 * GALVOR_InstallCallBackFunc, on a board that holds a device, first writes
 * the byte 0 to the interrupt control register through the bridge's I/O
 * window (BAR1), before it checks its arguments: a refused install masks
 * the board's interrupt all the same. Then it stores the mode and the
 * callback, replacing any before, and marks the callback installed. On an
 * enabled board the interrupt stays masked, and no callback comes until it
 * is disabled, installed and enabled again, with one exception: the
 * re-enabling due after a callback that had begun by then still comes, in
 * the mode read when that callback returned.
 *
 * GALVOR_RemoveAllCallBackFunc writes the dword 0 to the interrupt control
 * register (through BAR0) of every board with a callback installed that
 * holds a device, and forgets every install: GALVOR_EnableInt needs a new
 * install. On a board whose interrupt is enabled, from its return on no
 * callback begins and the library makes no enabling write (a callback that
 * runs at the time runs to its end; the remove-all does not wait for it).
 * The board's two threads run on, and the driver keeps the interrupt
 * enabled, until GALVOR_DisableInt or a close of the board, which must
 * still be called; until then GALVOR_EnableInt returns 4, after a new
 * install too. An
 * interrupt the application lets through by writing the register itself
 * is masked by the driver and calls nothing.
 *
 * GALVOR_EnableInt enables the interrupt in the driver with a kill command,
 * which the driver performs at each interrupt: it writes the dword 0 to the
 * interrupt control register through the I/O window, masking the
 * interrupt. It starts the board's two threads, the wait thread, which runs
 * the callback after each interrupt, and the re-arm thread, and then writes
 * the byte of the mode's enabling value (0x43 for mode 1, 0x41 for mode 2)
 * to the interrupt control register through BAR0. A bridge that passes the
 * interrupt with the mode's polarity already (enabled beforehand) gets no
 * write, so that an interrupt that comes at once is delivered once. Both
 * threads run until GALVOR_DisableInt or a close of the board, which the
 * application must call; on the default re-arm path they take no processor
 * time while no interrupt comes. A wait the driver answers without counting
 * an interrupt calls no callback, and the library asks again only after a
 * pause that grows to a tenth of a second. A wait the driver fails (its
 * success flag false, without the stopped flag) ends the wait thread, so
 * that a broken driver cannot drive the callback in a loop: no callback
 * comes until GALVOR_DisableInt and a new enable, and the debug log reports
 * it at level 1. When the re-arm thread does not
 * start in time, the enable stops what it started, writes the byte 0, and
 * returns 4; on any other 4 or 22 nothing is left running and no register
 * is written.
 *
 * GALVOR_DisableInt clears the installed flag, so that the next
 * GALVOR_EnableInt needs a new install (4 without one), and writes the
 * byte 0 to the interrupt control register through BAR0, on a board that
 * holds a device whether its interrupt is enabled or not. When it is
 * enabled, the disable makes the board silent first (no callback begins and
 * no enabling write is made from then on), asks the driver to disable the
 * interrupt, waits until both threads have ended and writes the byte 0
 * once more: the bridge's interrupt stays disabled. It returns 23 when a
 * thread of the board did not end: a wait the driver did not end within
 * about 10 seconds of the disable, or, asked from another board's callback,
 * a callback of the board that still runs. The bridge's interrupt is
 * disabled and no callback of the board comes any more, but the board
 * stays open and registered and its interrupt cannot be enabled (4); a
 * later disable or close completes the stop once the thread has ended, and
 * returns 23 again until then. */
GALVOR_API int16_t GALVOR_CALL GALVOR_InstallCallBackFunc(uint32_t board, uint32_t mode, GalvorBoardCallback callback);
GALVOR_API int16_t GALVOR_CALL GALVOR_RemoveAllCallBackFunc(void);
GALVOR_API int16_t GALVOR_CALL GALVOR_EnableInt(uint32_t board);
GALVOR_API int16_t GALVOR_CALL GALVOR_DisableInt(uint32_t board);

#ifdef __cplusplus
}
#endif

#endif
