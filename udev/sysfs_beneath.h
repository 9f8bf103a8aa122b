/* Access to a sysfs tree that never leaves it. The tree is opened once as a
 * directory, and every path is resolved beneath it (openat2 with
 * RESOLVE_BENEATH and RESOLVE_NO_XDEV): sysfs's own links, all relative and
 * inside the tree, are followed; an absolute link, one that climbs out of the
 * tree or one that crosses into another mount is refused with EXDEV. Files
 * are read and written only when they are regular files named directly in a
 * directory already opened, so that no link is followed for them at all.
 */
#ifndef GALVOR_UDEV_SYSFS_BENEATH_H
#define GALVOR_UDEV_SYSFS_BENEATH_H

#include <stddef.h>
#include <sys/types.h>

/* Opens the tree at path (/sys, or a copy of its layout): a descriptor, or
 * -1 with errno. */
int SysfsOpenRoot(const char *path);

/* Opens the directory at path, relative to root and resolved beneath it: a
 * descriptor (O_PATH) for the calls below, or -1 with errno. */
int SysfsOpenDirectory(int root, const char *path);

/* Opens the directory at path beneath root for listing with fdopendir; -1
 * with errno. */
int SysfsOpenListing(int root, const char *path);

/* Reads at most size bytes from the start of the regular file name in
 * directory: the count, or -1 with errno (EINVAL for anything but a regular
 * file, ELOOP for a link). Opened without blocking, so that a FIFO or a
 * device in its place cannot stall the caller. */
ssize_t SysfsReadFile(int directory, const char *name, void *buffer, size_t size);

/* Writes text, whole, to the regular file name in directory (a sysfs
 * attribute): 0, or -1 with errno. */
int SysfsWriteFile(int directory, const char *name, const char *text);

/* The name a link in directory points to, the last component of its target
 * (a driver's name, an IOMMU group's number), into name (size bytes,
 * terminated): 0, or -1 with errno (ENOENT where there is no such link,
 * EINVAL where name is something else, ENAMETOOLONG where it does not fit). */
int SysfsLinkName(int directory, const char *link, char *name, size_t size);

/* A text for an error of the calls above: strerror's, except that a path
 * refused for leaving the tree (EXDEV) or for a link where a file belongs
 * (ELOOP) says so. */
const char *SysfsError(int error);

#endif
