// Demo: two simulated boards, found and identified through the library.
#include <cstdio>

#include "galvor.h"
#include "machine.h"

// Returns 0 only when the driver initialises, every detected board gives its ids and exactly two
// were found; the first failed call ends it with 1.
int main() {
    galvor::sim::Machine machine;
    machine.AddBoard();
    machine.AddBoard();
    machine.Install();

    std::printf("GALVOR library version 0x%X\n", GALVOR_GetDllVersion());
    const int32_t init = GALVOR_DriverInit();
    std::printf("driver init: %d\n", init);
    if (init != GALVOR_NoError) return 1;
    const uint32_t boards = GALVOR_DetectBoards();
    std::printf("boards found: %u\n", boards);
    // Board numbers start at 1, so the loop includes the count itself.
    for (uint32_t board = 1; board <= boards; ++board) {
        // Uninitialised until the export fills them, hence the check of result before they are
        // printed.
        uint32_t vendor, device, subsystemVendor, subsystem;
        const int32_t result = GALVOR_ReadBoardId(board, &vendor, &device, &subsystemVendor, &subsystem);
        if (result != GALVOR_NoError) {
            std::printf("board %u: error %d\n", board, result);
            return 1;
        }
        std::printf("board %u: vendor 0x%04X device 0x%04X subsystem 0x%04X:0x%04X\n", board, vendor, device,
                    subsystemVendor, subsystem);
    }
    return boards == 2 ? 0 : 1;
}
