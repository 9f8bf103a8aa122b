#include "sysfs_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "galvor_linux.h"

/* Every lookup stays inside the directory it starts from and on its mount. */
#define BENEATH (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV)

/* openat2 answers EAGAIN when a rename or a mount anywhere in the system
 * raced with a ".." of the lookup, so that it could not prove the lookup
 * stayed beneath; it is asked again, this many times at most, so that a
 * stream of renames ends in a refusal rather than a helper that never ends. */
enum { kBeneathTries = 1000 };

static int OpenBeneath(int directory, const char *path, int flags, unsigned long long resolve) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)(flags | O_CLOEXEC);
    how.resolve = resolve;
    long fd = -1;
    for (int tries = 0; tries < kBeneathTries; ++tries) {
        fd = syscall(SYS_openat2, directory, path, &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    return (int)fd;
}

/* A file of the directory itself: one component, no link followed. */
static int OpenEntry(int directory, const char *name, int flags) {
    if (name[0] == '\0' || strchr(name, '/') != NULL) {
        errno = EINVAL;
        return -1;
    }
    const int fd = OpenBeneath(directory, name, flags | O_NONBLOCK | O_NOCTTY, BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int SysfsOpenRoot(const char *path) { return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

int SysfsOpenDirectory(int root, const char *path) { return OpenBeneath(root, path, O_PATH | O_DIRECTORY, BENEATH); }

int SysfsOpenListing(int root, const char *path) { return OpenBeneath(root, path, O_RDONLY | O_DIRECTORY, BENEATH); }

ssize_t SysfsReadFile(int directory, const char *name, void *buffer, size_t size) {
    const int fd = OpenEntry(directory, name, O_RDONLY);
    if (fd < 0) return -1;
    size_t length = 0;
    while (length < size) {
        const ssize_t got = read(fd, (char *)buffer + length, size - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        if (got == 0) break;
        length += (size_t)got;
    }
    close(fd);
    return (ssize_t)length;
}

int SysfsWriteFile(int directory, const char *name, const char *text) {
    const int fd = OpenEntry(directory, name, O_WRONLY);
    if (fd < 0) return -1;
    const size_t length = strlen(text);
    ssize_t put;
    do {
        put = write(fd, text, length);
    } while (put < 0 && errno == EINTR);
    const int error = put < 0 ? errno : EIO;
    close(fd);
    if (put == (ssize_t)length) return 0;
    errno = error;
    return -1;
}

int SysfsLinkName(int directory, const char *link, char *name, size_t size) {
    char target[4096];
    if (link[0] == '\0' || strchr(link, '/') != NULL) {
        errno = EINVAL;
        return -1;
    }
    const ssize_t length = readlinkat(directory, link, target, sizeof target);
    if (length < 0) return -1;
    if ((size_t)length == sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target[length] = '\0';
    const char *last = GalvorLinuxLinkName(target);
    const size_t bytes = strlen(last);
    if (bytes == 0 || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    if (bytes >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, last, bytes + 1);
    return 0;
}

const char *SysfsError(int error) {
    if (error == EXDEV) return "it leads out of the tree";
    if (error == ELOOP) return "it is a link";
    return strerror(error);
}
