// Threads and sleeping on POSIX.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"

namespace galvor::platform {

struct Thread {
    void* moduleReference = nullptr;
    ThreadBody body = nullptr;
    void* argument = nullptr;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    int owners = 2;  // the running thread and the one that started it
};

namespace {

// A thread that runs application callbacks needs room for them: far more
// than the minimum the system accepts.
constexpr std::size_t kSmallStackBytes = 64 * 1024;

std::atomic<int> runningThreads{0};

// The file of the shared library that holds this code, found once; none in
// a program that links the library statically, whose main program needs no
// holding, and whose file dlopen would read afresh at every thread start to
// recognise it.
const char* ModuleFile() {
    static const std::string file = [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&ModuleFile), &info) == 0 || info.dli_fname == nullptr) {
            return std::string();
        }
        void* const module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        void* const program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
        const bool shared = module != nullptr && module != program;
        if (module != nullptr) dlclose(module);
        if (program != nullptr) dlclose(program);
        return shared ? std::string(info.dli_fname) : std::string();
    }();
    return file.empty() ? nullptr : file.c_str();
}

// A running library thread keeps the shared library loaded, so that an
// application unloading it does not pull the code from under the thread.
// The reference is dropped by the C library itself once the thread's body
// has returned: a thread-key destructor that is dlclose, so no code of ours
// runs after the last reference is gone. In a program that links the
// library statically there is no module to hold.
void* TakeModuleReference() {
    const char* const file = ModuleFile();
    return file != nullptr ? dlopen(file, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
}

pthread_key_t ModuleReferenceKey() {
    static const pthread_key_t key = [] {
        pthread_key_t created;
        // dlclose's result is of no interest to the key's caller.
        pthread_key_create(&created, reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&dlclose)));
        return created;
    }();
    return key;
}

void Release(Thread* thread) {
    bool last;
    {
        std::lock_guard lock(thread->mutex);
        last = --thread->owners == 0;
    }
    if (last) delete thread;
}

void* RunThread(void* raw) {
    auto* thread = static_cast<Thread*>(raw);
    pthread_setname_np(pthread_self(), "galvor");  // the name debuggers and /proc/self/task/*/comm show
    if (thread->moduleReference != nullptr) pthread_setspecific(ModuleReferenceKey(), thread->moduleReference);
    thread->body(thread->argument);
    {
        std::lock_guard lock(thread->mutex);
        thread->finished = true;
        thread->ended.notify_all();
    }
    Release(thread);
    runningThreads.fetch_sub(1);
    return nullptr;
}

}  // namespace

Thread* StartThread(ThreadBody body, void* argument, StackSize stack) {
    auto* thread = new (std::nothrow) Thread;
    if (thread == nullptr) return nullptr;
    thread->moduleReference = TakeModuleReference();
    if (thread->moduleReference != nullptr) ModuleReferenceKey();
    thread->body = body;
    thread->argument = argument;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack == StackSize::Small) {
        pthread_attr_setstacksize(&attributes, std::max<std::size_t>(kSmallStackBytes, PTHREAD_STACK_MIN));
    }
    pthread_t id;
    runningThreads.fetch_add(1);
    const int failed = pthread_create(&id, &attributes, RunThread, thread);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        runningThreads.fetch_sub(1);
        if (thread->moduleReference != nullptr) dlclose(thread->moduleReference);
        delete thread;
        return nullptr;
    }
    return thread;
}

bool WaitForThread(Thread* thread, std::uint32_t milliseconds) {
    std::unique_lock lock(thread->mutex);
    return thread->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [thread] { return thread->finished; });
}

void ReleaseThread(Thread* thread) { Release(thread); }

int RunningThreads() { return runningThreads.load(); }

void SleepMilliseconds(std::uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0) {
    }
}

void YieldTimeSlice() { sched_yield(); }

struct WakeEvent {
    std::mutex mutex;
    std::condition_variable woken;
    bool set = false;
};

WakeEvent* NewWakeEvent() { return new (std::nothrow) WakeEvent; }

void DeleteWakeEvent(WakeEvent* event) { delete event; }

void SetWakeEvent(WakeEvent* event) {
    {
        std::lock_guard lock(event->mutex);
        event->set = true;
    }
    event->woken.notify_one();
}

bool WaitWakeEvent(WakeEvent* event, std::uint32_t microseconds) {
    std::unique_lock lock(event->mutex);
    const auto isSet = [event] { return event->set; };
    if (microseconds == kWaitForever) {
        event->woken.wait(lock, isSet);
    } else if (!event->woken.wait_for(lock, std::chrono::microseconds(microseconds), isSet)) {
        return false;
    }
    event->set = false;
    return true;
}

bool EnvironmentHolds(const char* name, const char* value) {
    const char* held = std::getenv(name);
    return held != nullptr && std::strcmp(held, value) == 0;
}

}  // namespace galvor::platform
