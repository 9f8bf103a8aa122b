/* The driver device seam of the POSIX build.
 *
 * On POSIX there is no kernel driver: the library reaches its boards through
 * a device that the program installs here, a device model of its own or the
 * simulator. The requests it receives are those of <galvor_driver.h>.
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
 * it. With no device installed the driver cannot be opened. */
GALVOR_API void GalvorInstallDevice(const GalvorDevice *device);

#ifdef __cplusplus
}
#endif

#endif
