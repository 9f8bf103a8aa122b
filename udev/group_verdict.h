/* What the node of an IOMMU group (/dev/vfio/N) gets, from what sysfs shows
 * of the group's members. A group's node opens every device of the group
 * that VFIO serves, so the node may go to the boards' users only while VFIO
 * serves nothing but boards there.
 */
#ifndef GALVOR_UDEV_GROUP_VERDICT_H
#define GALVOR_UDEV_GROUP_VERDICT_H

#include <stddef.h>

enum GroupVerdict {
    /* No board is bound to vfio-pci in the group: the node is not ours. */
    kGroupNotBoards,
    /* A board is bound to vfio-pci and every other device that a VFIO driver
     * serves is a board bound to vfio-pci too: the node goes to galvor. */
    kGroupGrant,
    /* A board is bound to vfio-pci beside a device that is not a board,
     * bound to a VFIO driver: the node goes back to root alone. */
    kGroupRevoke,
};

/* The word the udev rule matches for a verdict. */
const char *GroupVerdictWord(enum GroupVerdict verdict);

/* Whether text is an IOMMU group's number as the kernel writes it (decimal,
 * no leading zero). */
int IsGroupNumber(const char *text);

/* Whether text is a PCI function's name as the kernel writes it
 * (domain:bus:device.function in lower-case hexadecimal). */
int IsFunctionName(const char *text);

/* Opens the sysfs directory of the PCI function `function` (IsFunctionName)
 * in the tree root (SysfsOpenDirectory): a descriptor, or -1 after a line
 * on standard error. */
int OpenFunction(int root, const char *function);

/* Whether the device whose sysfs directory is open as device (SysfsOpenDirectory)
 * is a board: the board's vendor, device and subsystem ids in its
 * configuration space. A device whose configuration cannot be read is none. */
int IsBoard(int device);

/* Decides the verdict of IOMMU group `group` (IsGroupNumber) in the tree
 * root. A member that cannot be read whole (one that cannot be opened
 * beneath the tree, a driver entry that is not a link) counts as a device
 * that is not a board, after a line on standard error; so do members past a
 * listing that fails or that is longer than any group is. 0, or -1 after a
 * line on standard error when the group's listing cannot be opened: no
 * verdict then. */
int DecideGroup(int root, const char *group, enum GroupVerdict *verdict);

/* The number of the IOMMU group of the PCI function `function`
 * (IsFunctionName) into group (size bytes): 1, 0 when it is in none, or -1
 * after a line on standard error. */
int GroupOfFunction(int root, const char *function, char *group, size_t size);

#endif
