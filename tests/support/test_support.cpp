#include "test_support.h"

#include <filesystem>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace galvor::testing {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

::testing::AssertionResult HoldsFor(std::chrono::milliseconds spell, const char* reason,
                                    const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + spell;
    do {
        if (!condition()) return ::testing::AssertionFailure() << "did not hold: " << reason;
        std::this_thread::sleep_for(kPollInterval);
    } while (std::chrono::steady_clock::now() < end);
    return ::testing::AssertionSuccess();
}

int ProcessThreads() {
    int threads = 0;
#ifdef _WIN32
    // GoogleTest on Windows gives each thread that uses its per-thread state
    // a watcher thread of its own; the counting thread's watcher is made to
    // exist before the first count, so that every count holds it alike.
    { SCOPED_TRACE("counting threads"); }
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    }
    CloseHandle(snapshot);
#else
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
#endif
    return threads;
}

}  // namespace galvor::testing
