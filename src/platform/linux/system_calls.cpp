#include "platform/linux/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "galvor_linux.h"

namespace galvor::platform::vfio {
namespace {

int Open(void*, const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int Ioctl(void*, int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
ssize_t Pread(void*, int fd, void* buffer, std::size_t bytes, std::int64_t offset) {
    return ::pread64(fd, buffer, bytes, offset);
}
ssize_t Pwrite(void*, int fd, const void* buffer, std::size_t bytes, std::int64_t offset) {
    return ::pwrite64(fd, buffer, bytes, offset);
}
void* Mmap(void*, std::size_t bytes, int fd, std::int64_t offset) {
    void* address = ::mmap64(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return address == MAP_FAILED ? nullptr : address;
}
int Munmap(void*, void* address, std::size_t bytes) { return ::munmap(address, bytes); }
int Poll(void*, pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
ssize_t Read(void*, int fd, void* buffer, std::size_t bytes) { return ::read(fd, buffer, bytes); }
ssize_t Write(void*, int fd, const void* buffer, std::size_t bytes) { return ::write(fd, buffer, bytes); }
int Close(void*, int fd) { return ::close(fd); }
int Eventfd(void*, unsigned initialValue) { return ::eventfd(initialValue, EFD_CLOEXEC | EFD_NONBLOCK); }
ssize_t Readlink(void*, const char* path, char* target, std::size_t bytes) { return ::readlink(path, target, bytes); }
std::vector<std::string> ListDirectory(void*, const char* path) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(path);
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    return names;
}
std::size_t PageBytes(void*) { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

constexpr SystemCalls kKernelCalls{nullptr, Open,    Ioctl,    Pread,         Pwrite,    Mmap,
                                   Munmap,  Poll,    Read,     Write,         Close,     Eventfd,
                                   Readlink, ListDirectory, PageBytes, GALVOR_LINUX_SYSFS};

}  // namespace

const SystemCalls& KernelCalls() { return kKernelCalls; }

}  // namespace galvor::platform::vfio
