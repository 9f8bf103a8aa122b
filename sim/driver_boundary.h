// Serves the unmodified GALVOR.dll with a simulated machine at the system
// boundary: the DLL's own imports of CreateFileA, DeviceIoControl and
// CloseHandle are pointed at functions of the program, which check
// every call as the kernel driver's device expects it and hand it to the
// machine's device table.
//
// Checked at the boundary:
// - CreateFileA: the driver's path, GENERIC_READ, both share flags, no
//   security attributes, OPEN_EXISTING, FILE_FLAG_OVERLAPPED alone, no
//   template.
// - DeviceIoControl: a handle given out and still open, a known request
//   code, the record as the input buffer with exactly that code's record
//   size, no output buffer, a returned-count location, no overlapped
//   structure.
// - CloseHandle of a driver handle: once, with no request of it in progress
//   and every card registered through it unregistered.
// - At the end (UnclosedHandles): every driver handle closed.
// Every other handle goes to the system's CloseHandle untouched.
//
// A violation is recorded, not asserted: the calls come on the library's
// threads too, where a failed assertion would not fail the test.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "galvor_device.h"

namespace galvor::sim {

class DriverBoundary {
public:
    // The device serves every driver call until the boundary ends; at most
    // one boundary exists at a time.
    explicit DriverBoundary(const GalvorDevice& device);
    ~DriverBoundary();
    DriverBoundary(const DriverBoundary&) = delete;
    DriverBoundary& operator=(const DriverBoundary&) = delete;

    // Points the three imports of the loaded module at this boundary. Gives
    // an empty text on success, else what could not be found (nothing is
    // changed then).
    std::string Redirect(HMODULE module);

    // The driver's calls as the DLL makes them, through the same checks: for
    // a program that measures the DLL's calls against bare requests.
    HANDLE OpenDriver();
    BOOL Request(HANDLE handle, DWORD code, void* record, DWORD size);
    void CloseDriver(HANDLE handle);

    // Each violation once, with the number of times it came.
    std::vector<std::string> Violations() const;
    // Driver handles given out and not closed, each as a violation text.
    std::vector<std::string> UnclosedHandles() const;
    int HandlesGivenOut() const;

private:
    struct DriverHandle {
        std::int32_t deviceHandle;
        bool closed = false;
        int requestsInProgress = 0;
        std::set<std::uint32_t> registeredCards;  // card handles not unregistered yet
    };

    static HANDLE WINAPI CreateFileRedirect(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                            DWORD disposition, DWORD flags, HANDLE templateFile);
    static BOOL WINAPI DeviceIoControlRedirect(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize,
                                               LPVOID output, DWORD outputSize, LPDWORD returned,
                                               LPOVERLAPPED overlapped);
    static BOOL WINAPI CloseHandleRedirect(HANDLE handle);

    HANDLE Open(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                DWORD flags, HANDLE templateFile);
    BOOL Control(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                 LPDWORD returned, LPOVERLAPPED overlapped);
    BOOL Close(HANDLE handle);
    void Violation(std::string text);  // the caller holds mutex_ (or is the constructor)

    const GalvorDevice device_;
    mutable std::mutex mutex_;
    // Keyed by handle values of events this boundary keeps open until its
    // end, so that no handle of the system ever takes a driver handle's
    // value, not even after its close.
    std::map<HANDLE, DriverHandle> handles_;
    std::vector<std::pair<std::string, int>> violations_;  // in the order they first came
};

}  // namespace galvor::sim
