/* The simulator's C interface, for programs linked with the library and
 * for those that load it at run time (the Python package): a simulated
 * kernel driver with demo boards, installed as the library's driver device.
 * POSIX only, in the shared library libgalvor-sim.so beside libgalvor.so
 * (installed with this header: CMake target galvor::sim, pkg-config
 * galvor-sim).
 *
 * Boards are numbered 1 up in the order they were added, which is their bus
 * order and so the library's board numbering. A demo board acknowledges its
 * interrupt when byte GALVOR_SIM_DEMO_ACKNOWLEDGE of its board window is
 * written with a non-zero value, and raises it when byte
 * GALVOR_SIM_DEMO_RAISE is.
 *
 * Every function may be called from any thread; a machine is destroyed
 * once, when nothing else uses it.
 */
#ifndef GALVOR_SIM_H
#define GALVOR_SIM_H

#include <stdint.h>

#include "galvor_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The demo board's command registers, byte offsets in its board window. */
#define GALVOR_SIM_DEMO_ACKNOWLEDGE 0x00u
#define GALVOR_SIM_DEMO_RAISE 0x01u

typedef struct GalvorSimMachine GalvorSimMachine;

/* The library's GalvorInstallDevice, linked or looked up at run time. */
typedef void (*GalvorSimInstallFunction)(const GalvorDevice *device);

/* A machine with no boards, not installed; NULL when it cannot be made. */
GALVOR_API GalvorSimMachine *GalvorSimCreate(void);
/* Ends every pending interrupt wait, uninstalls the machine and releases
 * it. The library must have closed its boards on it first. */
GALVOR_API void GalvorSimDestroy(GalvorSimMachine *machine);

/* Adds a demo board whose interrupt a timer raises raisesPerSecond times a
 * second while the library has it open (0: only when asked). Returns its
 * board number, or 0 when the bus has no free slot. */
GALVOR_API uint32_t GalvorSimAddDemoBoard(GalvorSimMachine *machine, uint32_t raisesPerSecond);

/* Raises (non-zero) or drops (0) a board's interrupt input. The input is a
 * level: raising an active input changes nothing. 0 for an unknown board,
 * else 1. */
GALVOR_API int32_t GalvorSimSetInput(GalvorSimMachine *machine, uint32_t board, int32_t active);
/* How often the board's input went from inactive to active. */
GALVOR_API uint32_t GalvorSimRaises(GalvorSimMachine *machine, uint32_t board);
/* 1 while the board's bridge passes its interrupt (local input 1 and the
 * PCI interrupt enabled), else 0: an input raised meanwhile waits until
 * the library enables the bridge again, once the input is inactive. */
GALVOR_API int32_t GalvorSimInterruptEnabled(GalvorSimMachine *machine, uint32_t board);

/* The request log: every request the library made since the machine was
 * created or the log cleared. GalvorSimTakeLog copies it and gives its
 * length; GalvorSimLogEntry reads entry `index` of that copy: the handle,
 * the request code, the record's size and the record as the library sent
 * it, valid until the next GalvorSimTakeLog. 0 when index is beyond the
 * copy, else 1. */
GALVOR_API uint32_t GalvorSimTakeLog(GalvorSimMachine *machine);
GALVOR_API int32_t GalvorSimLogEntry(GalvorSimMachine *machine, uint32_t index, int32_t *handle, uint32_t *code,
                                     uint32_t *size, const uint8_t **record);
GALVOR_API void GalvorSimClearLog(GalvorSimMachine *machine);

/* What the driver holds for the library right now. */
GALVOR_API int32_t GalvorSimOpenHandles(GalvorSimMachine *machine);
GALVOR_API int32_t GalvorSimRegistrations(GalvorSimMachine *machine);
GALVOR_API int32_t GalvorSimEnabledInterrupts(GalvorSimMachine *machine);
/* 1 while the machine's own thread runs (while a board is registered). */
GALVOR_API int32_t GalvorSimDeviceThreadRunning(GalvorSimMachine *machine);

/* The device table that serves the machine, for requests of the program's
 * own (board locations, configuration space). */
GALVOR_API void GalvorSimDevice(GalvorSimMachine *machine, GalvorDevice *device);
/* Makes the machine the library's driver device through the library's own
 * install function, until GalvorSimUninstall or GalvorSimDestroy. Only
 * while the library has no handle of a device open. */
GALVOR_API void GalvorSimInstall(GalvorSimMachine *machine, GalvorSimInstallFunction install);
GALVOR_API void GalvorSimUninstall(GalvorSimMachine *machine);

#ifdef __cplusplus
}
#endif

#endif
