// The system's text for a Windows error code, for the debug log.
#pragma once

#include <windows.h>

#include <cstdio>

namespace galvor::platform {

// "error 2: The system cannot find the file specified." in `text`, without
// the system's line break.
inline void SystemErrorText(DWORD error, char* text, std::size_t room) {
    char message[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                        0, message, sizeof message, nullptr);
    std::size_t end = length;
    while (end > 0 && (message[end - 1] == '\r' || message[end - 1] == '\n')) --end;
    message[end] = '\0';
    std::snprintf(text, room, end > 0 ? "error %lu: %s" : "error %lu", static_cast<unsigned long>(error), message);
}

}  // namespace galvor::platform
