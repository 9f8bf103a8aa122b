// The simulator's C interface over galvor::sim::Machine and its demo boards.
// No exception leaves it: a call that fails returns its documented failure.
#include "galvor_sim.h"

#include <mutex>
#include <vector>

#include "galvor_bridge.h"
#include "machine.h"

// Two locks are in play: the machine has its own, and this mutex covers only what the C interface
// adds to it.
struct GalvorSimMachine {
    galvor::sim::Machine machine;
    std::mutex mutex;  // guards the two lists below
    // Index is board number minus 1. The pointers refer to cards the machine handed out by
    // reference; deleting this struct does not delete through them.
    std::vector<galvor::sim::PciCard*> boards;
    std::vector<galvor::sim::LoggedRequest> log;  // the copy GalvorSimTakeLog made
};

namespace {

constexpr std::uint32_t kBridgePassesInterrupt = GALVOR_BRIDGE_LOCAL1_ENABLE | GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE;

// Board numbers start at 1, so with two boards 1 and 2 are found, while 0 and 3 give null. The
// lock covers the lookup only; callers use the card after it is released.
galvor::sim::PciCard* FindBoard(GalvorSimMachine* machine, std::uint32_t board) {
    std::lock_guard lock(machine->mutex);
    if (board < 1 || board > machine->boards.size()) return nullptr;
    return machine->boards[board - 1];
}

}  // namespace

extern "C" {

GALVOR_API GalvorSimMachine* GalvorSimCreate(void) {
    try {
        return new GalvorSimMachine;
    } catch (const std::exception&) {
        return nullptr;
    }
}

GALVOR_API void GalvorSimDestroy(GalvorSimMachine* machine) { delete machine; }

GALVOR_API uint32_t GalvorSimAddDemoBoard(GalvorSimMachine* machine, uint32_t raisesPerSecond) {
    try {
        std::lock_guard lock(machine->mutex);
        // Room is made first so that push_back cannot throw once the board is on the bus, which
        // would leave a board without a number. Holding the lock across both steps keeps the
        // numbers in bus order when two threads add boards.
        machine->boards.reserve(machine->boards.size() + 1);
        machine->boards.push_back(&machine->machine.AddDemoBoard({.raisesPerSecond = raisesPerSecond}));
        return static_cast<uint32_t>(machine->boards.size());
    } catch (const std::exception&) {
        return 0;
    }
}

GALVOR_API int32_t GalvorSimSetInput(GalvorSimMachine* machine, uint32_t board, int32_t active) {
    galvor::sim::PciCard* card = FindBoard(machine, board);
    if (card == nullptr) return 0;
    card->SetLocalInterrupt(active != 0);
    return 1;
}

GALVOR_API uint32_t GalvorSimRaises(GalvorSimMachine* machine, uint32_t board) {
    const galvor::sim::PciCard* card = FindBoard(machine, board);
    // An unknown board also answers 0, the same as a board that was never raised.
    return card != nullptr ? card->LocalInterruptRaises() : 0;
}

GALVOR_API int32_t GalvorSimInterruptEnabled(GalvorSimMachine* machine, uint32_t board) {
    const galvor::sim::PciCard* card = FindBoard(machine, board);
    if (card == nullptr) return 0;
    // Both bits must be set; either one alone answers 0.
    return (card->BridgeRegister(GALVOR_BRIDGE_INTERRUPT_CONTROL) & kBridgePassesInterrupt) == kBridgePassesInterrupt;
}

GALVOR_API uint32_t GalvorSimTakeLog(GalvorSimMachine* machine) {
    try {
        // Copied before this struct's mutex is taken, so the two locks are not nested here.
        std::vector<galvor::sim::LoggedRequest> log = machine->machine.Requests();
        std::lock_guard lock(machine->mutex);
        machine->log = std::move(log);
        return static_cast<uint32_t>(machine->log.size());
    } catch (const std::exception&) {
        std::lock_guard lock(machine->mutex);
        // Emptied so that GalvorSimLogEntry does not go on serving an older copy after the 0
        // returned here.
        machine->log.clear();
        return 0;
    }
}

GALVOR_API int32_t GalvorSimLogEntry(GalvorSimMachine* machine, uint32_t index, int32_t* handle, uint32_t* code,
                                     uint32_t* size, const uint8_t** record) {
    std::lock_guard lock(machine->mutex);
    // The index starts at 0: a copy of three entries has 0 to 2. Beyond that the output locations
    // stay unwritten.
    if (index >= machine->log.size()) return 0;
    const galvor::sim::LoggedRequest& entry = machine->log[index];
    *handle = entry.handle;
    *code = entry.code;
    *size = static_cast<uint32_t>(entry.record.size());
    *record = entry.record.data();
    return 1;
}

// Clears the machine's log only; the copy from the last GalvorSimTakeLog stays readable.
GALVOR_API void GalvorSimClearLog(GalvorSimMachine* machine) { machine->machine.ClearLog(); }

GALVOR_API int32_t GalvorSimOpenHandles(GalvorSimMachine* machine) { return machine->machine.OpenHandles(); }

GALVOR_API int32_t GalvorSimRegistrations(GalvorSimMachine* machine) { return machine->machine.Registrations(); }

GALVOR_API int32_t GalvorSimEnabledInterrupts(GalvorSimMachine* machine) {
    return machine->machine.EnabledInterrupts();
}

GALVOR_API int32_t GalvorSimDeviceThreadRunning(GalvorSimMachine* machine) {
    return machine->machine.DeviceThreadRunning() ? 1 : 0;
}

GALVOR_API void GalvorSimDevice(GalvorSimMachine* machine, GalvorDevice* device) {
    *device = machine->machine.Device();
}

GALVOR_API void GalvorSimInstall(GalvorSimMachine* machine, GalvorSimInstallFunction install) {
    machine->machine.Install(install);
}

GALVOR_API void GalvorSimUninstall(GalvorSimMachine* machine) { machine->machine.Uninstall(); }
}
