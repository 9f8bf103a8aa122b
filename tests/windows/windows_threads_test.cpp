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
    std::atomic<int> passed{0};
    ~Gate() { CloseHandle(open); }
};

void PassGate(void* raw) {
    auto* gate = static_cast<Gate*>(raw);
    WaitForSingleObject(gate->open, INFINITE);
    gate->passed.fetch_add(1);
}

TEST(WindowsThreads, EveryHandleIsClosedOnceItsThreadEnded) {
    constexpr int kRounds = 16;
    Gate gate;
    const DWORD before = HandleCount();
    ASSERT_GT(before, 0u);
    Thread* joined[kRounds];
    Thread* joinedWithin[kRounds];
    Thread* detachedEarly[kRounds];
    for (int i = 0; i < kRounds; ++i) {
        joined[i] = StartThread(PassGate, &gate, StackSize::Default);
        joinedWithin[i] = StartThread(PassGate, &gate, StackSize::Small);
        detachedEarly[i] = StartThread(PassGate, &gate, StackSize::Small);
        ASSERT_TRUE(joined[i] && joinedWithin[i] && detachedEarly[i]);
        EXPECT_FALSE(JoinThreadFor(joinedWithin[i], 0));  // still waiting at the gate: stays owned
        DetachThread(detachedEarly[i]);
    }
    SetEvent(gate.open);
    for (int i = 0; i < kRounds; ++i) {
        JoinThread(joined[i]);
        EXPECT_TRUE(JoinThreadFor(joinedWithin[i], kDeadlineMs));
    }
    // Detached after their end: the last owner closes the handle.
    for (int i = 0; i < kRounds; ++i) {
        Thread* late = StartThread(PassGate, &gate, StackSize::Small);
        ASSERT_NE(late, nullptr);
        ASSERT_TRUE(Eventually([&] { return gate.passed.load() >= 3 * kRounds + i + 1; }, kDeadline));
        Sleep(5);
        DetachThread(late);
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
    JoinThread(thread);
    EXPECT_EQ(result, 64u * 65u / 2u + 1u);
}

struct Identity {
    Thread* self = nullptr;
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool seenAsCurrent = false;
    ~Identity() {
        CloseHandle(started);
        CloseHandle(proceed);
    }
};

void ReportIdentity(void* raw) {
    auto* identity = static_cast<Identity*>(raw);
    SetEvent(identity->started);
    WaitForSingleObject(identity->proceed, INFINITE);
    identity->seenAsCurrent = IsCurrentThread(identity->self);
}

TEST(WindowsThreads, IsCurrentThreadOnlyOnThatThread) {
    Identity identity;
    identity.self = StartThread(ReportIdentity, &identity, StackSize::Small);
    ASSERT_NE(identity.self, nullptr);
    WaitForSingleObject(identity.started, INFINITE);
    EXPECT_FALSE(IsCurrentThread(identity.self));
    SetEvent(identity.proceed);
    JoinThread(identity.self);
    EXPECT_TRUE(identity.seenAsCurrent);
}

}  // namespace
}  // namespace galvor::platform
