// The Wine shim's Unix part: the entries of wine_calls.h, which Wine calls
// on the PE caller's own thread, served by a device table of this process.
// A build of the Unix part defines the served device and its table of
// entries once (system_unix_part.cpp for the system's own device); the
// entries here are the device's, the first GALVOR_WINE_DEVICE_CALLS of
// every table.
#pragma once

#include <cstdint>

#include "galvor_device.h"

namespace galvor::platform::wine {

// What Wine calls: the arguments record, and a status (0 for success).
using UnixEntry = std::int32_t (*)(void* args);

// The status of an entry that failed (STATUS_UNSUCCESSFUL).
inline constexpr std::int32_t kUnixCallFailed = static_cast<std::int32_t>(0xC0000001u);

// An entry's arguments record, of the type its call code names.
template <typename Args>
Args& ArgsAt(void* args) {
    return *static_cast<Args*>(args);
}

// The build's own: the device its entries serve, the calling thread's
// set-up problem ("" for none) and the entries of its table.
const GalvorDevice& ServedDevice();
const char* ServedDeviceProblem();
std::uint32_t ServedCalls();

std::int32_t HandshakeEntry(void* args);
std::int32_t OpenEntry(void* args);
std::int32_t ControlEntry(void* args);
std::int32_t CloseEntry(void* args);
std::int32_t ProblemEntry(void* args);

}  // namespace galvor::platform::wine

// The device's entries in the order of enum GalvorWineCall, to start a table.
#define GALVOR_WINE_DEVICE_ENTRIES                                                                      \
    galvor::platform::wine::HandshakeEntry, galvor::platform::wine::OpenEntry,                           \
        galvor::platform::wine::ControlEntry, galvor::platform::wine::CloseEntry,                        \
        galvor::platform::wine::ProblemEntry
