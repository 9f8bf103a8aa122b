// The debug log's output on Windows: standard error or a file, and the
// debugger's output, where Windows developers watch.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace galvor::platform {
namespace {

std::atomic<HANDLE> outputFile{nullptr};

// Appends of several threads through one handle are not whole under
// every system (Wine's move to the end and write as two steps): the writes
// of the library's own output take turns. A program's sink is called
// without it.
std::mutex outputLock;

// Each block ends with the system's LocalFree, called by the fiber-local
// storage at the thread's end: a function of the system rather than of
// the DLL, so that a thread that outlives the DLL's unloading finds
// nothing missing, and the DLL is not held loaded for the threads' sake.
// LocalFree takes the block as the callback's one argument with the same
// calling convention, and its result is of no interest.
DWORD BlockIndex() {
    static const DWORD index =
        FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(reinterpret_cast<void (*)()>(&LocalFree)));
    return index;
}

}  // namespace

void* ThreadBlock(std::size_t bytes) {
    const DWORD index = BlockIndex();
    if (index == FLS_OUT_OF_INDEXES) return nullptr;
    if (void* block = FlsGetValue(index)) return block;
    void* block = LocalAlloc(LPTR, bytes);
    if (block != nullptr && !FlsSetValue(index, block)) {
        LocalFree(block);
        return nullptr;
    }
    return block;
}

bool EnvironmentValue(const char* name, char* value, std::size_t room) {
    if (room == 0) return false;
    const DWORD length = GetEnvironmentVariableA(name, value, static_cast<DWORD>(room));
    if (length == 0) return false;
    // Too long: the system copied nothing and gave the room it needs.
    if (length >= room) value[0] = '\0';
    return true;
}

bool OpenDebugFile(const char* path) {
    // FILE_APPEND_DATA alone: every write goes to the end, whoever else
    // appends to the file.
    const HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    outputFile.store(file);
    return true;
}

void WriteDebugOutput(const char* text, std::size_t length) {
    HANDLE file = outputFile.load();
    if (file == nullptr) file = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (file != nullptr && file != INVALID_HANDLE_VALUE) {
        std::lock_guard lock(outputLock);
        WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
    }
    OutputDebugStringA(text);
}

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace galvor::platform
