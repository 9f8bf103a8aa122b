/* How a Windows program reaches the kernel driver's device, as the library
 * does: its path, how it is opened and how one request goes to it. For
 * programs that send the driver requests of their own (galvor_driver.h)
 * beside the library, such as galvor-tool.
 */
#ifndef GALVOR_WINDOWS_H
#define GALVOR_WINDOWS_H

#include <stdint.h>
#include <windows.h>

#define GALVOR_DRIVER_DEVICE_PATH "\\\\.\\WINDRVR"

/* INVALID_HANDLE_VALUE when the device cannot be opened. The handle is
 * shared for reading and writing and opened for overlapped requests, as the
 * driver expects; CloseHandle ends it. */
static inline HANDLE GalvorOpenDriverDevice(void) {
    return CreateFileA(GALVOR_DRIVER_DEVICE_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}

/* Sends one request: the record is the input buffer, and the driver writes
 * its results straight into it, so there is no output buffer. The handle is
 * opened for overlapped I/O, yet no OVERLAPPED structure is passed: that is
 * sound only because the driver completes every request before
 * DeviceIoControl returns, the interrupt wait included (it blocks the
 * calling thread inside the driver rather than pending the request). A
 * driver that pended a request would need an OVERLAPPED with an event here
 * and GetOverlappedResult to wait for it. Non-zero when the system reports
 * success. */
static inline int GalvorDriverRequest(HANDLE device, uint32_t code, void *record, uint32_t size) {
    DWORD returned = 0;
    return DeviceIoControl(device, code, record, size, NULL, 0, &returned, NULL) != FALSE;
}

#endif
