/* The simulated boards behind the Wine shim, as a Windows program under
 * Wine reaches them: through the entries that the shim's Unix part over
 * simulated boards adds (sim_calls.h), with WINEDLLPATH naming that part's
 * folder (wine-sim/ of a Windows build). For C and C++ programs.
 *
 * Cards are numbered from 0 in the order they were added. A call on a card
 * that was never added, or once the machine ended, changes nothing; its
 * result says so where it has one. */
#ifndef GALVOR_WINE_SIM_CLIENT_H
#define GALVOR_WINE_SIM_CLIENT_H

#include <stdint.h>

#include "sim_calls.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the shim and finds its simulated Unix part: NULL when found, else
 * a line that says what is wrong. Every call below needs it first. */
const char *GalvorWineSimConnect(void);

/* One of our boards (memory and port windows as sim::Machine::AddBoard
 * makes them), or a bare card with these ids. The card's number, or
 * UINT32_MAX when the machine holds no more. */
uint32_t GalvorWineSimAddBoard(int portWindow);
uint32_t GalvorWineSimAddCard(uint16_t vendor, uint16_t device, uint16_t subsystemVendor, uint16_t subsystem);

void GalvorWineSimSetInput(uint32_t card, int active);
/* The bridge's register at the offset as the bus reads it; all ones for a
 * card that is not there. */
uint32_t GalvorWineSimBridgeRegister(uint32_t card, uint32_t offset);
/* The board window's storage and its bytes; NULL for a card without one. */
uint8_t *GalvorWineSimBoardWindow(uint32_t card, uint32_t *bytes);
GalvorWineSimCounts GalvorWineSimCountsNow(void);
/* Ends the machine once the program holds no handle of the device: its
 * cards and the fake system's files go. */
void GalvorWineSimEnd(void);

#ifdef __cplusplus
}
#endif

#endif
