/* The calls between the Wine shim's PE part (galvorwine.dll) and its Unix
 * part (galvorwine.so): the driver device seam's open, request and close,
 * and the set-up problem of the calling thread, each an entry of the Unix
 * part's table that Wine's unix call indexes.
 *
 * Every argument record is packed and every field fixed-width; addresses of
 * the calling process travel as 64-bit numbers, so that the records stay
 * the same whatever word size the Unix part has. The driver's own records,
 * which the control call passes on untouched, are the 32-bit layout of
 * galvor_driver.h: the shim serves 32-bit programs.
 *
 * A table starts with these entries in this order; a build of the Unix part
 * for tests may add entries of its own after them. Wine checks no index: a
 * caller asks the handshake first and calls only entries below its count.
 */
#ifndef GALVOR_WINE_CALLS_H
#define GALVOR_WINE_CALLS_H

/* The fixed-width types and the layout checks. */
#include "galvor_driver.h"
/* The two parts' file names. */
#include "galvor_wine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Changes whenever an entry or a record below changes. */
#define GALVOR_WINE_INTERFACE_VERSION 1u

enum GalvorWineCall {
    GALVOR_WINE_CALL_HANDSHAKE = 0,
    GALVOR_WINE_CALL_OPEN = 1,
    GALVOR_WINE_CALL_CONTROL = 2,
    GALVOR_WINE_CALL_CLOSE = 3,
    GALVOR_WINE_CALL_PROBLEM = 4,
    GALVOR_WINE_DEVICE_CALLS = 5 /* the entries every table has */
};

/* The longest set-up problem the problem call passes, its NUL included. */
#define GALVOR_WINE_PROBLEM_BYTES 512u

#pragma pack(push, 1)

typedef struct GalvorWineHandshakeArgs {
    uint32_t interfaceVersion; /* out: GALVOR_WINE_INTERFACE_VERSION of the Unix part */
    uint32_t calls;            /* out: the entries of its table */
} GalvorWineHandshakeArgs;

typedef struct GalvorWineOpenArgs {
    int32_t handle; /* out: >= 0, or -1 when the device cannot be opened */
} GalvorWineOpenArgs;

typedef struct GalvorWineControlArgs {
    int32_t handle;  /* in */
    uint32_t code;   /* in: GALVOR_REQUEST_... */
    uint64_t record; /* in: the record's address; the device writes its results there */
    uint32_t size;   /* in: the record's size */
    int32_t served;  /* out: the request's success flag, non-zero for success */
} GalvorWineControlArgs;

typedef struct GalvorWineCloseArgs {
    int32_t handle; /* in */
} GalvorWineCloseArgs;

typedef struct GalvorWineProblemArgs {
    uint64_t text;     /* in: where the NUL-terminated line goes, cut to fit */
    uint32_t capacity; /* in: its bytes, at least 1 */
} GalvorWineProblemArgs;

#pragma pack(pop)

GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineHandshakeArgs) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineHandshakeArgs, calls) == 4);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineOpenArgs) == 4);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineControlArgs) == 24);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineControlArgs, code) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineControlArgs, record) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineControlArgs, size) == 16);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineControlArgs, served) == 20);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineCloseArgs) == 4);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineProblemArgs) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineProblemArgs, capacity) == 8);

#ifdef __cplusplus
}
#endif

#endif
