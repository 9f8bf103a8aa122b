/* An application linked with GALVOR.dll's import library: the exports are
 * called by their __stdcall names. Without WINEDLLPATH no driver answers
 * here. With WINEDLLPATH naming the Wine shim's Unix part over simulated
 * boards, the DLL finds no kernel driver and reaches two boards (a memory
 * and a port register window) through the shim and the Linux device, as an
 * unmodified application does on a Linux machine with boards: detection,
 * open, registers, an interrupt of each board, its stop and the closes.
 * Exits 0 when every answer is as expected. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "galvor.h"
#include "galvor_bridge.h"
#include "galvor_pci.h"
#include "sim_client.h"

#define BOARDS 2
#define DEADLINE_MS 20000

static int failures = 0;

static void Expect(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "failed: %s\n", what);
        failures++;
    }
}

static void NoDriver(void) {
    uint32_t vendor = 0, device = 0, subsystemVendor = 0, subsystem = 0;
    Expect(GALVOR_DriverInit() == GALVOR_DriverOpenError, "GALVOR_DriverInit () == 1");
    Expect(GALVOR_DetectBoards() == 0, "GALVOR_DetectBoards () == 0");
    Expect(GALVOR_ReadBoardId(1, &vendor, &device, &subsystemVendor, &subsystem) == GALVOR_DriverNotInit,
           "GALVOR_ReadBoardId (1) == 2");
    Expect(GALVOR_OpenBoard(1, 0) == GALVOR_BoardOutOfRange, "GALVOR_OpenBoard (1, 0) == 19");
}

/* Board n is card n - 1; each callback acknowledges its board. */
static volatile LONG interrupts[BOARDS];

static void GALVOR_CALL Interrupted1(void) {
    GalvorWineSimSetInput(0, 0);
    InterlockedIncrement(&interrupts[0]);
}

static void GALVOR_CALL Interrupted2(void) {
    GalvorWineSimSetInput(1, 0);
    InterlockedIncrement(&interrupts[1]);
}

static int Armed(uint32_t card) {
    return (GalvorWineSimBridgeRegister(card, GALVOR_BRIDGE_INTERRUPT_CONTROL) & GALVOR_BRIDGE_LOCAL1_PASSED) ==
           GALVOR_BRIDGE_LOCAL1_PASSED;
}

/* Waits up to the deadline for the board to be armed, or for its count. */
static int ArmedInTime(uint32_t card) {
    for (DWORD waited = 0; waited < DEADLINE_MS; waited++, Sleep(1)) {
        if (Armed(card)) return 1;
    }
    return 0;
}

static int CountInTime(uint32_t card, LONG count) {
    for (DWORD waited = 0; waited < DEADLINE_MS; waited++, Sleep(1)) {
        if (interrupts[card] == count) return 1;
    }
    return 0;
}

static void RegistersOf(uint32_t board) {
    uint32_t bytes = 0;
    uint8_t *window = GalvorWineSimBoardWindow(board - 1, &bytes);
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    Expect(window != NULL && bytes >= 0x14, "the board window is there");
    if (window == NULL) return;
    Expect(GALVOR_WriteByte(board, 0x10, 0xA5) == GALVOR_NoError && window[0x10] == 0xA5, "GALVOR_WriteByte");
    Expect(GALVOR_WriteWord(board, 0x12, 0xBEEF) == GALVOR_NoError && window[0x12] == 0xEF && window[0x13] == 0xBE,
           "GALVOR_WriteWord");
    window[0x11] = 0x3C;
    Expect(GALVOR_ReadByte(board, 0x11, &byte) == GALVOR_NoError && byte == 0x3C, "GALVOR_ReadByte");
    Expect(GALVOR_ReadWord(board, 0x12, &word) == GALVOR_NoError && word == 0xBEEF, "GALVOR_ReadWord");
    Expect(GALVOR_WriteByte(board, bytes, 0x11) == GALVOR_AccessFailed, "GALVOR_WriteByte past the window == 24");
    Expect(GALVOR_WritePciDword(board, 0x54, 0x12345678) == GALVOR_NoError &&
               GalvorWineSimBridgeRegister(board - 1, 0x54) == 0x12345678,
           "GALVOR_WritePciDword");
    Expect(GALVOR_ReadPciDword(board, 0x54, &dword) == GALVOR_NoError && dword == 0x12345678,
           "GALVOR_ReadPciDword");
}

static void InterruptOf(uint32_t board, GalvorBoardCallback callback) {
    const uint32_t card = board - 1;
    Expect(GALVOR_InstallCallBackFunc(board, GALVOR_InterruptModeHigh, callback) == GALVOR_NoError,
           "GALVOR_InstallCallBackFunc");
    Expect(GALVOR_EnableInt(board) == GALVOR_NoError, "GALVOR_EnableInt");
    Expect(ArmedInTime(card), "the bridge passes the interrupt once enabled");
    GalvorWineSimSetInput(card, 1);
    Expect(CountInTime(card, 1), "one callback for the raised input");
    Expect(ArmedInTime(card), "the bridge passes the interrupt again once acknowledged");
    Expect(GALVOR_DisableInt(board) == GALVOR_NoError && !Armed(card), "GALVOR_DisableInt leaves it disabled");
}

static void BoardsThroughTheShim(void) {
    uint32_t vendor = 0, device = 0, subsystemVendor = 0, subsystem = 0;
    const char *refused = GalvorWineSimConnect();
    if (refused != NULL) {
        fprintf(stderr, "failed: the simulated boards behind the shim: %s\n", refused);
        failures++;
        return;
    }
    GalvorWineSimAddBoard(0);
    GalvorWineSimAddBoard(1);
    Expect(GALVOR_DriverInit() == GALVOR_NoError, "GALVOR_DriverInit () == 0");
    Expect(GALVOR_DetectBoards() == BOARDS, "GALVOR_DetectBoards () == 2");
    Expect(GALVOR_ReadBoardId(2, &vendor, &device, &subsystemVendor, &subsystem) == GALVOR_NoError &&
               vendor == GALVOR_BOARD_VENDOR_ID && device == GALVOR_BOARD_DEVICE_ID &&
               subsystemVendor == GALVOR_BOARD_SUBSYSTEM_VENDOR_ID && subsystem == GALVOR_BOARD_SUBSYSTEM_ID,
           "GALVOR_ReadBoardId (2)");
    for (uint32_t board = 1; board <= BOARDS; board++) {
        Expect(GALVOR_OpenBoard(board, 1) == GALVOR_NoError, "GALVOR_OpenBoard");
        RegistersOf(board);
    }
    InterruptOf(1, Interrupted1);
    InterruptOf(2, Interrupted2);
    Expect(GalvorWineSimCountsNow().enabledInterrupts == 0, "no interrupt enabled in the driver");
    Expect(GALVOR_CloseBoard(1) == GALVOR_NoError, "GALVOR_CloseBoard (1) == 0");
    Expect(GALVOR_CloseAll() == GALVOR_NoError, "GALVOR_CloseAll () == 0");
    const GalvorWineSimCounts held = GalvorWineSimCountsNow();
    Expect(held.openHandles == 0 && held.registrations == 0, "the driver holds nothing");
    GalvorWineSimEnd();
}

int main(void) {
    const char *wineDllPath = getenv("WINEDLLPATH");
    Expect(GALVOR_GetDllVersion() == 0x102, "GALVOR_GetDllVersion () == 0x102");
    Expect(GALVOR_IntSub(5, 7) == -2, "GALVOR_IntSub (5, 7) == -2");
    Expect(GALVOR_ShortSub(100000, -100000) == 200000, "GALVOR_ShortSub (100000, -100000) == 200000");
    Expect(GALVOR_FloatSub(1.5f, 0.25f) == 1.25f, "GALVOR_FloatSub (1.5, 0.25) == 1.25");
    if (wineDllPath != NULL && wineDllPath[0] != '\0') {
        BoardsThroughTheShim();
    } else {
        NoDriver();
    }
    Expect(GALVOR_CloseAll() == GALVOR_NoError, "GALVOR_CloseAll () == 0");
    return failures == 0 ? 0 : 1;
}
