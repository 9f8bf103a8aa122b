// Threads and sleeping on Windows.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace galvor::platform {

struct Thread {
    HANDLE handle = nullptr;
    ThreadBody body = nullptr;
    void* argument = nullptr;
    // The module that holds the thread's code, kept loaded while it runs.
    HMODULE module = nullptr;
    // Set once the body has returned: the end a wait looks for, as on
    // POSIX, so that no thread is still waited for once the library's count
    // of running threads has gone down. The handle is signalled only later,
    // once the system has ended the thread.
    std::atomic<bool> finished{false};
    std::atomic<int> owners{2};  // the running thread and the one that started it
};

namespace {

constexpr SIZE_T kSmallStackBytes = 4096;

std::atomic<int> runningThreads{0};

// The last owner closes the handle: by then the thread has ended, or it is
// the thread itself on its way out.
void Release(Thread* thread) {
    if (thread->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        CloseHandle(thread->handle);
        delete thread;
    }
}

DWORD WINAPI RunThread(LPVOID raw) {
    auto* thread = static_cast<Thread*>(raw);
    const HMODULE module = thread->module;
    thread->body(thread->argument);
    thread->finished.store(true);
    Release(thread);
    runningThreads.fetch_sub(1);
    // The module may be unloaded the moment its last reference goes, so the
    // reference is released by the call that ends the thread.
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

Thread* StartThread(ThreadBody body, void* argument, StackSize stack) {
    auto* thread = new (std::nothrow) Thread;
    if (thread == nullptr) return nullptr;
    thread->body = body;
    thread->argument = argument;
    // The reference is taken before the thread exists, so that the module
    // cannot go away between its start and its first instruction.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunThread),
                            &thread->module)) {
        delete thread;
        return nullptr;
    }
    // A small stack is the size first committed; the reservation is the
    // program's default.
    const SIZE_T stackBytes = stack == StackSize::Small ? kSmallStackBytes : 0;
    runningThreads.fetch_add(1);
    thread->handle = CreateThread(nullptr, stackBytes, RunThread, thread, 0, nullptr);
    if (thread->handle == nullptr) {
        runningThreads.fetch_sub(1);
        FreeLibrary(thread->module);
        delete thread;
        return nullptr;
    }
    return thread;
}

bool WaitForThread(Thread* thread, std::uint32_t milliseconds) {
    return thread->finished.load() || WaitForSingleObject(thread->handle, milliseconds) == WAIT_OBJECT_0;
}

void ReleaseThread(Thread* thread) { Release(thread); }

int RunningThreads() { return runningThreads.load(); }

void SleepMilliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

void YieldTimeSlice() { Sleep(0); }

// An auto-reset event object: a set wakes one waiter, or stays set until
// the next wait.
struct WakeEvent {
    HANDLE handle;
};

WakeEvent* NewWakeEvent() {
    const HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (handle == nullptr) return nullptr;
    auto* event = new (std::nothrow) WakeEvent{handle};
    if (event == nullptr) CloseHandle(handle);
    return event;
}

void DeleteWakeEvent(WakeEvent* event) {
    if (event == nullptr) return;
    CloseHandle(event->handle);
    delete event;
}

void SetWakeEvent(WakeEvent* event) { SetEvent(event->handle); }

// The system times waits in milliseconds: a shorter wait lasts one.
bool WaitWakeEvent(WakeEvent* event, std::uint32_t microseconds) {
    const DWORD milliseconds = microseconds == kWaitForever ? INFINITE : (microseconds + 999) / 1000;
    return WaitForSingleObject(event->handle, milliseconds) == WAIT_OBJECT_0;
}

bool EnvironmentHolds(const char* name, const char* value) {
    char held[64];
    const DWORD length = GetEnvironmentVariableA(name, held, sizeof held);
    return length > 0 && length < sizeof held && std::strcmp(held, value) == 0;
}

}  // namespace galvor::platform
