/* The driver device seam of the POSIX build.
 *
 * On POSIX the library reaches its boards through a driver device: the one
 * a program installs here (a device model of its own, or the simulator), or
 * else the system's own. On Linux that serves the boards bound to vfio-pci
 * (docs/linux.md); on other systems there is none. The requests a device
 * receives are those of <galvor_driver.h>.
 *
 * Contract of a device:
 * - open gives a handle >= 0, or -1 when the device cannot be opened.
 * - control serves one request on a handle: the code, the record's address
 *   and the record's size. It writes its results back into the caller's
 *   record (and into buffers the record points to) and returns the request's
 *   success flag, non-zero for success.
 * - control is called from several threads at once and may block: an
 *   interrupt wait blocks until an interrupt or a disable, while other
 *   requests on the same handle go on.
 * - close ends a handle.
 * - A device is installed or removed only while no handle of it is open.
 */
#ifndef GALVOR_DEVICE_H
#define GALVOR_DEVICE_H

#include <stdint.h>

#include "galvor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GalvorDevice {
    void *context;
    int32_t (*open)(void *context);
    int32_t (*control)(void *context, int32_t handle, uint32_t code, void *record, uint32_t size);
    void (*close)(void *context, int32_t handle);
} GalvorDevice;

/* Installs the device (the library keeps a copy of the table); NULL removes
 * it. With no device installed the library uses the system's own. */
GALVOR_API void GalvorInstallDevice(const GalvorDevice *device);

/* The table of the system's own device, for a program that needs a link of
 * its own to the driver beside the library's (a tool that lists where the
 * boards sit). On a system without one its open gives -1. */
GALVOR_API void GalvorSystemDevice(GalvorDevice *device);

/* What the system's own device found missing in the machine's set-up at the
 * calling thread's last open, card registration or interrupt enable of it,
 * as one line that says what to do: VFIO absent, a board bound to another
 * driver, no permission on its IOMMU group, the group in use by another
 * process, a memory BAR that cannot be mapped, an interrupt line shared with
 * another device. Empty when nothing was missing. The exports answer with
 * their own results and texts as ever; this says how to mend the set-up
 * behind a failed GALVOR_DriverInit, GALVOR_OpenBoard or GALVOR_EnableInt. */
GALVOR_API const char *GalvorSystemDeviceProblem(void);

#ifdef __cplusplus
}
#endif

#endif
