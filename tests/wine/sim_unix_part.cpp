// The shim's Unix part over simulated boards: the Linux device over the
// fake of its system (tests/linux) beneath a simulated machine, so that
// GALVOR.dll under Wine goes through the shim and the Linux device as on a
// machine with boards. The machine is made by the first call that needs it
// and lives until the end entry; the Windows program builds and watches it
// through the entries of sim_calls.h. Its request log is off: nobody reads
// it across the shim.
#include <array>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>

#include "fake_vfio.h"
#include "machine.h"
#include "platform/linux/setup_problem.h"
#include "platform/wine/shim_unix.h"
#include "sim_calls.h"

namespace galvor::testing {
namespace {

using platform::wine::ArgsAt;
using platform::wine::kUnixCallFailed;

struct Simulation {
    Simulation() {
        machine.SetLogging(false);
        machine.PlaceBeneath(std::make_unique<FakeVfio>());
    }

    sim::Machine machine;
    const GalvorDevice device = machine.Device();
    // Cards are added while the library may already run: a slot is filled
    // before the count shows it.
    std::array<sim::PciCard*, GALVOR_WINE_SIM_MAX_CARDS> cards{};
    std::atomic<std::uint32_t> cardCount{0};
    std::atomic<int> handlesOpened{0};
};

std::mutex stageMutex;
bool ended = false;
std::atomic<Simulation*> live{nullptr};

// The machine, made at the first call that needs it; nullptr once ended.
Simulation* Made() {
    if (Simulation* simulation = live.load(std::memory_order_acquire)) return simulation;
    std::lock_guard lock(stageMutex);
    if (!ended && live.load(std::memory_order_relaxed) == nullptr) live.store(new Simulation, std::memory_order_release);
    return live.load(std::memory_order_relaxed);
}

sim::PciCard* CardAt(std::uint32_t index) {
    Simulation* simulation = live.load(std::memory_order_acquire);
    if (simulation == nullptr || index >= simulation->cardCount.load(std::memory_order_acquire)) return nullptr;
    return simulation->cards[index];
}

// Adds a card that `add` makes; fails when the machine holds its most.
template <typename Add>
std::int32_t AddCardWith(std::uint32_t& index, Add add) {
    Simulation* simulation = Made();
    if (simulation == nullptr) return kUnixCallFailed;
    const std::uint32_t next = simulation->cardCount.load(std::memory_order_relaxed);
    if (next == GALVOR_WINE_SIM_MAX_CARDS) return kUnixCallFailed;
    try {
        simulation->cards[next] = &add(simulation->machine);
    } catch (...) {
        return kUnixCallFailed;  // the bus is full
    }
    simulation->cardCount.store(next + 1, std::memory_order_release);
    index = next;
    return 0;
}

std::int32_t AddBoardEntry(void* args) {
    auto& board = ArgsAt<GalvorWineSimAddBoardArgs>(args);
    const sim::BoardOptions options{.boardWindow = board.portWindow != 0 ? sim::WindowKind::Io : sim::WindowKind::Memory};
    return AddCardWith(board.card, [&](sim::Machine& machine) -> sim::PciCard& { return machine.AddBoard(options); });
}

std::int32_t AddCardEntry(void* args) {
    auto& card = ArgsAt<GalvorWineSimAddCardArgs>(args);
    return AddCardWith(card.card, [&](sim::Machine& machine) -> sim::PciCard& {
        return machine.AddCard(static_cast<std::uint16_t>(card.vendor), static_cast<std::uint16_t>(card.device),
                               static_cast<std::uint16_t>(card.subsystemVendor),
                               static_cast<std::uint16_t>(card.subsystem));
    });
}

std::int32_t SetInputEntry(void* args) {
    const auto& input = ArgsAt<GalvorWineSimInputArgs>(args);
    sim::PciCard* card = CardAt(input.card);
    if (card == nullptr) return kUnixCallFailed;
    card->SetLocalInterrupt(input.active != 0);
    return 0;
}

std::int32_t BridgeRegisterEntry(void* args) {
    auto& bridge = ArgsAt<GalvorWineSimRegisterArgs>(args);
    const sim::PciCard* card = CardAt(bridge.card);
    if (card == nullptr) return kUnixCallFailed;
    bridge.value = card->BridgeRegister(bridge.offset);
    return 0;
}

std::int32_t BoardWindowEntry(void* args) {
    auto& window = ArgsAt<GalvorWineSimWindowArgs>(args);
    const sim::PciCard* card = CardAt(window.card);
    if (card == nullptr) return kUnixCallFailed;
    window.address = reinterpret_cast<std::uintptr_t>(card->BoardWindow());
    window.bytes = card->BoardWindowBytes();
    return 0;
}

std::int32_t CountsEntry(void* args) {
    auto& counts = ArgsAt<GalvorWineSimCounts>(args);
    counts = GalvorWineSimCounts{};
    if (const Simulation* simulation = live.load(std::memory_order_acquire)) {
        counts.openHandles = simulation->machine.OpenHandles();
        counts.handlesOpened = simulation->handlesOpened;
        counts.registrations = simulation->machine.Registrations();
        counts.pendingWaits = simulation->machine.PendingWaits();
        counts.enabledInterrupts = simulation->machine.EnabledInterrupts();
    }
    return 0;
}

// Once the program holds no handle of the device any more; the device
// refuses every call from then on.
std::int32_t EndEntry(void*) {
    std::lock_guard lock(stageMutex);
    ended = true;
    delete live.exchange(nullptr, std::memory_order_acq_rel);
    return 0;
}

std::int32_t Open(void*) {
    Simulation* simulation = Made();
    if (simulation == nullptr) return -1;
    const std::int32_t handle = simulation->device.open(simulation->device.context);
    if (handle >= 0) ++simulation->handlesOpened;
    return handle;
}

std::int32_t Control(void*, std::int32_t handle, std::uint32_t code, void* record, std::uint32_t size) {
    Simulation* simulation = live.load(std::memory_order_acquire);
    if (simulation == nullptr) return 0;
    return simulation->device.control(simulation->device.context, handle, code, record, size);
}

void Close(void*, std::int32_t handle) {
    if (Simulation* simulation = live.load(std::memory_order_acquire)) {
        simulation->device.close(simulation->device.context, handle);
    }
}

constexpr GalvorDevice kServed{nullptr, Open, Control, Close};

}  // namespace
}  // namespace galvor::testing

extern "C" {
[[gnu::visibility("default")]] extern const galvor::platform::wine::UnixEntry __wine_unix_call_funcs[];
const galvor::platform::wine::UnixEntry __wine_unix_call_funcs[] = {
    GALVOR_WINE_DEVICE_ENTRIES,
    galvor::testing::AddBoardEntry,
    galvor::testing::AddCardEntry,
    galvor::testing::SetInputEntry,
    galvor::testing::BridgeRegisterEntry,
    galvor::testing::BoardWindowEntry,
    galvor::testing::CountsEntry,
    galvor::testing::EndEntry,
};
}
static_assert(std::size(__wine_unix_call_funcs) == GALVOR_WINE_SIM_CALLS);

namespace galvor::platform::wine {

const GalvorDevice& ServedDevice() { return testing::kServed; }
const char* ServedDeviceProblem() { return vfio::CurrentProblem(); }
std::uint32_t ServedCalls() { return static_cast<std::uint32_t>(std::size(__wine_unix_call_funcs)); }

}  // namespace galvor::platform::wine
