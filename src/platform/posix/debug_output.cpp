// The debug log's output on POSIX.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace galvor::platform {
namespace {

std::atomic<int> outputFile{STDERR_FILENO};

// The C library's free, not a function of ours, ends each block: a thread
// that outlives the shared library's unloading finds nothing missing.
pthread_key_t BlockKey() {
    static const pthread_key_t key = [] {
        pthread_key_t created;
        pthread_key_create(&created, std::free);
        return created;
    }();
    return key;
}

}  // namespace

void* ThreadBlock(std::size_t bytes) {
    void* block = pthread_getspecific(BlockKey());
    if (block != nullptr) return block;
    block = std::calloc(1, bytes);
    if (block != nullptr && pthread_setspecific(BlockKey(), block) != 0) {
        std::free(block);
        return nullptr;
    }
    return block;
}

bool EnvironmentValue(const char* name, char* value, std::size_t room) {
    const char* held = std::getenv(name);
    if (held == nullptr || room == 0) return false;
    std::snprintf(value, room, "%s", held);
    return true;
}

bool OpenDebugFile(const char* path) {
    const int file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0) return false;
    outputFile.store(file);
    return true;
}

// A short write (a full disk, a signal) drops the rest of the line rather
// than splitting it among other threads' lines.
void WriteDebugOutput(const char* text, std::size_t length) {
    ssize_t written;
    do {
        written = write(outputFile.load(), text, length);
    } while (written < 0 && errno == EINTR);
}

std::uint32_t CurrentThreadId() {
#ifdef SYS_gettid
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
#else
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pthread_self()));
#endif
}

}  // namespace galvor::platform
