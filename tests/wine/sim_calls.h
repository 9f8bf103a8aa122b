/* The entries that the shim's Unix part over simulated boards adds after
 * the device's (wine_calls.h): a Windows program builds the simulated
 * machine behind the shim with them and watches it. Cards are numbered
 * from 0 in the order they were added, which is their bus order. */
#ifndef GALVOR_WINE_SIM_CALLS_H
#define GALVOR_WINE_SIM_CALLS_H

#include <stdint.h>

#include "platform/wine/wine_calls.h"

#ifdef __cplusplus
extern "C" {
#endif

enum GalvorWineSimCall {
    GALVOR_WINE_SIM_ADD_BOARD = GALVOR_WINE_DEVICE_CALLS,
    GALVOR_WINE_SIM_ADD_CARD,
    GALVOR_WINE_SIM_SET_INPUT,
    GALVOR_WINE_SIM_BRIDGE_REGISTER,
    GALVOR_WINE_SIM_BOARD_WINDOW,
    GALVOR_WINE_SIM_COUNTS,
    GALVOR_WINE_SIM_END,
    GALVOR_WINE_SIM_CALLS /* the entries of the simulated part's table */
};

/* The most cards a simulated machine holds. */
#define GALVOR_WINE_SIM_MAX_CARDS 32u

#pragma pack(push, 1)

typedef struct GalvorWineSimAddBoardArgs {
    uint32_t portWindow; /* in: non-zero for a board window in port space, else memory */
    uint32_t card;       /* out */
} GalvorWineSimAddBoardArgs;

typedef struct GalvorWineSimAddCardArgs {
    uint32_t vendor, device, subsystemVendor, subsystem; /* in: a bare card's ids */
    uint32_t card;                                       /* out */
} GalvorWineSimAddCardArgs;

typedef struct GalvorWineSimInputArgs {
    uint32_t card;   /* in */
    uint32_t active; /* in: the board's local interrupt input */
} GalvorWineSimInputArgs;

typedef struct GalvorWineSimRegisterArgs {
    uint32_t card;   /* in */
    uint32_t offset; /* in: of the bridge's register file */
    uint32_t value;  /* out: as the bus reads it */
} GalvorWineSimRegisterArgs;

typedef struct GalvorWineSimWindowArgs {
    uint32_t card;    /* in */
    uint64_t address; /* out: the board window's storage, in this process */
    uint32_t bytes;   /* out */
} GalvorWineSimWindowArgs;

/* What the simulated driver holds right now. */
typedef struct GalvorWineSimCounts {
    int32_t openHandles;
    int32_t handlesOpened; /* since the machine was made */
    int32_t registrations;
    int32_t pendingWaits;
    int32_t enabledInterrupts;
} GalvorWineSimCounts;

#pragma pack(pop)

GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineSimAddBoardArgs) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimAddBoardArgs, card) == 4);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineSimAddCardArgs) == 20);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimAddCardArgs, card) == 16);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineSimInputArgs) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimInputArgs, active) == 4);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineSimRegisterArgs) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimRegisterArgs, offset) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimRegisterArgs, value) == 8);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineSimWindowArgs) == 16);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimWindowArgs, address) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimWindowArgs, bytes) == 12);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorWineSimCounts) == 20);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimCounts, handlesOpened) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimCounts, registrations) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimCounts, pendingWaits) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorWineSimCounts, enabledInterrupts) == 16);

#ifdef __cplusplus
}
#endif

#endif
