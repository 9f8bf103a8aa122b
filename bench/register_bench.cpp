// The word exports on a board's memory-mapped and port windows, in the same
// run as their baselines: a raw volatile access to the same mapped bytes,
// the floor of an exported call, and one bare Transfer request made
// directly to the simulator.
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/bridge_device.h"
#include "call_floor.h"
#include "comparison.h"
#include "simulated_boards.h"

namespace galvor::bench {
namespace {

// An aligned word of the board's register window.
constexpr std::uint32_t kOffset = 2;

enum class Access { Read, Write };

template <Access kAccess>
int32_t CallExport(std::uint16_t& value, std::uint32_t written) {
    if constexpr (kAccess == Access::Read) {
        return GALVOR_ReadWord(1, kOffset, &value);
    } else {
        return GALVOR_WriteWord(1, kOffset, written);
    }
}

template <Access kAccess>
void Export(benchmark::State& state, sim::WindowKind window) {
    SimulatedBoards boards(state, 1, {.boardWindow = window});
    if (!boards.ready()) return;
    std::uint16_t value = 0;
    std::uint32_t written = 0;
    // A failing export would time its refusal instead of the access.
    if (CallExport<kAccess>(value, written) != GALVOR_NoError) {
        state.SkipWithError("the export failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(CallExport<kAccess>(value, ++written));
        benchmark::DoNotOptimize(value);
    }
}

template <Access kAccess>
void Floor(benchmark::State& state) {
    SimulatedBoards boards(state, 1);
    if (!boards.ready()) return;
    floorWindow = boards.LibraryView(1, bridge::BoardRegisterSpace);
    std::uint16_t value = 0;
    std::uint32_t written = 0;
    for (auto _ : state) {
        if constexpr (kAccess == Access::Read) {
            benchmark::DoNotOptimize(FloorReadWord(1, kOffset, &value));
        } else {
            benchmark::DoNotOptimize(FloorWriteWord(1, kOffset, ++written));
        }
        benchmark::DoNotOptimize(value);
    }
}

template <Access kAccess>
void Raw(benchmark::State& state) {
    SimulatedBoards boards(state, 1);
    if (!boards.ready()) return;
    auto* word = reinterpret_cast<volatile std::uint16_t*>(boards.LibraryView(1, bridge::BoardRegisterSpace) + kOffset);
    std::uint16_t value = 0;
    for (auto _ : state) {
        if constexpr (kAccess == Access::Read) {
            value = *word;
        } else {
            *word = ++value;
        }
        benchmark::DoNotOptimize(value);
    }
}

// The request the export makes on a port window, made directly.
template <Access kAccess>
void Transfer(benchmark::State& state) {
    SimulatedBoards boards(state, 1, {.boardWindow = sim::WindowKind::Io});
    if (!boards.ready()) return;
    const GalvorDevice device = boards.machine.Device();
    const std::int32_t handle = device.open(device.context);
    const std::uint32_t port = boards.cards[0]->Item(bridge::BoardRegisterSpace).base + kOffset;
    std::uint16_t value = 0;
    for (auto _ : state) {
        GalvorTransferRecord record{};
        record.command = kAccess == Access::Read ? GALVOR_PORT_READ_BUF16 : GALVOR_PORT_WRITE_BUF16;
        record.address = port;
        record.byteCount = sizeof value;
        record.autoIncrement = 1;
        record.data = GalvorAddressOf(&value);
        if constexpr (kAccess == Access::Write) ++value;
        benchmark::DoNotOptimize(device.control(device.context, handle, GALVOR_REQUEST_TRANSFER, &record, sizeof record));
        benchmark::DoNotOptimize(value);
    }
    device.close(device.context, handle);
}

// Repeated, so that the ratios compare medians rather than two single runs
// that other load on the machine may have struck unequally.
void Repeat(benchmark::internal::Benchmark* benchmark) {
    benchmark->Repetitions(5)->MinTime(0.2)->ReportAggregatesOnly(true);
}

template <Access kAccess>
void RegisterWordBenchmarks(const std::string& name) {
    const std::string memory = name + "/memory/";
    const std::string port = name + "/port/";
    Repeat(benchmark::RegisterBenchmark((memory + "export").c_str(), Export<kAccess>, sim::WindowKind::Memory));
    Repeat(benchmark::RegisterBenchmark((memory + "floor").c_str(), Floor<kAccess>));
    Repeat(benchmark::RegisterBenchmark((memory + "raw").c_str(), Raw<kAccess>));
    Repeat(benchmark::RegisterBenchmark((port + "export").c_str(), Export<kAccess>, sim::WindowKind::Io));
    Repeat(benchmark::RegisterBenchmark((port + "transfer").c_str(), Transfer<kAccess>));
    Compare({
        {memory + "export", memory + "floor", kRealTime, 2.0},
        {memory + "export", memory + "raw", kRealTime, 0},
        {port + "export", port + "transfer", kRealTime, 1.2},
    });
}

[[maybe_unused]] const bool registered = [] {
    RegisterWordBenchmarks<Access::Read>("ReadWord");
    RegisterWordBenchmarks<Access::Write>("WriteWord");
    return true;
}();

}  // namespace
}  // namespace galvor::bench
