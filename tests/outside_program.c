/* An outside program: loads the shared library at run time, serves it with a
 * device of its own through GalvorInstallDevice and checks the requests that
 * driver check and detection send. Exits 0 when all is as expected. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "galvor.h"
#include "galvor_device.h"
#include "galvor_driver.h"

/* Caps the log: with 16 requests stored, OwnControl returns 0 for the next one instead of writing
   past the arrays. */
#define MAX_LOGGED 16

/* One index describes one request across the three arrays, and logged is both the count and the
   next free index. It must start zeroed, as main does. */
struct OwnDevice {
    int opened, closed;
    int logged;
    uint32_t codes[MAX_LOGGED];
    uint32_t sizes[MAX_LOGGED];
    uint32_t configOffsets[MAX_LOGGED];
};

static int32_t OwnOpen(void *context) {
    struct OwnDevice *device = context;
    device->opened++;
    return 7;
}

static void OwnClose(void *context, int32_t handle) {
    struct OwnDevice *device = context;
    /* Another handle leaves closed unchanged, so main's checks on closed also show that the
       library hands back the value OwnOpen returned. */
    if (handle == 7) device->closed++;
}

/* One board at bus 0, slot 3: subsystem ids 0x2129 / 0x9912. */
static int32_t OwnControl(void *context, int32_t handle, uint32_t code, void *record, uint32_t size) {
    struct OwnDevice *device = context;
    if (handle != 7 || device->logged == MAX_LOGGED) return 0;
    /* Logged before the code is examined, so a request refused below still counts in logged and
       upsets main's exact count. */
    device->codes[device->logged] = code;
    device->sizes[device->logged] = size;
    device->configOffsets[device->logged] = 0;
    device->logged++;
    /* The size must match as well as the code: a record laid out differently from this program's
       struct falls through to the final branch and is refused. */
    if (code == GALVOR_REQUEST_VERSION && size == sizeof(GalvorVersionRecord)) {
        ((GalvorVersionRecord *)record)->version = GALVOR_LOWEST_DRIVER_VERSION;
    } else if (code == GALVOR_REQUEST_PCI_SCAN && size == sizeof(GalvorPciScanRecord)) {
        GalvorPciScanRecord *scan = record;
        /* A scan for other ids still succeeds, with the record left as it came. */
        if (scan->searchId.vendor == 0x10B5 && scan->searchId.device == 0x9050) {
            scan->cardCount = 1;
            scan->cardSlots[0].slot = 3;
        }
    } else if (code == GALVOR_REQUEST_PCI_CONFIG && size == sizeof(GalvorPciConfigRecord)) {
        GalvorPciConfigRecord *config = record;
        /* Vendor in the low half, subsystem in the high half: 0x99122129 gives 0x2129 and 0x9912,
           which main reads back separately. */
        const uint32_t ids = 0x99122129u;
        /* logged has already moved on, so this request's entry is at logged - 1. */
        device->configOffsets[device->logged - 1] = config->offset;
        if (config->slot.slot == 3 && config->offset == 0x2C && config->byteCount == 4 && config->readFlag == 1) {
            memcpy((void *)(uintptr_t)config->buffer, &ids, 4);
        }
    } else {
        return 0;
    }
    return 1;
}

/* Returns 1 from the enclosing function at the first failure, so it fits only functions that
   return a number. */
#define CHECK(condition)                                                 \
    do {                                                                 \
        if (!(condition)) {                                              \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                    \
        }                                                                \
    } while (0)

/* Looks an export up; memcpy carries the address into a function pointer. */
#define LOOKUP(type, variable, name)             \
    type variable;                               \
    do {                                         \
        void *address = dlsym(library, name);    \
        CHECK(address != NULL);                  \
        memcpy(&variable, &address, sizeof address); \
    } while (0)

/* dlsym yields a bare address, so the compiler cannot check these types against the exports; a
   changed signature must be changed here too. */
typedef void (*InstallFn)(const GalvorDevice *);
typedef uint32_t (*VersionFn)(void);
typedef int32_t (*InitFn)(void);
typedef uint32_t (*DetectFn)(void);
typedef int32_t (*ReadIdFn)(uint32_t, uint32_t *, uint32_t *, uint32_t *, uint32_t *);

int main(int argc, char **argv) {
    CHECK(argc == 2);
    /* RTLD_NOW resolves the library's function references here, so a missing one fails the load
       rather than a later call. */
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CHECK(library != NULL);
    /* LOOKUP declares its variable outside its do block, which keeps the pointer in scope for the
       rest of main, and it relies on the local named library. */
    LOOKUP(InstallFn, installDevice, "GalvorInstallDevice");
    LOOKUP(VersionFn, getVersion, "GALVOR_GetDllVersion");
    LOOKUP(InitFn, driverInit, "GALVOR_DriverInit");
    LOOKUP(DetectFn, detectBoards, "GALVOR_DetectBoards");
    LOOKUP(ReadIdFn, readBoardId, "GALVOR_ReadBoardId");

    CHECK(getVersion() == 0x102);
    CHECK(driverInit() == GALVOR_DriverOpenError); /* nothing installed yet */

    /* The device's context points at this local, so it has to outlive the library's use of the
       device. */
    struct OwnDevice own = {0};
    const GalvorDevice device = {&own, OwnOpen, OwnControl, OwnClose};
    installDevice(&device);

    CHECK(driverInit() == GALVOR_NoError);
    /* Driver check opens and closes the device once without sending a request. */
    CHECK(own.opened == 1 && own.closed == 1 && own.logged == 0);

    CHECK(detectBoards() == 1);
    /* The counters run on from the driver check, so detection accounts for one more open and
       close. */
    CHECK(own.opened == 2 && own.closed == 2);
    CHECK(own.logged == 4);
    CHECK(own.codes[0] == GALVOR_REQUEST_VERSION && own.sizes[0] == sizeof(GalvorVersionRecord));
    CHECK(own.codes[1] == GALVOR_REQUEST_PCI_SCAN && own.sizes[1] == sizeof(GalvorPciScanRecord));
    CHECK(own.codes[2] == GALVOR_REQUEST_PCI_CONFIG && own.sizes[2] == sizeof(GalvorPciConfigRecord));
    CHECK(own.codes[3] == GALVOR_REQUEST_PCI_CONFIG && own.sizes[3] == sizeof(GalvorPciConfigRecord));
    CHECK(own.configOffsets[2] == 0x2C && own.configOffsets[3] == 0x2C);
#if !GALVOR_WIDE_LAYOUT
    /* The sizeof checks above would follow a change to the structs; these literal sizes would not. */
    CHECK(own.sizes[0] == 104 && own.sizes[1] == 612 && own.sizes[2] == 32);
#endif

    uint32_t vendor = 0, deviceId = 0, subsystemVendor = 0, subsystem = 0;
    CHECK(readBoardId(1, &vendor, &deviceId, &subsystemVendor, &subsystem) == GALVOR_NoError);
    CHECK(vendor == 0x10B5 && deviceId == 0x9050 && subsystemVendor == 0x2129 && subsystem == 0x9912);
    /* Boards count from 1, so with one detected, 2 is the first number out of range. */
    CHECK(readBoardId(2, &vendor, &deviceId, &subsystemVendor, &subsystem) == GALVOR_BoardOutOfRange);

    /* Must come before dlclose, after which installDevice would point into an unloaded library. */
    installDevice(NULL);
    CHECK(dlclose(library) == 0);
    puts("outside program: all requests as expected");
    return 0;
}
