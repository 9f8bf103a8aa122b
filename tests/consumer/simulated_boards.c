/* An application of the installed library on simulated boards, through the
 * simulator's C interface: two demo boards detected, one opened, a register
 * written and read back, two interrupts to its callback. Exits 0 when all
 * of it works, else says what did not. */
#define _POSIX_C_SOURCE 200809L
#include <galvor.h>
#include <galvor_sim.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static atomic_uint callbacks;

/* Acknowledges the board, which drops its interrupt input. */
static void OnInterrupt(void) {
    atomic_fetch_add(&callbacks, 1);
    GALVOR_WriteByte(1, GALVOR_SIM_DEMO_ACKNOWLEDGE, 1);
}

/* Until the board has had `count` callbacks and its bridge passes the
 * interrupt again, at most 10 seconds. */
static int Delivered(GalvorSimMachine *machine, unsigned count) {
    const struct timespec pause = {0, 1000000};
    for (int waited = 0; waited < 10000; waited++) {
        if (atomic_load(&callbacks) == count && GalvorSimInterruptEnabled(machine, 1)) return 1;
        nanosleep(&pause, NULL);
    }
    return 0;
}

static int Failed(const char *what, long result) {
    fprintf(stderr, "simulated_boards: %s: %ld\n", what, result);
    return 1;
}

static int Run(GalvorSimMachine *machine) {
    long result;
    uint8_t value = 0;
    if ((result = GALVOR_DriverInit()) != GALVOR_NoError) return Failed("GALVOR_DriverInit", result);
    if ((result = (long)GALVOR_DetectBoards()) != 2) return Failed("GALVOR_DetectBoards", result);
    if ((result = GALVOR_OpenBoard(1, 1)) != GALVOR_NoError) return Failed("GALVOR_OpenBoard", result);
    if ((result = GALVOR_WriteByte(1, 0x10, 0x5a)) != GALVOR_NoError) return Failed("GALVOR_WriteByte", result);
    if ((result = GALVOR_ReadByte(1, 0x10, &value)) != GALVOR_NoError || value != 0x5a)
        return Failed("GALVOR_ReadByte gives 0x5a", result != GALVOR_NoError ? result : value);
    if ((result = GALVOR_InstallCallBackFunc(1, GALVOR_InterruptModeHigh, OnInterrupt)) != GALVOR_NoError)
        return Failed("GALVOR_InstallCallBackFunc", result);
    if ((result = GALVOR_EnableInt(1)) != GALVOR_NoError) return Failed("GALVOR_EnableInt", result);
    for (unsigned raised = 1; raised <= 2; raised++) {
        GalvorSimSetInput(machine, 1, 1);
        if (!Delivered(machine, raised)) return Failed("callbacks after the raise", (long)atomic_load(&callbacks));
    }
    if ((result = GALVOR_DisableInt(1)) != GALVOR_NoError) return Failed("GALVOR_DisableInt", result);
    if ((result = GALVOR_CloseBoard(1)) != GALVOR_NoError) return Failed("GALVOR_CloseBoard", result);
    if ((result = GalvorSimRegistrations(machine)) != 0) return Failed("registrations left after the close", result);
    return 0;
}

int main(void) {
    GalvorSimMachine *machine = GalvorSimCreate();
    if (!machine) return Failed("GalvorSimCreate", 0);
    GalvorSimAddDemoBoard(machine, 0);
    GalvorSimAddDemoBoard(machine, 0);
    GalvorSimInstall(machine, GalvorInstallDevice);
    int failed = Run(machine);
    GALVOR_CloseAll();
    GalvorSimDestroy(machine);
    return failed;
}
