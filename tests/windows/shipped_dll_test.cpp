// GALVOR.dll as shipped, driving simulated boards: the DLL's driver calls
// reach the simulator at the system boundary, where each call is checked,
// or (with WINEDLLPATH set) the Wine shim and the Linux device behind it
// (boards_behind.h). Every scenario runs once with the exports looked up by
// name and once by ordinal.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "board_callbacks.h"
#include "boards_behind.h"
#include "dll_exports.h"
#include "driver_boundary.h"
#include "galvor.h"
#include "galvor_bridge.h"
#include "galvor_pci.h"
#include "machine.h"
#include "test_support.h"

namespace galvor::testing {
namespace {

// Runs the DLL against a simulated machine and checks both what it returns and what it does to the
// simulated cards. SetUp loads the DLL, redirects its driver calls to the simulator and only then
// looks up the exports. The callbacks array links the two sides: DetectEightBoards stores each
// card there, and Acknowledge finds it again by board number. The fixture's helpers build on each
// other in the order detect, open, enable, interrupt. TearDown closes the boards, waits for the
// DLL to unload and then reads the boundary's record of violations and unclosed handles.
constexpr char kDllName[] = "GALVOR.dll";
constexpr int kBoards = static_cast<int>(GALVOR_MAX_BOARDS);
// Fills out storage before a call that must fail, so that a stray write shows.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5;

enum class Lookup { ByName, ByOrdinal };

// The exports the scenarios call, looked up in the loaded DLL one way.
class Exports {
    // First, so that they are set before the lookups below run.
    HMODULE module_;
    Lookup lookup_;

    // Takes the ordinal from the shared table, so a name that the table lacks counts as missing
    // even in a lookup by name. A failed lookup yields a null pointer and adds the name to the
    // missing list; callers must check that list before they call through any pointer.
    template <typename Function>
    Function Find(const char* name) {
        FARPROC address = nullptr;
        for (const DllExport& entry : kDllExports) {
            if (std::strcmp(entry.name, name) != 0) continue;
            address = lookup_ == Lookup::ByName ? GetProcAddress(module_, name)
                                                : GetProcAddress(module_, MAKEINTRESOURCEA(entry.ordinal));
        }
        if (address == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    }

public:
    Exports(HMODULE module, Lookup lookup) : module_(module), lookup_(lookup) {}

    // Must stay ahead of the pointers below: members are initialized in declaration order, and
    // Find appends to this string while they are being set.
    std::string missing;  // the names not found
    // The initializer names the member's own type, which is allowed because decltype does not read
    // the value. The same pattern serves the pointers that follow.
    decltype(&GALVOR_DriverInit) driverInit = Find<decltype(driverInit)>("GALVOR_DriverInit");
    decltype(&GALVOR_DetectBoards) detectBoards = Find<decltype(detectBoards)>("GALVOR_DetectBoards");
    decltype(&GALVOR_ReadBoardId) readBoardId = Find<decltype(readBoardId)>("GALVOR_ReadBoardId");
    decltype(&GALVOR_OpenBoard) openBoard = Find<decltype(openBoard)>("GALVOR_OpenBoard");
    decltype(&GALVOR_ReadBoardStatus) readBoardStatus = Find<decltype(readBoardStatus)>("GALVOR_ReadBoardStatus");
    decltype(&GALVOR_CloseBoard) closeBoard = Find<decltype(closeBoard)>("GALVOR_CloseBoard");
    decltype(&GALVOR_CloseAll) closeAll = Find<decltype(closeAll)>("GALVOR_CloseAll");
    decltype(&GALVOR_WriteByte) writeByte = Find<decltype(writeByte)>("GALVOR_WriteByte");
    decltype(&GALVOR_WriteWord) writeWord = Find<decltype(writeWord)>("GALVOR_WriteWord");
    decltype(&GALVOR_ReadByte) readByte = Find<decltype(readByte)>("GALVOR_ReadByte");
    decltype(&GALVOR_ReadWord) readWord = Find<decltype(readWord)>("GALVOR_ReadWord");
    decltype(&GALVOR_WritePciDword) writePciDword = Find<decltype(writePciDword)>("GALVOR_WritePciDword");
    decltype(&GALVOR_ReadPciDword) readPciDword = Find<decltype(readPciDword)>("GALVOR_ReadPciDword");
    decltype(&GALVOR_InstallCallBackFunc) installCallback =
        Find<decltype(installCallback)>("GALVOR_InstallCallBackFunc");
    decltype(&GALVOR_EnableInt) enableInt = Find<decltype(enableInt)>("GALVOR_EnableInt");
    decltype(&GALVOR_DisableInt) disableInt = Find<decltype(disableInt)>("GALVOR_DisableInt");
};

// Each board's callback acknowledges its board and counts.
struct BoardCallbacks {
    std::uint32_t card = 0;
    std::atomic<int> count{0};
};
// A test's process is its own, so these start fresh.
std::array<BoardCallbacks, kBoards> callbacks;
BoardsBehind* boardsOfCallbacks = nullptr;

void Acknowledge(std::uint32_t board) {
    BoardCallbacks& callback = callbacks[board - 1];
    boardsOfCallbacks->SetInput(callback.card, false);
    ++callback.count;
}
constexpr const auto& kCallbacks = kBoardCallbacks<Acknowledge>;

// GetModuleHandleA takes no reference, so asking does not itself keep the DLL loaded.
bool DllLoaded() { return GetModuleHandleA(kDllName) != nullptr; }

class ShippedDll : public ::testing::TestWithParam<Lookup> {
protected:
    void SetUp() override {
        boardsOfCallbacks = boards.get();
        module = LoadLibraryA(kDllName);
        ASSERT_NE(module, nullptr) << "LoadLibrary failed with error " << GetLastError();
        const std::string refused = boards->Serve(module);
        ASSERT_TRUE(refused.empty()) << kDllName << " cannot be served by the simulator: " << refused;
        dll.emplace(module, GetParam());
        ASSERT_TRUE(dll->missing.empty()) << "exports not found: " << dll->missing;
    }

    // Every scenario ends with the boards closed, the driver handles closed
    // and the DLL unloaded, so that nothing of it calls the driver later.
    void TearDown() override {
        // A scenario that let go of the DLL while its threads run takes it
        // back here to close its boards.
        if (module == nullptr && DllLoaded()) {
            module = LoadLibraryA(kDllName);
            dll.emplace(module, GetParam());
        }
        if (dll && dll->missing.empty()) {
            EXPECT_EQ(dll->closeAll(), GALVOR_NoError);
        }
        if (module != nullptr) FreeLibrary(module);
        EXPECT_TRUE(Eventually([] { return !DllLoaded(); })) << kDllName << " stays loaded";
        for (const std::string& fault : boards->Faults()) ADD_FAILURE() << fault;
        EXPECT_EQ(boards->OpenHandles(), 0);
        EXPECT_EQ(boards->Registrations(), 0);
    }

    // Adds eight boards, the upper four with their register window in port
    // space, and detects them.
    void DetectEightBoards() {
        for (int i = 0; i < kBoards; ++i) callbacks[i].card = boards->AddBoard(i >= kBoards / 2);
        ASSERT_EQ(dll->driverInit(), GALVOR_NoError);
        ASSERT_EQ(dll->detectBoards(), static_cast<std::uint32_t>(kBoards));
    }
    void OpenEightBoards() {
        ASSERT_NO_FATAL_FAILURE(DetectEightBoards());
        for (std::uint32_t board = 1; board <= kBoards; ++board) {
            ASSERT_EQ(dll->openBoard(board, 1), GALVOR_NoError) << "board " << board;
        }
    }
    void EnableAll() {
        for (std::uint32_t board = 1; board <= kBoards; ++board) {
            ASSERT_EQ(dll->installCallback(board, GALVOR_InterruptModeHigh, kCallbacks[board - 1]), GALVOR_NoError);
            ASSERT_EQ(dll->enableInt(board), GALVOR_NoError) << "board " << board;
        }
    }
    // Raises every board's input at once, each as soon as its bridge is
    // armed, and waits for one callback of each.
    void InterruptAll() {
        std::array<int, kBoards> before{};
        for (int i = 0; i < kBoards; ++i) {
            before[i] = callbacks[i].count;
            ASSERT_TRUE(Eventually([&] { return Armed(callbacks[i].card); })) << "board " << i + 1 << " not armed";
        }
        for (const BoardCallbacks& board : callbacks) boards->SetInput(board.card, true);
        for (int i = 0; i < kBoards; ++i) {
            ASSERT_TRUE(Eventually([&] { return callbacks[i].count > before[i]; })) << "board " << i + 1 << " no callback";
        }
    }
    bool Armed(std::uint32_t card) const {
        return (boards->BridgeRegister(card, GALVOR_BRIDGE_INTERRUPT_CONTROL) & GALVOR_BRIDGE_LOCAL1_PASSED) ==
               GALVOR_BRIDGE_LOCAL1_PASSED;
    }
    static bool CountsAre(int expected) {
        for (const BoardCallbacks& board : callbacks) {
            if (board.count != expected) return false;
        }
        return true;
    }
    int OtherThreads() const { return ProcessThreads() - boards->DriverThreads(); }
    void ExpectNothingRunning(int threadsBefore) {
        EXPECT_TRUE(Eventually([&] { return OtherThreads() == threadsBefore; })) << "threads of the DLL left";
        EXPECT_EQ(boards->PendingWaits(), 0);
    }

    const std::unique_ptr<BoardsBehind> boards = MakeBoardsBehind();
    HMODULE module = nullptr;
    std::optional<Exports> dll;
};

TEST_P(ShippedDll, DetectionCountsOnlyOurBoardsAndGivesTheirIds) {
    uint32_t ids[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    const auto readIds = [&](uint32_t board) { return dll->readBoardId(board, &ids[0], &ids[1], &ids[2], &ids[3]); };
    for (int i = 0; i < 3; ++i) boards->AddBoard(false);
    boards->AddCard(GALVOR_BOARD_VENDOR_ID, GALVOR_BOARD_DEVICE_ID, 0x1234, 0x5678);  // a bridge on another board
    boards->AddCard(0x8086, 0x1229, GALVOR_BOARD_SUBSYSTEM_VENDOR_ID, GALVOR_BOARD_SUBSYSTEM_ID);

    EXPECT_EQ(readIds(1), GALVOR_DriverNotInit);
    ASSERT_EQ(dll->driverInit(), GALVOR_NoError);
    ASSERT_EQ(dll->detectBoards(), 3u);
    for (uint32_t board = 1; board <= 3; ++board) {
        ASSERT_EQ(readIds(board), GALVOR_NoError);
        EXPECT_EQ(ids[0], GALVOR_BOARD_VENDOR_ID);
        EXPECT_EQ(ids[1], GALVOR_BOARD_DEVICE_ID);
        EXPECT_EQ(ids[2], GALVOR_BOARD_SUBSYSTEM_VENDOR_ID);
        EXPECT_EQ(ids[3], GALVOR_BOARD_SUBSYSTEM_ID);
    }
    std::fill(std::begin(ids), std::end(ids), kUntouched);
    EXPECT_EQ(readIds(0), GALVOR_BoardNumberZero);
    EXPECT_EQ(readIds(4), GALVOR_BoardOutOfRange);
    for (uint32_t id : ids) EXPECT_EQ(id, kUntouched);
    EXPECT_EQ(boards->HandlesOpened(), 2);  // one for the driver check, one for the detection
    EXPECT_EQ(boards->OpenHandles(), 0);
}

TEST_P(ShippedDll, EightBoardsOpenAndCloseWithMemoryAndPortWindows) {
    ASSERT_NO_FATAL_FAILURE(DetectEightBoards());
    for (const bool oneByOne : {true, false}) {
        SCOPED_TRACE(oneByOne ? "closed one by one" : "closed all at once");
        for (std::uint32_t board = 1; board <= kBoards; ++board) {
            ASSERT_EQ(dll->openBoard(board, 1), GALVOR_NoError) << "board " << board;
            EXPECT_EQ(dll->readBoardStatus(board), 1);
        }
        EXPECT_EQ(boards->Registrations(), kBoards);
        EXPECT_EQ(boards->OpenHandles(), kBoards);
        if (oneByOne) {
            for (std::uint32_t board = 1; board <= kBoards; ++board) {
                EXPECT_EQ(dll->closeBoard(board), GALVOR_NoError);
                EXPECT_EQ(dll->readBoardStatus(board), 0);
                EXPECT_EQ(dll->closeBoard(board), GALVOR_BoardNotOpen);
            }
        } else {
            EXPECT_EQ(dll->closeAll(), GALVOR_NoError);
            for (std::uint32_t board = 1; board <= kBoards; ++board) EXPECT_EQ(dll->readBoardStatus(board), 0);
            ASSERT_EQ(dll->detectBoards(), static_cast<std::uint32_t>(kBoards));  // the count goes with CloseAll
        }
        EXPECT_EQ(boards->Registrations(), 0);
        EXPECT_EQ(boards->OpenHandles(), 0);
    }
}

TEST_P(ShippedDll, EveryRegisterExportInRangeAndOutOfRange) {
    ASSERT_NO_FATAL_FAILURE(OpenEightBoards());
    for (const std::uint32_t board : {1u, 8u}) {  // a memory window and a port window
        SCOPED_TRACE("board " + std::to_string(board));
        const std::uint32_t card = callbacks[board - 1].card;
        std::uint8_t* window = boards->BoardWindow(card);
        const std::uint32_t end = boards->BoardWindowBytes(card);

        EXPECT_EQ(dll->writeByte(board, 0x10, 0xA5), GALVOR_NoError);
        EXPECT_EQ(window[0x10], 0xA5);
        EXPECT_EQ(dll->writeWord(board, end - 2, 0xBEEF), GALVOR_NoError);
        EXPECT_EQ(window[end - 2], 0xEF);
        EXPECT_EQ(window[end - 1], 0xBE);
        window[end - 1] = 0x3C;
        std::uint8_t byte = 0;
        EXPECT_EQ(dll->readByte(board, end - 1, &byte), GALVOR_NoError);
        EXPECT_EQ(byte, 0x3C);
        std::uint16_t word = 0;
        EXPECT_EQ(dll->readWord(board, end - 2, &word), GALVOR_NoError);
        EXPECT_EQ(word, 0x3CEF);
        EXPECT_EQ(dll->writePciDword(board, 0x54, 0x12345678), GALVOR_NoError);
        EXPECT_EQ(boards->BridgeRegister(card, 0x54), 0x12345678u);
        std::uint32_t dword = 0;
        EXPECT_EQ(dll->readPciDword(board, 0x54, &dword), GALVOR_NoError);
        EXPECT_EQ(dword, 0x12345678u);

        // Past each window's end: nothing is touched, out storage included.
        const std::uint32_t bridgeBefore = boards->BridgeRegister(card, 0x7C);
        EXPECT_EQ(dll->writeByte(board, end, 0x11), GALVOR_AccessFailed);
        EXPECT_EQ(dll->writeWord(board, end - 1, 0x2222), GALVOR_AccessFailed);
        EXPECT_EQ(window[end - 1], 0x3C);
        EXPECT_EQ(dll->writePciDword(board, 0x7D, 0x33333333), GALVOR_AccessFailed);
        EXPECT_EQ(boards->BridgeRegister(card, 0x7C), bridgeBefore);
        byte = 0x5A;
        word = 0x5A5A;
        dword = kUntouched;
        EXPECT_EQ(dll->readByte(board, end, &byte), GALVOR_AccessFailed);
        EXPECT_EQ(dll->readWord(board, end - 1, &word), GALVOR_AccessFailed);
        EXPECT_EQ(dll->readPciDword(board, 0x80, &dword), GALVOR_AccessFailed);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_EQ(word, 0x5A5A);
        EXPECT_EQ(dword, kUntouched);
        EXPECT_EQ(dll->readPciDword(board, 0, nullptr), GALVOR_AccessFailed);
    }
}

// The interrupt scenarios; CTest runs them once more with the spinning
// re-arm thread selected.
using ShippedDllInterrupts = ShippedDll;

TEST_P(ShippedDllInterrupts, EightBoardsAtOnceThroughEnableDisableCycles) {
    ASSERT_NO_FATAL_FAILURE(OpenEightBoards());
    const int threadsBefore = OtherThreads();
    constexpr int kCycles = 3;
    constexpr int kInterruptsPerCycle = 4;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        ASSERT_NO_FATAL_FAILURE(EnableAll());
        for (int i = 0; i < kInterruptsPerCycle; ++i) ASSERT_NO_FATAL_FAILURE(InterruptAll());
        const int expected = (cycle + 1) * kInterruptsPerCycle;
        EXPECT_TRUE(HoldsFor(std::chrono::milliseconds(100), "each raise is acknowledged by its one callback",
                             [&] { return CountsAre(expected); }));
        for (std::uint32_t board = 1; board <= kBoards; ++board) {
            EXPECT_EQ(dll->disableInt(board), GALVOR_NoError) << "board " << board;
            EXPECT_EQ(boards->BridgeRegister(callbacks[board - 1].card, GALVOR_BRIDGE_INTERRUPT_CONTROL) &
                          GALVOR_BRIDGE_LOCAL1_PASSED,
                      0u);
        }
        ExpectNothingRunning(threadsBefore);
        EXPECT_EQ(boards->EnabledInterrupts(), 0);
    }
}

TEST_P(ShippedDllInterrupts, ClosingWithInterruptsEnabledStopsThemFirst) {
    ASSERT_NO_FATAL_FAILURE(OpenEightBoards());
    const int threadsBefore = OtherThreads();
    ASSERT_NO_FATAL_FAILURE(EnableAll());
    ASSERT_NO_FATAL_FAILURE(InterruptAll());
    EXPECT_EQ(dll->closeBoard(1), GALVOR_NoError);
    EXPECT_EQ(dll->closeAll(), GALVOR_NoError);
    ExpectNothingRunning(threadsBefore);
    EXPECT_EQ(boards->EnabledInterrupts(), 0);
    EXPECT_EQ(boards->Registrations(), 0);
    EXPECT_EQ(boards->OpenHandles(), 0);
    EXPECT_TRUE(CountsAre(1));
}

TEST_P(ShippedDllInterrupts, FreeLibraryWhileInterruptThreadsRunUnloadsOnlyOnceTheyEnd) {
    ASSERT_NO_FATAL_FAILURE(OpenEightBoards());
    ASSERT_NO_FATAL_FAILURE(EnableAll());
    const HMODULE first = module;
    // Both members are cleared before the library is freed, so nothing calls through the old
    // pointers. If a later check fails, TearDown sees the null module and takes the DLL back to
    // close its boards.
    module = nullptr;
    dll.reset();
    ASSERT_TRUE(FreeLibrary(first));
    ASSERT_TRUE(DllLoaded()) << "held by the running interrupt threads";
    // Needs no export pointers: it works on the simulated cards and the callback counts, so any
    // progress comes from the DLL's own threads.
    ASSERT_NO_FATAL_FAILURE(InterruptAll());  // its code still runs

    module = LoadLibraryA(kDllName);
    // The same handle is expected because the DLL was never unloaded, so it still knows its open
    // boards and the calls below can succeed on them.
    ASSERT_EQ(module, first) << "not the same instance";
    dll.emplace(module, GetParam());
    // Disabling ends the interrupt threads and with them their hold on the module, which leaves
    // the reference just taken as the last one.
    for (std::uint32_t board = 1; board <= kBoards; ++board) EXPECT_EQ(dll->disableInt(board), GALVOR_NoError);
    EXPECT_EQ(dll->closeAll(), GALVOR_NoError);
    dll.reset();
    ASSERT_TRUE(FreeLibrary(module));
    // Tells TearDown that the reference is already given back, so it does not free the library
    // twice.
    module = nullptr;
    EXPECT_TRUE(Eventually([] { return !DllLoaded(); })) << "the last reference went, yet it stays loaded";
}

TEST(DriverBoundaryRefusal, AModuleWithoutTheThreeImportsIsRefusedUnchanged) {
    sim::Machine machine;
    sim::DriverBoundary boundary(machine.Device());
    const std::string refused = boundary.Redirect(GetModuleHandleA("ntdll.dll"));  // imports nothing
    // The message has to name all three imports in this order, since the whole list is searched
    // for as one string.
    EXPECT_NE(refused.find("CreateFileA, DeviceIoControl, CloseHandle"), std::string::npos) << refused;
    EXPECT_TRUE(boundary.Violations().empty());
}

// Gives the suffix of each test's name, as in Exports/ShippedDll.<test>/ByName. GoogleTest accepts
// only letters, digits and underscores here.
std::string LookupName(const ::testing::TestParamInfo<Lookup>& info) {
    return info.param == Lookup::ByName ? "ByName" : "ByOrdinal";
}
INSTANTIATE_TEST_SUITE_P(Exports, ShippedDll, ::testing::Values(Lookup::ByName, Lookup::ByOrdinal), LookupName);
// The alias is the same class, but GoogleTest registers suites by the name given to the macro, so
// this suite needs its own instantiation for its tests to run.
INSTANTIATE_TEST_SUITE_P(Exports, ShippedDllInterrupts, ::testing::Values(Lookup::ByName, Lookup::ByOrdinal),
                         LookupName);

}  // namespace
}  // namespace galvor::testing
