#include "group_verdict.h"

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "complain.h"
#include "galvor_linux.h"
#include "galvor_pci.h"
#include "sysfs_beneath.h"

/* Room for a path below the tree's root and for a driver's name. */
enum { kPathBytes = 512, kNameBytes = 256 };

/* More members than any machine's group has: a listing beyond it is not
 * sysfs's. */
enum { kMostMembers = 4096 };

/* The last digit of a PCI function's number. */
enum { kLastFunction = 7 };

enum Member {
    /* Not served by VFIO: unbound, on pci-stub, a bridge on pcieport, or on a
     * host driver (then VFIO finds the group not viable). */
    kMemberPasses,
    kMemberBoard,
    /* Served by a VFIO driver and not a board, or a member that cannot be
     * read: either may hand a device that is not a board to the node's
     * holder. */
    kMemberOther,
};

static int IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

/* The count of hexadecimal digits at the start of text. */
static size_t HexDigits(const char *text) {
    size_t count = 0;
    while (IsHexDigit(text[count])) ++count;
    return count;
}

static uint16_t ConfigWord(const uint8_t *config, uint32_t offset) {
    return (uint16_t)(config[offset] | config[offset + 1] << 8);
}

const char *GroupVerdictWord(enum GroupVerdict verdict) {
    switch (verdict) {
    case kGroupGrant:
        return "grant";
    case kGroupRevoke:
        return "revoke";
    case kGroupNotBoards:
        break;
    }
    return "none";
}

int IsGroupNumber(const char *text) {
    const size_t length = strlen(text);
    if (length == 0 || length > 10 || (text[0] == '0' && length > 1)) return 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
    }
    return 1;
}

int IsFunctionName(const char *text) {
    const size_t domain = HexDigits(text);
    if (domain < 4 || domain > 8 || text[domain] != ':') return 0;
    const char *bus = text + domain + 1;
    if (HexDigits(bus) != 2 || bus[2] != ':') return 0;
    const char *device = bus + 3;
    if (HexDigits(device) != 2 || device[2] != '.') return 0;
    const char *function = device + 3;
    return function[0] >= '0' && function[0] <= '0' + kLastFunction && function[1] == '\0';
}

int IsBoard(int device) {
    uint8_t config[GALVOR_PCI_HEADER_BYTES];
    const ssize_t got = SysfsReadFile(device, "config", config, sizeof config);
    if (got < (ssize_t)(GALVOR_PCI_SUBSYSTEM_ID + 2)) return 0;
    return ConfigWord(config, GALVOR_PCI_VENDOR_ID) == GALVOR_BOARD_VENDOR_ID &&
           ConfigWord(config, GALVOR_PCI_DEVICE_ID) == GALVOR_BOARD_DEVICE_ID &&
           ConfigWord(config, GALVOR_PCI_SUBSYSTEM_VENDOR_ID) == GALVOR_BOARD_SUBSYSTEM_VENDOR_ID &&
           ConfigWord(config, GALVOR_PCI_SUBSYSTEM_ID) == GALVOR_BOARD_SUBSYSTEM_ID;
}

static enum Member ClassifyMember(int root, const char *group, const char *name) {
    char path[kPathBytes];
    const int written = snprintf(path, sizeof path, "." GALVOR_LINUX_IOMMU_GROUPS "/%s/devices/%s", group, name);
    if (written < 0 || (size_t)written >= sizeof path) {
        Complain("IOMMU group %s: a member's name is too long", group);
        return kMemberOther;
    }
    const int device = SysfsOpenDirectory(root, path);
    if (device < 0) {
        Complain("IOMMU group %s: member %s: %s", group, name, SysfsError(errno));
        return kMemberOther;
    }
    enum Member member = kMemberPasses;
    char driver[kNameBytes];
    if (SysfsLinkName(device, GALVOR_LINUX_DRIVER_LINK, driver, sizeof driver) != 0) {
        if (errno != ENOENT) {
            Complain("IOMMU group %s: member %s: its driver: %s", group, name,
                     errno == EINVAL ? "the entry is not a link" : SysfsError(errno));
            member = kMemberOther;
        }
    } else if (GalvorLinuxIsVfioDriver(driver)) {
        member = strcmp(driver, GALVOR_LINUX_BOARD_DRIVER) == 0 && IsBoard(device) ? kMemberBoard : kMemberOther;
    }
    close(device);
    return member;
}

int DecideGroup(int root, const char *group, enum GroupVerdict *verdict) {
    char path[kPathBytes];
    snprintf(path, sizeof path, "." GALVOR_LINUX_IOMMU_GROUPS "/%s/devices", group);
    const int listing = SysfsOpenListing(root, path);
    if (listing < 0) return Complain("IOMMU group %s: %s", group, SysfsError(errno));
    DIR *members = fdopendir(listing);
    if (members == NULL) {
        close(listing);
        return Complain("IOMMU group %s: %s", group, strerror(errno));
    }
    unsigned count = 0, boards = 0, others = 0;
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(members);
        if (entry == NULL) {
            if (errno != 0) {
                Complain("IOMMU group %s: %s", group, strerror(errno));
                ++others;
            }
            break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (++count > kMostMembers) {
            Complain("IOMMU group %s: more than %d members", group, kMostMembers);
            ++others;
            break;
        }
        const enum Member member = ClassifyMember(root, group, entry->d_name);
        if (member == kMemberBoard) ++boards;
        if (member == kMemberOther) ++others;
    }
    closedir(members);
    *verdict = boards == 0 ? kGroupNotBoards : others == 0 ? kGroupGrant : kGroupRevoke;
    return 0;
}

int OpenFunction(int root, const char *function) {
    char path[kPathBytes];
    snprintf(path, sizeof path, "." GALVOR_LINUX_PCI_FUNCTIONS "/%s", function);
    const int device = SysfsOpenDirectory(root, path);
    if (device < 0) return Complain("%s: %s", function, SysfsError(errno));
    return device;
}

int GroupOfFunction(int root, const char *function, char *group, size_t size) {
    const int device = OpenFunction(root, function);
    if (device < 0) return -1;
    const int named = SysfsLinkName(device, GALVOR_LINUX_GROUP_LINK, group, size);
    const int error = errno;
    close(device);
    if (named != 0 && error == ENOENT) return 0;
    if (named != 0) return Complain("%s: its IOMMU group: %s", function, SysfsError(error));
    if (!IsGroupNumber(group)) return Complain("%s: its IOMMU group is named '%s'", function, group);
    return 1;
}
