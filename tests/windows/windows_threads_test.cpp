// The Windows thread layer: handles closed once threads end, a running
// thread keeps its module loaded, and a small stack still grows.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

namespace galvor::platform {
namespace {

using galvor::testing::Eventually;

constexpr DWORD kDeadlineMs = 30000;
constexpr std::chrono::milliseconds kDeadline{kDeadlineMs};

// The process's open handles, found by asking about every handle value in
// the low range the system hands out (Wine does not count them itself).
DWORD HandleCount() {
    DWORD count = 0;
    for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

struct Gate {
    HANDLE open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(open); }
};

void PassGate(void* raw) {
    auto* gate = static_cast<Gate*>(raw);
    WaitForSingleObject(gate->open, INFINITE);
}

TEST(WindowsThreads, EveryHandleIsClosedOnceItsThreadEnded) {
    constexpr int kRounds = 16;
    Gate gate;
    const DWORD before = HandleCount();
    ASSERT_GT(before, 0u);
    Thread* waitedFor[kRounds];
    Thread* releasedEarly[kRounds];
    for (int i = 0; i < kRounds; ++i) {
        waitedFor[i] = StartThread(PassGate, &gate, StackSize::Default);
        releasedEarly[i] = StartThread(PassGate, &gate, StackSize::Small);
        ASSERT_TRUE(waitedFor[i] && releasedEarly[i]);
        EXPECT_FALSE(WaitForThread(waitedFor[i], 0));  // still waiting at the gate
        ReleaseThread(releasedEarly[i]);
    }
    SetEvent(gate.open);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(WaitForThread(waitedFor[i], kDeadlineMs));
        EXPECT_TRUE(WaitForThread(waitedFor[i], 0));  // asked again, still ended
        ReleaseThread(waitedFor[i]);
    }
    // Released after their end: the last owner closes the handle.
    for (int i = 0; i < kRounds; ++i) {
        Thread* late = StartThread(PassGate, &gate, StackSize::Small);
        ASSERT_NE(late, nullptr);
        ASSERT_TRUE(WaitForThread(late, kDeadlineMs));
        ReleaseThread(late);
    }
    EXPECT_TRUE(Eventually([&] { return HandleCount() == before; }, kDeadline))
        << "handles before " << before << ", now " << HandleCount();
}

TEST(WindowsThreads, RunningThreadKeepsItsModuleLoaded) {
    constexpr const char* kProbe = "thread_probe.dll";
    HMODULE probe = LoadLibraryA(kProbe);
    ASSERT_NE(probe, nullptr);
    using StartProbeThread = BOOL (*)(HANDLE);
    auto start = reinterpret_cast<StartProbeThread>(
        reinterpret_cast<void (*)()>(GetProcAddress(probe, "StartProbeThread")));
    ASSERT_NE(start, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(start(release));

    ASSERT_TRUE(FreeLibrary(probe));
    EXPECT_NE(GetModuleHandleA(kProbe), nullptr) << "unloaded under its running thread";

    SetEvent(release);
    EXPECT_TRUE(Eventually([&] { return GetModuleHandleA(kProbe) == nullptr; }, kDeadline))
        << "the ended thread did not release its module";
    CloseHandle(release);
}

// Uses about 256 KiB of stack, far beyond the 4096 bytes first committed.
std::uint32_t DeepSum(std::uint32_t depth) {
    volatile std::uint8_t frame[4096];
    frame[0] = static_cast<std::uint8_t>(depth);
    frame[sizeof frame - 1] = 1;
    if (depth == 0) return frame[sizeof frame - 1];
    return frame[0] + DeepSum(depth - 1) + frame[sizeof frame - 1] - 1;
}

void RunDeep(void* result) { *static_cast<std::uint32_t*>(result) = DeepSum(64); }

TEST(WindowsThreads, SmallStackGrowsBeyondItsFirstCommit) {
    std::uint32_t result = 0;
    Thread* thread = StartThread(RunDeep, &result, StackSize::Small);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(WaitForThread(thread, kDeadlineMs));
    ReleaseThread(thread);
    EXPECT_EQ(result, 64u * 65u / 2u + 1u);
}

}  // namespace
}  // namespace galvor::platform
