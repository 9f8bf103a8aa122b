// Unloading the shared library while its interrupt threads run: the threads
// keep it loaded until they end, and then it really goes.
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "galvor.h"
#include "galvor_device.h"
#include "machine.h"
#include "test_support.h"

namespace galvor::testing {
namespace {

// Atomic because the library's interrupt thread increments it while the test thread polls it.
std::atomic<int> callbacks{0};
sim::PciCard* card = nullptr;

// The callback takes no arguments, so it reaches the board through the global. It lowers the line
// before counting, so once the test sees 1 the line is already down.
void GALVOR_CALL Acknowledge() {
    card->SetLocalInterrupt(false);
    ++callbacks;
}

// The library, loaded at run time, with the exports this test calls.
struct Library {
    // On failure the handle and every function pointer stay null, so callers check the handle
    // first. There is no destructor: whoever creates a Library must dlclose its handle.
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) return;
        Find(installDevice, "GalvorInstallDevice");
        Find(driverInit, "GALVOR_DriverInit");
        Find(detectBoards, "GALVOR_DetectBoards");
        Find(openBoard, "GALVOR_OpenBoard");
        Find(closeAll, "GALVOR_CloseAll");
        Find(installCallback, "GALVOR_InstallCallBackFunc");
        Find(enableInt, "GALVOR_EnableInt");
        Find(disableInt, "GALVOR_DisableInt");
    }
    template <typename Function>
    void Find(Function& function, const char* name) {
        void* address = dlsym(handle, name);
        // Copies the bytes because C++ doesn't guarantee a cast from an object pointer to a
        // function pointer. A name that isn't found leaves the pointer null.
        std::memcpy(&function, &address, sizeof address);
    }
    void* handle;
    void (*installDevice)(const GalvorDevice*) = nullptr;
    int32_t(GALVOR_CALL* driverInit)() = nullptr;
    uint32_t(GALVOR_CALL* detectBoards)() = nullptr;
    int32_t(GALVOR_CALL* openBoard)(uint32_t, int32_t) = nullptr;
    int32_t(GALVOR_CALL* closeAll)() = nullptr;
    int16_t(GALVOR_CALL* installCallback)(uint32_t, uint32_t, GalvorBoardCallback) = nullptr;
    int16_t(GALVOR_CALL* enableInt)(uint32_t) = nullptr;
    int16_t(GALVOR_CALL* disableInt)(uint32_t) = nullptr;
};

bool Loaded() {
    // RTLD_NOLOAD yields a handle only if the library is already resident, but that handle counts
    // as a reference. Without the dlclose, the probe itself would keep the library loaded.
    void* handle = dlopen(GALVOR_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

TEST(Unload, RunningInterruptThreadsKeepTheLibraryLoadedUntilTheyEnd) {
    sim::Machine machine;
    card = &machine.AddBoard();
    {
        Library library(GALVOR_LIBRARY_PATH);
        ASSERT_NE(library.handle, nullptr) << dlerror();
        machine.Install(library.installDevice);
        ASSERT_EQ(library.driverInit(), GALVOR_NoError);
        ASSERT_EQ(library.detectBoards(), 1u);
        ASSERT_EQ(library.openBoard(1, 1), GALVOR_NoError);
        ASSERT_EQ(library.installCallback(1, GALVOR_InterruptModeHigh, Acknowledge), GALVOR_NoError);
        ASSERT_EQ(library.enableInt(1), GALVOR_NoError);
        // Gives up the test's own reference while board 1 is open and its interrupt enabled.
        ASSERT_EQ(dlclose(library.handle), 0);
    }
    ASSERT_TRUE(Loaded());  // held by the wait thread and the re-arm thread
    card->SetLocalInterrupt(true);
    ASSERT_TRUE(Eventually([] { return callbacks == 1; }));

    Library again(GALVOR_LIBRARY_PATH);  // the same instance, with its state
    ASSERT_NE(again.handle, nullptr) << dlerror();
    // Succeeds without a new init or open, since board 1 is still open from the first handle.
    EXPECT_EQ(again.disableInt(1), GALVOR_NoError);
    EXPECT_EQ(again.closeAll(), GALVOR_NoError);
    machine.Uninstall();
    ASSERT_EQ(dlclose(again.handle), 0);
    // Polls because the threads may drop their references only after dlclose has returned.
    EXPECT_TRUE(Eventually([] { return !Loaded(); }));
    EXPECT_EQ(machine.OpenHandles(), 0);
}

}  // namespace
}  // namespace galvor::testing
