// The register exports where the product lives: the shared library as the
// 32-bit POSIX build makes it, and GALVOR.dll under Wine with the simulator
// at its system boundary. Each figure stands beside its baseline, measured
// in the same run, in turns: the word exports on a memory window against
// the floor of an exported call (call_floor.h, a shared library of its own
// built and called as the library is), and on a port window against one
// bare transfer request through the same driver device.
//   galvor_register_bench LIBRARY FLOOR_LIBRARY
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include "driver_boundary.h"
#else
#include <dlfcn.h>
#endif

#include "call_floor.h"
#include "call_timing.h"
#include "galvor.h"
#include "galvor_debug.h"
#include "galvor_driver.h"
#include "machine.h"

namespace galvor::bench {
namespace {

constexpr std::uint32_t kMemoryBoard = 1;
constexpr std::uint32_t kPortBoard = 2;
constexpr std::uint32_t kOffset = 2;  // an aligned word of the board window
constexpr int kMemoryCalls = 4'000'000;
constexpr int kPortCalls = 200'000;
constexpr double kMemoryAim = 1.25;
constexpr double kPortAim = 1.05;

#ifndef _WIN32
// A program's sink that keeps nothing: at level 2 the register path writes
// no line, and the figures show what testing the level costs it.
void DiscardLine(void*, int32_t, const char*) {}
#endif

// A loaded shared library and its functions, looked up by name.
class Loaded {
public:
#ifdef _WIN32
    explicit Loaded(const char* path) : handle_(LoadLibraryA(path)) {}
    ~Loaded() {
        if (handle_ != nullptr) FreeLibrary(handle_);
    }
    HMODULE handle() const { return handle_; }
#else
    // RTLD_NOW binds the library's undefined functions during loading, so that no lazy binding
    // falls into the timed calls.
    explicit Loaded(const char* path) : handle_(dlopen(path, RTLD_NOW)) {}
    ~Loaded() {
        if (handle_ != nullptr) dlclose(handle_);
    }
#endif
    // A copy would hold the same handle and release it a second time in its destructor.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    bool loaded() const { return handle_ != nullptr; }

    // A name that is not found is appended to `missing` and yields null, so a caller can look up a
    // whole set and check once before calling through the pointers. Call it only when loaded() is
    // true. The caller vouches for the function type: the cast checks nothing.
    template <typename Function>
    Function Find(const char* name) {
#ifdef _WIN32
        const auto address = reinterpret_cast<void (*)()>(GetProcAddress(handle_, name));
#else
        const auto address = reinterpret_cast<void (*)()>(dlsym(handle_, name));
#endif
        if (address == nullptr) missing += std::string(" ") + name;
        return reinterpret_cast<Function>(address);
    }
    std::string missing;

private:
#ifdef _WIN32
    HMODULE handle_;
#else
    void* handle_;
#endif
};

int Run(const char* libraryPath, const char* floorPath) {
    // Loaded first, so that the machine is uninstalled before they go.
    Loaded library(libraryPath);
    Loaded floor(floorPath);
    if (!library.loaded() || !floor.loaded()) {
        std::fprintf(stderr, "galvor_register_bench: cannot load %s or %s\n", libraryPath, floorPath);
        return 1;
    }
    sim::Machine machine;
    sim::PciCard& memoryCard = machine.AddBoard();
    sim::PciCard& portCard = machine.AddBoard({.boardWindow = sim::WindowKind::Io});
    const auto driverInit = library.Find<decltype(&GALVOR_DriverInit)>("GALVOR_DriverInit");
    const auto detectBoards = library.Find<decltype(&GALVOR_DetectBoards)>("GALVOR_DetectBoards");
    const auto openBoard = library.Find<decltype(&GALVOR_OpenBoard)>("GALVOR_OpenBoard");
    const auto closeAll = library.Find<decltype(&GALVOR_CloseAll)>("GALVOR_CloseAll");
    const auto readWord = library.Find<decltype(&GALVOR_ReadWord)>("GALVOR_ReadWord");
    const auto writeWord = library.Find<decltype(&GALVOR_WriteWord)>("GALVOR_WriteWord");
    const auto setWindow = floor.Find<decltype(&GalvorFloorSetWindow)>("GalvorFloorSetWindow");
    const auto floorRead = floor.Find<decltype(&GalvorFloorReadWord)>("GalvorFloorReadWord");
    const auto floorWrite = floor.Find<decltype(&GalvorFloorWriteWord)>("GalvorFloorWriteWord");
#ifdef _WIN32
    sim::DriverBoundary boundary(machine.Device());
    const std::string refused = boundary.Redirect(library.handle());
    if (!refused.empty()) library.missing += " " + refused;
    const HANDLE driver = boundary.OpenDriver();
    const auto bareTransfer = [&](GalvorTransferRecord& record) {
        return boundary.Request(driver, GALVOR_REQUEST_TRANSFER, &record, sizeof record) != FALSE;
    };
#else
    const auto setDebug = library.Find<decltype(&GalvorSetDebug)>("GalvorSetDebug");
    const auto install = library.Find<sim::Machine::InstallFunction>("GalvorInstallDevice");
    if (install != nullptr) machine.Install(install);
    const GalvorDevice device = machine.Device();
    const std::int32_t driver = device.open(device.context);
    const auto bareTransfer = [&](GalvorTransferRecord& record) {
        return device.control(device.context, driver, GALVOR_REQUEST_TRANSFER, &record, sizeof record) != 0;
    };
#endif
    if (!library.missing.empty() || !floor.missing.empty()) {
        std::fprintf(stderr, "galvor_register_bench: not found:%s%s\n", library.missing.c_str(), floor.missing.c_str());
        return 1;
    }
    if (driverInit() != GALVOR_NoError || detectBoards() != 2 || openBoard(kMemoryBoard, 0) != GALVOR_NoError ||
        openBoard(kPortBoard, 0) != GALVOR_NoError) {
        std::fprintf(stderr, "galvor_register_bench: the simulated boards did not open\n");
        return 1;
    }
    // The floor reaches the same bytes through the card's own mapping of them.
    setWindow(memoryCard.BoardWindow());
    std::uint16_t word = 0;
    if (readWord(kMemoryBoard, kOffset, &word) != GALVOR_NoError ||
        readWord(kPortBoard, kOffset, &word) != GALVOR_NoError) {
        std::fprintf(stderr, "galvor_register_bench: a word export failed\n");
        return 1;
    }

    const auto portRecord = [&](std::uint32_t command) {
        GalvorTransferRecord record{};
        record.command = command;
        record.address = portCard.Item(2).base + kOffset;
        record.byteCount = sizeof word;
        record.autoIncrement = 1;
        record.data = GalvorAddressOf(&word);
        return record;
    };
    std::printf("register exports against their baselines (medians of %d rounds in turns):\n", kCallRounds);
    CompareMemoryWords(kMemoryBoard, kOffset, kMemoryAim, kMemoryCalls, readWord, writeWord, floorRead, floorWrite);
    Compare(
        "ReadWord, port window", "transfer", kPortAim, kPortCalls,
        [&](std::uint32_t) {
            readWord(kPortBoard, kOffset, &word);
            wordSink = word;
        },
        [&](std::uint32_t) {
            GalvorTransferRecord record = portRecord(GALVOR_PORT_READ_BUF16);
            bareTransfer(record);
            wordSink = word;
        });
    Compare(
        "WriteWord, port window", "transfer", kPortAim, kPortCalls,
        [&](std::uint32_t i) { writeWord(kPortBoard, kOffset, i); },
        [&](std::uint32_t i) {
            word = static_cast<std::uint16_t>(i);
            GalvorTransferRecord record = portRecord(GALVOR_PORT_WRITE_BUF16);
            bareTransfer(record);
        });
#ifndef _WIN32
    // GALVOR.dll has no GalvorSetDebug: there the level comes from the
    // environment alone.
    setDebug(GALVOR_DEBUG_CALLS, DiscardLine, nullptr);
    CompareMemoryWords(kMemoryBoard, kOffset, kMemoryAim, kMemoryCalls, readWord, writeWord, floorRead, floorWrite,
                       ", log 2");
    setDebug(GALVOR_DEBUG_OFF, nullptr, nullptr);
#endif
    closeAll();
#ifdef _WIN32
    boundary.CloseDriver(driver);
#else
    device.close(device.context, driver);
#endif
    return 0;
}

}  // namespace
}  // namespace galvor::bench

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: galvor_register_bench LIBRARY FLOOR_LIBRARY\n");
        // Kept apart from the 1 that a failed setup returns.
        return 2;
    }
    return galvor::bench::Run(argv[1], argv[2]);
}
