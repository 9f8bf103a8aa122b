// What serves the DLL's driver calls in a scenario, with the simulated
// boards behind it, in one of two forms:
// - the simulator at the DLL's system boundary: its imports of the kernel
//   driver's calls pointed at a machine in this program, which checks every
//   call (driver_boundary.h);
// - with WINEDLLPATH set, the Wine shim, which the DLL finds on its own once
//   the kernel driver's device cannot be opened: its Unix part over
//   simulated boards (in the folder WINEDLLPATH names) runs the Linux device
//   over a fake of its system, and this program builds and watches that
//   machine through the shim (tests/wine).
// Cards are numbered from 0 in the order they were added.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace galvor::testing {

class BoardsBehind {
public:
    virtual ~BoardsBehind() = default;

    // Serves the loaded DLL from now on: empty, or what keeps it from it.
    virtual std::string Serve(HMODULE dll) = 0;

    // One of our boards, its register window in memory or in port space; a
    // bare card with other ids.
    virtual std::uint32_t AddBoard(bool portWindow) = 0;
    virtual void AddCard(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystemVendor,
                         std::uint16_t subsystem) = 0;

    virtual void SetInput(std::uint32_t card, bool active) = 0;
    virtual std::uint32_t BridgeRegister(std::uint32_t card, std::uint32_t offset) = 0;
    virtual std::uint8_t* BoardWindow(std::uint32_t card) = 0;
    virtual std::uint32_t BoardWindowBytes(std::uint32_t card) = 0;

    // What the driver holds, and the handles it gave out since the start.
    virtual int OpenHandles() = 0;
    virtual int HandlesOpened() = 0;
    virtual int Registrations() = 0;
    virtual int PendingWaits() = 0;
    virtual int EnabledInterrupts() = 0;
    // Threads of this process that are the driver's, not the DLL's.
    virtual int DriverThreads() = 0;
    // Once the DLL is unloaded: every call the driver saw that the kernel
    // driver would refuse, and every handle left open.
    virtual std::vector<std::string> Faults() = 0;
};

// The form the environment asks for.
std::unique_ptr<BoardsBehind> MakeBoardsBehind();

}  // namespace galvor::testing
