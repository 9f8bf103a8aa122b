// GALVOR.dll as an application loads it: every export by name and by
// ordinal, and calls through the addresses it gets. No kernel driver answers
// here, so the driver paths give their no-driver results.
#include <windows.h>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "dll_exports.h"
#include "galvor.h"

namespace {

using galvor::testing::DllExport;
using galvor::testing::kDllExports;

// Loads the DLL for each test and reaches its exports through GetProcAddress alone; the library's
// header supplies only types and constants. ByName and ByOrdinal give raw addresses for
// comparison, and At turns an ordinal into a callable pointer. The addresses hold only while the
// fixture keeps the module loaded, from SetUp to TearDown.
class GalvorDll : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA("GALVOR.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed with error " << GetLastError();
    }
    // GoogleTest runs this even after a fatal failure in SetUp, so the module can still be null.
    void TearDown() override {
        if (module != nullptr) FreeLibrary(module);
    }

    FARPROC ByName(const char* name) const { return GetProcAddress(module, name); }
    FARPROC ByOrdinal(WORD ordinal) const { return GetProcAddress(module, MAKEINTRESOURCEA(ordinal)); }

    // The export with the header's type, looked up by its ordinal.
    template <typename Function>
    Function At(WORD ordinal) const {
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(ByOrdinal(ordinal)));
    }

    HMODULE module = nullptr;
};

TEST_F(GalvorDll, EveryExportIsFoundByNameAndByOrdinalAtOneAddress) {
    for (const DllExport& expected : kDllExports) {
        const FARPROC byName = ByName(expected.name);
        EXPECT_NE(byName, nullptr) << expected.name;
        // Two failed lookups would also compare equal, which is why the name's address is checked
        // for null first.
        EXPECT_EQ(byName, ByOrdinal(expected.ordinal)) << expected.name << " @" << expected.ordinal;
    }
}

TEST_F(GalvorDll, ShortSubAndIntSubAreOneFunction) {
    ASSERT_NE(ByOrdinal(3), nullptr);
    EXPECT_EQ(ByOrdinal(3), ByOrdinal(4));
}

TEST_F(GalvorDll, NothingBeyondTheTwentyOneExports) {
    // 1 and 23 are the ordinals on either side of the table's range.
    EXPECT_EQ(ByOrdinal(1), nullptr);
    EXPECT_EQ(ByOrdinal(23), nullptr);
    EXPECT_EQ(ByName("GalvorInstallDevice"), nullptr);  // the POSIX device seam
}

TEST_F(GalvorDll, VersionRightAfterLoad) {
    EXPECT_EQ(At<decltype(&GALVOR_GetDllVersion)>(5)(), 0x102u);
}

TEST_F(GalvorDll, ArithmeticExports) {
    const auto floatSub = At<decltype(&GALVOR_FloatSub)>(2);
    const auto shortSub = At<decltype(&GALVOR_ShortSub)>(3);
    const auto intSub = At<decltype(&GALVOR_IntSub)>(4);
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(intSub(5, 7), -2);
    // The subtraction wraps in 32 bits: the minimum less 1 is the maximum.
    EXPECT_EQ(intSub(kMin, 1), kMax);
    // 200000 does not fit in 16 bits, so a result cut to a short would fail here.
    EXPECT_EQ(shortSub(100000, -100000), 200000);
    EXPECT_EQ(shortSub(kMax, -1), kMin);
    EXPECT_EQ(floatSub(1.5f, 0.25f), 1.25f);
}

TEST_F(GalvorDll, WithoutTheKernelDriver) {
    EXPECT_EQ(At<decltype(&GALVOR_DriverInit)>(6)(), GALVOR_DriverOpenError);
    EXPECT_EQ(At<decltype(&GALVOR_DetectBoards)>(7)(), 0u);
    uint32_t ids[4] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    EXPECT_EQ(At<decltype(&GALVOR_ReadBoardId)>(8)(1, &ids[0], &ids[1], &ids[2], &ids[3]), GALVOR_DriverNotInit);
    // The fill pattern must survive, since a refused call may not write to its out parameters.
    for (uint32_t id : ids) EXPECT_EQ(id, 0xAAAAAAAAu);
    EXPECT_EQ(At<decltype(&GALVOR_OpenBoard)>(9)(1, 0), GALVOR_BoardOutOfRange);
}

}  // namespace
