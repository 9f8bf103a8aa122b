#include "platform/wine/unix_call.h"

#include <cstdio>
#include <cstdlib>

#include "platform/wine/module_export.h"
#include "platform/wine/wine_calls.h"

namespace galvor::platform::wine {
namespace {

// The information class of NtQueryVirtualMemory that gives a module's Unix
// part (Wine's MemoryWineUnixFuncs, declared by Wine's own sources only).
constexpr ULONG kMemoryWineUnixFuncs = 1000;

// The Wine versions this code was built and tested for: 8.x.
constexpr unsigned long kLowestMajor = 8;
constexpr unsigned long kHighestMajor = 8;

using WineVersionFunction = const char*(__cdecl*)();
using QueryVirtualMemoryFunction = LONG(WINAPI*)(HANDLE process, const void* address, ULONG informationClass,
                                                 void* buffer, SIZE_T length, SIZE_T* returned);

bool KnownVersion(const char* version) {
    const unsigned long major = std::strtoul(version, nullptr, 10);
    return major >= kLowestMajor && major <= kHighestMajor;
}

}  // namespace

Finding FindUnixPart(HMODULE module) {
    Finding finding;
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto wineVersion = ExportOf<WineVersionFunction>(ntdll, kWineVersionExport);
    if (wineVersion == nullptr) {
        finding.refusal = Refusal::NotWine;
        return finding;
    }
    finding.wineVersion = wineVersion();
    if (!KnownVersion(finding.wineVersion)) {
        finding.refusal = Refusal::UntestedWine;
        return finding;
    }
    const auto call = ExportOf<UnixCallFunction>(ntdll, "__wine_unix_call");
    const auto query = ExportOf<QueryVirtualMemoryFunction>(ntdll, "NtQueryVirtualMemory");
    if (call == nullptr || query == nullptr) {
        finding.refusal = Refusal::NoUnixCall;
        return finding;
    }
    UnixPart part;
    part.call = call;
    finding.queryStatus = query(GetCurrentProcess(), module, kMemoryWineUnixFuncs, &part.handle, sizeof part.handle,
                                nullptr);
    if (finding.queryStatus != 0 || part.handle == 0) {
        finding.refusal = Refusal::NoUnixPart;
        return finding;
    }
    // Every table starts with the handshake, whatever its version.
    GalvorWineHandshakeArgs handshake{};
    if (CallUnixPart(part, GALVOR_WINE_CALL_HANDSHAKE, &handshake) != 0 ||
        handshake.interfaceVersion != GALVOR_WINE_INTERFACE_VERSION || handshake.calls < GALVOR_WINE_DEVICE_CALLS) {
        finding.refusal = Refusal::OtherInterface;
        finding.interfaceVersion = handshake.interfaceVersion;
        return finding;
    }
    part.calls = handshake.calls;
    finding.part = part;
    return finding;
}

void DescribeRefusal(const Finding& finding, char* text, std::size_t capacity) {
    const char* version = finding.wineVersion;
    switch (finding.refusal) {
        case Refusal::None: std::snprintf(text, capacity, "%s", ""); break;
        case Refusal::NotWine: std::snprintf(text, capacity, "not running under Wine"); break;
        case Refusal::UntestedWine:
            std::snprintf(text, capacity,
                          "Wine %s is not a version the shim was built for (Wine %lu.x): Wine's unix-call interface "
                          "changes between versions, see docs/wine.md",
                          version, kLowestMajor);
            break;
        case Refusal::NoUnixCall:
            std::snprintf(text, capacity, "Wine %s has no __wine_unix_call in ntdll, see docs/wine.md", version);
            break;
        case Refusal::NoUnixPart:
            std::snprintf(text, capacity,
                          "Wine %s did not load the shim's Unix part (status 0x%08lx): set WINEDLLPATH to the folder "
                          "that holds " GALVOR_WINE_PE_FOLDER "/" GALVOR_WINE_SHIM_DLL " and " GALVOR_WINE_UNIX_FOLDER
                          "/" GALVOR_WINE_UNIX_PART ", see docs/wine.md",
                          version, static_cast<unsigned long>(finding.queryStatus));
            break;
        case Refusal::OtherInterface:
            std::snprintf(text, capacity,
                          "the shim's Unix part speaks interface %lu, its PE part %lu: install both from one build",
                          static_cast<unsigned long>(finding.interfaceVersion),
                          static_cast<unsigned long>(GALVOR_WINE_INTERFACE_VERSION));
            break;
    }
}

}  // namespace galvor::platform::wine
