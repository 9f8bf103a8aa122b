#include "platform/wine/shim_link.h"

#include <windows.h>

#include "platform/debug_log.h"
#include "platform/windows/system_error.h"
#include "platform/wine/module_export.h"
#include "platform/wine/shim_exports.h"
#include "platform/wine/wine_calls.h"

namespace galvor::platform::wine {
namespace {

constexpr DeviceHandle kShimTag = 1;
constexpr DeviceHandle kTagMask = 3;
constexpr std::int32_t kLargestShimHandle = INTPTR_MAX >> 2;

// The shim's exports, looked up once and kept for the process's life: the
// library's threads may use them until it ends.
struct Link {
    ShimOpenFunction open = nullptr;
    ShimControlFunction control = nullptr;
    ShimCloseFunction close = nullptr;
    ShimProblemFunction problem = nullptr;
    // Why there is no link, nullptr when there is one (kept for the debug
    // log, with the system's error of a failed load).
    const char* missing = nullptr;
    DWORD loadError = 0;
};

Link Load() {
    Link link;
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), kWineVersionExport) == nullptr) {
        link.missing = "not running under Wine";
        return link;
    }
    const HMODULE shim = LoadLibraryA(GALVOR_WINE_SHIM_DLL);
    if (shim == nullptr) {
        link.missing = "the shim " GALVOR_WINE_SHIM_DLL " was not found beside the program or in system32";
        link.loadError = GetLastError();
        return link;
    }
    link.open = ExportOf<ShimOpenFunction>(shim, kShimOpenExport);
    link.control = ExportOf<ShimControlFunction>(shim, kShimControlExport);
    link.close = ExportOf<ShimCloseFunction>(shim, kShimCloseExport);
    link.problem = ExportOf<ShimProblemFunction>(shim, kShimProblemExport);
    if (link.open == nullptr || link.control == nullptr || link.close == nullptr) {
        link.missing = "the shim " GALVOR_WINE_SHIM_DLL " lacks the device's exports";
        link.open = nullptr;
    }
    return link;
}

const Link& Shim() {
    static const Link link = Load();
    return link;
}

std::int32_t ShimHandleOf(DeviceHandle handle) { return static_cast<std::int32_t>(handle >> 2); }

}  // namespace

DeviceHandle OpenShimDevice() {
    const Link& shim = Shim();
    if (shim.open == nullptr) {
        if (shim.loadError != 0) {
            char error[320];
            SystemErrorText(shim.loadError, error, sizeof error);
            log::SetDeviceReason("%s (%s)", shim.missing, error);
        } else {
            log::SetDeviceReason("%s", shim.missing);
        }
        return kInvalidDeviceHandle;
    }
    const std::int32_t handle = shim.open();
    if (handle < 0) {
        char problem[512] = "";
        if (shim.problem != nullptr) shim.problem(problem, sizeof problem);
        log::SetDeviceReason("%s", problem[0] != '\0' ? problem : "the shim's device cannot be opened");
        return kInvalidDeviceHandle;
    }
    if (handle > kLargestShimHandle) {
        shim.close(handle);
        return kInvalidDeviceHandle;
    }
    return (static_cast<DeviceHandle>(handle) << 2) | kShimTag;
}

bool IsShimHandle(DeviceHandle handle) { return (handle & kTagMask) == kShimTag; }

bool ControlShimDevice(DeviceHandle handle, std::uint32_t code, void* record, std::uint32_t size) {
    return Shim().control(ShimHandleOf(handle), code, record, size) != 0;
}

void CloseShimDevice(DeviceHandle handle) { Shim().close(ShimHandleOf(handle)); }

}  // namespace galvor::platform::wine
