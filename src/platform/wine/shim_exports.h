// The Wine shim's exports, which GALVOR.dll looks up by name in
// galvorwine.dll: the driver device seam (open, request, close) with
// fixed-width arguments, and the line that says why an open failed. They
// hold nothing of Wine's own interface, which stays inside the shim.
#pragma once

#include <cstdint>

namespace galvor::platform::wine {

// A handle >= 0, or -1 when no device can be opened: the shim refuses
// this Wine, its Unix part is missing, or the Linux device found the
// machine's set-up lacking.
using ShimOpenFunction = std::int32_t (*)();
// One driver request on a handle; the success flag, non-zero for success.
using ShimControlFunction = std::int32_t (*)(std::int32_t handle, std::uint32_t code, void* record,
                                             std::uint32_t size);
using ShimCloseFunction = void (*)(std::int32_t handle);
// Why the calling thread's last open failed, as one NUL-terminated line
// cut to fit `capacity` bytes (at least 1); empty when nothing was wrong.
using ShimProblemFunction = void (*)(char* text, std::uint32_t capacity);

inline constexpr char kShimOpenExport[] = "GalvorWineOpen";
inline constexpr char kShimControlExport[] = "GalvorWineControl";
inline constexpr char kShimCloseExport[] = "GalvorWineClose";
inline constexpr char kShimProblemExport[] = "GalvorWineProblem";

}  // namespace galvor::platform::wine
