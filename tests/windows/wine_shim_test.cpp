// The Wine shim by itself, as GALVOR.dll meets it: where it cannot serve,
// every open returns -1, no request is served and its problem line says
// why, and GALVOR.dll then returns what it returns without a driver; where
// it serves, each request's success flag comes through unchanged. CTest runs each
// case with the WINEDLLPATH it names.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "galvor.h"
#include "galvor_driver.h"
#include "platform/wine/module_export.h"
#include "platform/wine/shim_exports.h"
#include "platform/wine/wine_calls.h"
#include "sim_client.h"

namespace galvor::testing {
namespace {

using namespace platform::wine;

class WineShim : public ::testing::Test {
protected:
    void SetUp() override {
        shim = LoadLibraryA(GALVOR_WINE_SHIM_DLL);
        ASSERT_NE(shim, nullptr) << GALVOR_WINE_SHIM_DLL << " not found, error " << GetLastError();
        open = Find<ShimOpenFunction>(kShimOpenExport);
        control = Find<ShimControlFunction>(kShimControlExport);
        close = Find<ShimCloseFunction>(kShimCloseExport);
        problem = Find<ShimProblemFunction>(kShimProblemExport);
        ASSERT_TRUE(open != nullptr && control != nullptr && close != nullptr && problem != nullptr);
    }
    void TearDown() override {
        if (shim != nullptr) FreeLibrary(shim);
    }

    template <typename Function>
    Function Find(const char* name) {
        return ExportOf<Function>(shim, name);
    }
    std::string Problem() {
        char text[GALVOR_WINE_PROBLEM_BYTES];
        problem(text, sizeof text);
        return text;
    }
    // Whether WINEDLLPATH names a folder of that name (nullptr: is unset).
    static bool WineDllPathNames(const char* folder) {
        const char* path = std::getenv("WINEDLLPATH");
        if (path == nullptr || path[0] == '\0') return folder == nullptr;
        const std::string value = path;
        return folder != nullptr && value.substr(value.find_last_of('/') + 1) == folder;
    }

    // A refusal: no handle, no request served, the record untouched, and
    // GALVOR.dll's driver check answers 1.
    void ExpectRefused() {
        EXPECT_EQ(open(), -1);
        GalvorVersionRecord record{};
        record.version = 0xA5A5A5A5;
        EXPECT_EQ(control(1, GALVOR_REQUEST_VERSION, &record, sizeof record), 0);
        EXPECT_EQ(record.version, 0xA5A5A5A5u);
        const HMODULE dll = LoadLibraryA("GALVOR.dll");
        ASSERT_NE(dll, nullptr);
        const auto driverInit = ExportOf<decltype(&GALVOR_DriverInit)>(dll, "GALVOR_DriverInit");
        EXPECT_EQ(driverInit(), GALVOR_DriverOpenError);
        FreeLibrary(dll);
    }

    HMODULE shim = nullptr;
    ShimOpenFunction open = nullptr;
    ShimControlFunction control = nullptr;
    ShimCloseFunction close = nullptr;
    ShimProblemFunction problem = nullptr;
};

TEST_F(WineShim, WithoutItsUnixPartRefusesAndSaysWhatWinedllpathNeeds) {
    ASSERT_TRUE(WineDllPathNames(nullptr)) << "run without WINEDLLPATH";
    ASSERT_NO_FATAL_FAILURE(ExpectRefused());
    const std::string line = Problem();
    EXPECT_NE(line.find("did not load the shim's Unix part"), std::string::npos) << line;
    EXPECT_NE(line.find("WINEDLLPATH"), std::string::npos) << line;
    // A short buffer gets the line's start, terminated.
    char text[8];
    std::memset(text, 'x', sizeof text);
    problem(text, sizeof text);
    EXPECT_EQ(std::string(text), line.substr(0, sizeof text - 1));
}

TEST_F(WineShim, RefusesAUnixPartOfAnotherInterfaceVersion) {
    ASSERT_TRUE(WineDllPathNames("wine-other")) << "run with WINEDLLPATH naming wine-other/";
    ASSERT_NO_FATAL_FAILURE(ExpectRefused());
    const std::string line = Problem();
    EXPECT_NE(line.find("speaks interface " + std::to_string(GALVOR_WINE_INTERFACE_VERSION + 1)), std::string::npos)
        << line;
}

// The system's own Linux device: VFIO is there and the device opens and
// answers, or the line says what the machine lacks.
TEST_F(WineShim, TheInstalledUnixPartRunsTheLinuxDevice) {
    ASSERT_TRUE(WineDllPathNames("wine")) << "run with WINEDLLPATH naming wine/";
    const std::int32_t handle = open();
    const std::string line = Problem();
    if (handle < 0) {
        EXPECT_NE(line.find("VFIO"), std::string::npos) << line;
        return;
    }
    EXPECT_EQ(line, "");
    GalvorVersionRecord record{};
    EXPECT_NE(control(handle, GALVOR_REQUEST_VERSION, &record, sizeof record), 0);
    EXPECT_EQ(record.version, GALVOR_LOWEST_DRIVER_VERSION);
    close(handle);
}

// Each request's success flag reaches GALVOR.dll as the Linux device gave
// it: a configuration request of no bytes is refused, and left untouched.
TEST_F(WineShim, PassesEachRequestsSuccessFlagThrough) {
    ASSERT_TRUE(WineDllPathNames("wine-sim")) << "run with WINEDLLPATH naming wine-sim/";
    const char* refused = GalvorWineSimConnect();
    ASSERT_EQ(refused, nullptr) << refused;
    const std::int32_t handle = open();
    ASSERT_GE(handle, 0) << Problem();
    GalvorVersionRecord version{};
    EXPECT_NE(control(handle, GALVOR_REQUEST_VERSION, &version, sizeof version), 0);
    std::uint32_t value = 0xA5A5A5A5;
    GalvorPciConfigRecord config{};
    config.buffer = reinterpret_cast<std::uintptr_t>(&value);
    config.byteCount = 0;
    config.readFlag = 1;
    EXPECT_EQ(control(handle, GALVOR_REQUEST_PCI_CONFIG, &config, sizeof config), 0);
    EXPECT_EQ(value, 0xA5A5A5A5u);
    close(handle);
    GalvorWineSimEnd();
}

}  // namespace
}  // namespace galvor::testing
