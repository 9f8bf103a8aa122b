// Wine's unix calls, as a PE module under Wine reaches the Unix part Wine
// loaded beside it. This is Wine's internal interface: no installed Wine
// header declares it and it changes between Wine versions, so everything
// that depends on it lives here and in nothing else of the library.
//
// Built and tested for Wine 8.0 (Debian 12, 32-bit, wine32:i386). Before
// the first call it checks, in this order:
// - ntdll exports wine_get_version: the process runs under Wine;
// - the version is one this code knows, 8.x (7.x and older had other unix
//   interfaces; 9.0 and later are untried);
// - ntdll exports __wine_unix_call(UINT64 handle, unsigned code, void *args);
// - NtQueryVirtualMemory of the module with the information class
//   MemoryWineUnixFuncs (1000) gives the 64-bit handle of its Unix part,
//   which Wine loads from i386-unix/ beside the PE file it chose, found
//   through WINEDLLPATH;
// - the Unix part's handshake entry answers this interface's version
//   (wine_calls.h), and its table holds the device's entries.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace galvor::platform::wine {

// Why a module's Unix part cannot be used.
enum class Refusal {
    None,
    NotWine,         // ntdll has no wine_get_version
    UntestedWine,    // a Wine version outside the one this code was built for
    NoUnixCall,      // ntdll has no __wine_unix_call
    NoUnixPart,      // Wine did not find or load the Unix part
    OtherInterface,  // the Unix part speaks another version of wine_calls.h
};

using UnixCallFunction = LONG(WINAPI*)(std::uint64_t handle, unsigned int code, void* args);

struct UnixPart {
    std::uint64_t handle = 0;
    UnixCallFunction call = nullptr;
    std::uint32_t calls = 0;  // the entries of its table
};

// What FindUnixPart found, the refusal's details included.
struct Finding {
    Refusal refusal = Refusal::None;
    UnixPart part;
    const char* wineVersion = "";  // as ntdll gives it, "" outside Wine
    LONG queryStatus = 0;          // NoUnixPart: what the query answered
    std::uint32_t interfaceVersion = 0;  // OtherInterface: the Unix part's
};

// Loads the module's Unix part and shakes hands with it.
Finding FindUnixPart(HMODULE module);

// Calls entry `entry` of the part's table, which must be below its count;
// the entry reads and writes its arguments record.
inline LONG CallUnixPart(const UnixPart& part, std::uint32_t entry, void* args) {
    return part.call(part.handle, entry, args);
}

// The refusal as one line that says what to do, cut to fit `capacity`
// bytes (at least 1) with its NUL.
void DescribeRefusal(const Finding& finding, char* text, std::size_t capacity);

}  // namespace galvor::platform::wine
