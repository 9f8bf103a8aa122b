/*
 * Puts a simulated device in the place of the kernel driver for a loaded module. Redirect points
 * the module's import slots for opening, controlling and closing at static functions, which find
 * the one active boundary through an atomic pointer and pass each call to it. The boundary gives
 * out real system handles, maps them to the device's own and forwards the requests. Calls that
 * differ from what the driver expects are noted as violations, mostly without being stopped, for a
 * later query. One mutex guards the handles and the violations, but is released while the device
 * serves a request.
 */
#include "driver_boundary.h"

#include "galvor_windows.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <sstream>

#include "galvor_driver.h"
#include "machine.h"

namespace galvor::sim {
namespace {

constexpr char kSystemModule[] = "KERNEL32.dll";
constexpr DWORD kDriverShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The redirects have the signatures of the system functions and so no room for an object; this is
// how they find theirs. Null while no boundary exists.
std::atomic<DriverBoundary*> activeBoundary{nullptr};

// Valid for a module the system has loaded, where relative addresses count from the load address,
// which is also the value of its HMODULE.
template <typename T>
const T* At(const BYTE* base, DWORD relativeAddress) {
    return reinterpret_cast<const T*>(base + relativeAddress);
}

// The module's import address table slot through which it calls the named
// function of the system module, found by name in the hint-name table;
// nullptr when it has none.
void* ImportSlot(HMODULE module, const char* function) {
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = At<IMAGE_DOS_HEADER>(base, 0);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* headers = At<IMAGE_NT_HEADERS>(base, dos->e_lfanew);
    if (headers->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (const auto* library = At<IMAGE_IMPORT_DESCRIPTOR>(base, imports.VirtualAddress); library->Name != 0;
         ++library) {
        // Compared without regard to case, since import tables spell library names either way.
        if (_stricmp(At<char>(base, library->Name), kSystemModule) != 0) continue;
        if (library->OriginalFirstThunk == 0) continue;  // no hint-name table: no names to match
        const auto* names = At<IMAGE_THUNK_DATA>(base, library->OriginalFirstThunk);
        // The two tables run in parallel. The loader has overwritten the slots with function
        // addresses, so the names have to come from the other table, and the slot at the same
        // index is the answer.
        auto* slots = const_cast<IMAGE_THUNK_DATA*>(At<IMAGE_THUNK_DATA>(base, library->FirstThunk));
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by number has no name entry, and its value must not be followed as an
            // address.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = At<IMAGE_IMPORT_BY_NAME>(base, static_cast<DWORD>(names->u1.AddressOfData));
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) return &slots->u1.Function;
        }
    }
    return nullptr;
}

// Import slots may lie in read-only pages, so the page is opened for writing and its old
// protection put back. False also covers a failure to put it back, when the slot already holds the
// new address.
bool WriteSlot(void* slot, std::uintptr_t address) {
    DWORD protection = 0;
    if (!VirtualProtect(slot, sizeof address, PAGE_READWRITE, &protection)) return false;
    std::memcpy(slot, &address, sizeof address);
    DWORD unused = 0;
    return VirtualProtect(slot, sizeof address, protection, &unused) != FALSE;
}

std::string Hex(std::uintptr_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

std::string HandleName(HANDLE handle) { return "handle " + Hex(reinterpret_cast<std::uintptr_t>(handle)); }

// Copies the bytes, so the record needs no particular alignment. The caller must have made sure
// that it is as large as a registration record.
std::uint32_t CardHandleOf(const void* record) {
    std::uint32_t cardHandle = 0;
    std::memcpy(&cardHandle, static_cast<const BYTE*>(record) + offsetof(GalvorCardRegistrationRecord, cardHandle),
                sizeof cardHandle);
    return cardHandle;
}

}  // namespace

// Only the first boundary becomes the target of the redirects. A later one leaves it in place and
// notes the violation on itself.
DriverBoundary::DriverBoundary(const GalvorDevice& device) : device_(device) {
    DriverBoundary* none = nullptr;
    if (!activeBoundary.compare_exchange_strong(none, this)) Violation("a second driver boundary was made");
}

// Clears the pointer only if it names this object, so a second boundary's end does not cut off the
// first. Redirected slots are not put back; from then on opens and requests through them fail, and
// closes go to the system.
DriverBoundary::~DriverBoundary() {
    DriverBoundary* self = this;
    activeBoundary.compare_exchange_strong(self, nullptr);
    // The events are closed only here. Until now they kept their handle values from being given to
    // other objects, so a late use or second close could still be told apart.
    for (const auto& entry : handles_) ::CloseHandle(entry.first);
}

// Returns an empty text on success. All slots are looked up before the first is written, so a
// module lacking one of the imports is left unchanged; a null module reports all three as missing.
// It must not be given the module this code is linked into, whose own calls to CloseHandle would
// then come back here.
std::string DriverBoundary::Redirect(HMODULE module) {
    struct Import {
        const char* function;
        std::uintptr_t redirect;
        void* slot;
    };
    Import imports[] = {
        {"CreateFileA", reinterpret_cast<std::uintptr_t>(&CreateFileRedirect), nullptr},
        {"DeviceIoControl", reinterpret_cast<std::uintptr_t>(&DeviceIoControlRedirect), nullptr},
        {"CloseHandle", reinterpret_cast<std::uintptr_t>(&CloseHandleRedirect), nullptr},
    };
    std::string missing;
    for (Import& import : imports) {
        import.slot = module == nullptr ? nullptr : ImportSlot(module, import.function);
        if (import.slot == nullptr) missing += std::string(missing.empty() ? "" : ", ") + import.function;
    }
    if (!missing.empty()) return std::string("the module has no import of ") + missing + " from " + kSystemModule;
    for (const Import& import : imports) {
        if (!WriteSlot(import.slot, import.redirect)) {
            return std::string("the import slot of ") + import.function + " cannot be written, error " +
                   std::to_string(GetLastError());
        }
    }
    return {};
}

// In order of first appearance, with repeats counted: a text noted three times ends in "(3
// times)".
std::vector<std::string> DriverBoundary::Violations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& [text, times] : violations_) {
        texts.push_back(times == 1 ? text : text + " (" + std::to_string(times) + " times)");
    }
    return texts;
}

std::vector<std::string> DriverBoundary::UnclosedHandles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> unclosed;
    for (const auto& [handle, entry] : handles_) {
        if (!entry.closed) unclosed.push_back("driver " + HandleName(handle) + " was never closed");
    }
    return unclosed;
}

// Counts closed handles too, since entries stay in the map until the boundary ends.
int DriverBoundary::HandlesGivenOut() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(handles_.size());
}

// The caller holds the mutex, except in the constructor, where no other thread can reach the
// object yet. Most texts name the handle, so the same mistake on two handles makes two entries.
void DriverBoundary::Violation(std::string text) {
    for (auto& [known, times] : violations_) {
        if (known == text) {
            ++times;
            return;
        }
    }
    violations_.emplace_back(std::move(text), 1);
}

HANDLE WINAPI DriverBoundary::CreateFileRedirect(LPCSTR path, DWORD access, DWORD share,
                                                 LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                                 HANDLE templateFile) {
    DriverBoundary* boundary = activeBoundary.load();
    if (boundary == nullptr) {
        // The same error a program sees when the driver is not installed.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return boundary->Open(path, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI DriverBoundary::DeviceIoControlRedirect(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize,
                                                    LPVOID output, DWORD outputSize, LPDWORD returned,
                                                    LPOVERLAPPED overlapped) {
    DriverBoundary* boundary = activeBoundary.load();
    if (boundary == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return boundary->Control(handle, code, input, inputSize, output, outputSize, returned, overlapped);
}

// Thread handles of the DLL come here as well; they go to the system.
BOOL WINAPI DriverBoundary::CloseHandleRedirect(HANDLE handle) {
    DriverBoundary* boundary = activeBoundary.load();
    return boundary == nullptr ? ::CloseHandle(handle) : boundary->Close(handle);
}

// Wrong arguments are noted, but the open goes on, so one call can add several violations and
// still succeed. The path does not choose the target either: the device is opened whatever it
// says.
HANDLE DriverBoundary::Open(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flags, HANDLE templateFile) {
    std::lock_guard lock(mutex_);
    const std::string call = "CreateFileA(\"" + std::string(path == nullptr ? "(null)" : path) + "\")";
    if (path == nullptr || std::strcmp(path, GALVOR_DRIVER_DEVICE_PATH) != 0) Violation(call + ": not the driver's path");
    if (access != GENERIC_READ) Violation(call + ": access " + Hex(access) + " instead of GENERIC_READ");
    if (share != kDriverShare) Violation(call + ": share flags " + Hex(share) + " instead of read and write");
    if (security != nullptr) Violation(call + ": security attributes given");
    if (disposition != OPEN_EXISTING) Violation(call + ": disposition " + Hex(disposition) + " instead of OPEN_EXISTING");
    if (flags != FILE_FLAG_OVERLAPPED) Violation(call + ": flags " + Hex(flags) + " instead of FILE_FLAG_OVERLAPPED alone");
    if (templateFile != nullptr) Violation(call + ": template file given");

    const std::int32_t deviceHandle = device_.open(device_.context);
    if (deviceHandle < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The event is never signalled or waited on; it only supplies a value. As a real handle it
    // cannot coincide with another open one, such as a thread's, which matters because closes of
    // both kinds arrive at the same function.
    const HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (handle == nullptr) {
        Violation(call + ": no event for a handle value, error " + std::to_string(GetLastError()));
        // Without a handle to give out nobody could close the device's, so it is returned at once.
        device_.close(device_.context, deviceHandle);
        return INVALID_HANDLE_VALUE;
    }
    handles_.emplace(handle, DriverHandle{deviceHandle});
    return handle;
}

// Works in three steps: check and count the request under the mutex, serve it without, then settle
// the books under the mutex again. Only an unknown or closed handle stops a request; a wrong size
// or an unknown code is noted and still forwarded.
BOOL DriverBoundary::Control(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                             DWORD outputSize, LPDWORD returned, LPOVERLAPPED overlapped) {
    std::int32_t deviceHandle = 0;
    {
        std::lock_guard lock(mutex_);
        const std::string call = "DeviceIoControl(" + HandleName(handle) + ", " + Hex(code) + ")";
        const auto found = handles_.find(handle);
        if (found == handles_.end() || found->second.closed) {
            Violation(call + (found == handles_.end() ? ": not a driver handle" : ": the handle is closed"));
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        const std::uint32_t recordSize = GalvorRequestRecordSize(code);
        if (recordSize == 0) Violation(call + ": unknown request code");
        if (input == nullptr) Violation(call + ": no record as the input buffer");
        if (recordSize != 0 && inputSize != recordSize) {
            Violation(call + ": input size " + std::to_string(inputSize) + " instead of " + std::to_string(recordSize));
        }
        if (output != nullptr || outputSize != 0) Violation(call + ": an output buffer given");
        if (returned == nullptr) Violation(call + ": no returned-count location");
        if (overlapped != nullptr) Violation(call + ": an overlapped structure given");
        // Counted before the mutex is released, so that a close during the request sees it.
        ++found->second.requestsInProgress;
        deviceHandle = found->second.deviceHandle;
    }
    // Only a record of exactly this size is read for its card handle, so the reads stay inside the
    // caller's buffer.
    const bool readable = input != nullptr && inputSize == sizeof(GalvorCardRegistrationRecord);
    // Taken before the device runs, so it is the handle the caller sent, whatever the device
    // leaves in the record.
    const std::uint32_t unregistered =
        code == GALVOR_REQUEST_CARD_UNREGISTER && readable ? CardHandleOf(input) : 0;

    // Without the boundary's lock: a blocked interrupt wait must not hold up
    // the other threads' requests.
    const bool served = device_.control(device_.context, deviceHandle, code, input, inputSize) != 0;
    // Results go straight into the input record, so there are no output bytes to report.
    if (returned != nullptr) *returned = 0;

    std::lock_guard lock(mutex_);
    // Looked up anew because the mutex was released. The entry still exists even if the handle was
    // closed meanwhile, as closing only marks it.
    DriverHandle& entry = handles_.at(handle);
    --entry.requestsInProgress;
    // A request can be served and the card still refused, which the zero handle shows; such a card
    // is not tracked.
    if (served && readable && code == GALVOR_REQUEST_CARD_REGISTER && CardHandleOf(input) != 0) {
        entry.registeredCards.insert(CardHandleOf(input));
    }
    if (served && readable && code == GALVOR_REQUEST_CARD_UNREGISTER) {
        // Removed from every handle, since a card may be unregistered through another handle than
        // the one that registered it.
        for (auto& [unused, other] : handles_) other.registeredCards.erase(unregistered);
    }
    if (!served) SetLastError(ERROR_GEN_FAILURE);
    return served ? TRUE : FALSE;
}

// For callers that do not go through a redirected module. It passes the arguments the checks
// expect, and Request does the same, so their use is recorded like the module's.
HANDLE DriverBoundary::OpenDriver() {
    return Open(GALVOR_DRIVER_DEVICE_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL DriverBoundary::Request(HANDLE handle, DWORD code, void* record, DWORD size) {
    DWORD returned = 0;
    return Control(handle, code, record, size, nullptr, 0, &returned, nullptr);
}

void DriverBoundary::CloseDriver(HANDLE handle) { Close(handle); }

// Sorts driver handles from all others by looking in the map. Open requests and registered cards
// are noted as violations, but the close is carried out; a second close fails and does not reach
// the device. The event behind the value stays open.
BOOL DriverBoundary::Close(HANDLE handle) {
    {
        std::lock_guard lock(mutex_);
        const auto found = handles_.find(handle);
        if (found != handles_.end()) {
            DriverHandle& entry = found->second;
            const std::string call = "CloseHandle(" + HandleName(handle) + ")";
            if (entry.closed) {
                Violation(call + ": closed a second time");
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            if (entry.requestsInProgress != 0) {
                Violation(call + ": " + std::to_string(entry.requestsInProgress) + " request(s) still in progress");
            }
            for (const std::uint32_t card : entry.registeredCards) {
                Violation(call + ": card handle " + Hex(card) + " still registered");
            }
            entry.closed = true;
            device_.close(device_.context, entry.deviceHandle);
            return TRUE;
        }
    }
    // Not one of the boundary's handles, so it goes to the system, after the mutex has been
    // released.
    return ::CloseHandle(handle);
}

}  // namespace galvor::sim
