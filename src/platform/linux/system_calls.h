// The system calls of the Linux driver device, through one table: the
// device reaches the kernel (VFIO's nodes, sysfs, eventfds, the page size)
// only through it, so that a test can stand a fake system in the kernel's
// place.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace galvor::platform::vfio {

// Each call takes the table's context first and otherwise behaves as the
// system call of its name: -1 (mmap: nullptr) and errno on failure.
struct SystemCalls {
    void* context;
    int (*open)(void* context, const char* path, int flags);
    // The argument is the request's pointer, or a value cast to one.
    int (*ioctl)(void* context, int fd, unsigned long request, void* argument);
    ssize_t (*pread)(void* context, int fd, void* buffer, std::size_t bytes, std::int64_t offset);
    ssize_t (*pwrite)(void* context, int fd, const void* buffer, std::size_t bytes, std::int64_t offset);
    // A shared, readable and writable mapping of the file at the offset.
    void* (*mmap)(void* context, std::size_t bytes, int fd, std::int64_t offset);
    int (*munmap)(void* context, void* address, std::size_t bytes);
    int (*poll)(void* context, pollfd* fds, nfds_t count, int timeoutMs);
    ssize_t (*read)(void* context, int fd, void* buffer, std::size_t bytes);
    ssize_t (*write)(void* context, int fd, const void* buffer, std::size_t bytes);
    int (*close)(void* context, int fd);
    // A new eventfd counter, close-on-exec and non-blocking.
    int (*eventfd)(void* context, unsigned initialValue);
    // The target of a symbolic link, not terminated, as readlink gives it.
    ssize_t (*readlink)(void* context, const char* path, char* target, std::size_t bytes);
    // The names in a directory, "." and ".." left out; none when it cannot
    // be read.
    std::vector<std::string> (*listDirectory)(void* context, const char* path);
    // The size of a memory page, which mappings are made in.
    std::size_t (*pageBytes)(void* context);
    // Where sysfs is mounted: GALVOR_LINUX_SYSFS.
    const char* sysfsRoot;
};

// The kernel's own calls, on the real sysfs.
const SystemCalls& KernelCalls();

}  // namespace galvor::platform::vfio
