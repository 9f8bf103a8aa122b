/* galvor-vfio-group: what the udev rule 70-galvor.rules asks about the
 * boards and their IOMMU groups. udev runs it as root on every event the
 * rule matches, so it only reads sysfs, beneath /sys (sysfs_beneath.h),
 * and its one write is a change event for a boards' group's node.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "complain.h"
#include "galvor_linux.h"
#include "group_verdict.h"
#include "sysfs_beneath.h"

enum { kDone = 0, kRefused = 1, kUsage = 2 };

/* Room for an IOMMU group's number and for a path below the tree. */
enum { kGroupBytes = 16, kPathBytes = 64 };

static const char kUsageText[] =
    "usage: galvor-vfio-group [--sysfs DIR] board FUNCTION | group N | recheck FUNCTION\n"
    "  board FUNCTION    status 0 when the PCI function FUNCTION (0000:03:00.0) is a board, 1 when not\n"
    "  group N           prints what the node /dev/vfio/N gets: grant (the group galvor), revoke\n"
    "                    (root alone) or none (not a boards' group: left as it is)\n"
    "  recheck FUNCTION  sends a change event to the node of FUNCTION's IOMMU group, when a board\n"
    "                    is bound to vfio-pci there, so that udev decides the node again\n"
    "  --sysfs DIR       reads DIR, a tree with sysfs's layout, in place of /sys\n";

static int Usage(void) {
    fputs(kUsageText, stderr);
    return kUsage;
}

static int Board(int root, const char *function) {
    const int device = OpenFunction(root, function);
    if (device < 0) return kRefused;
    const int board = IsBoard(device);
    close(device);
    return board ? kDone : kRefused;
}

static int Group(int root, const char *group) {
    enum GroupVerdict verdict;
    if (DecideGroup(root, group, &verdict) != 0) return kRefused;
    printf("%s\n", GroupVerdictWord(verdict));
    return fflush(stdout) == 0 ? kDone : kRefused;
}

/* A group whose members cannot all be read still gets its change event: the
 * rule then gives its node nothing. */
static int Recheck(int root, const char *function) {
    char group[kGroupBytes];
    const int found = GroupOfFunction(root, function, group, sizeof group);
    if (found <= 0) return found == 0 ? kDone : kRefused;
    enum GroupVerdict verdict;
    const int decided = DecideGroup(root, group, &verdict);
    if (decided == 0 && verdict == kGroupNotBoards) return kDone;
    char path[kPathBytes];
    snprintf(path, sizeof path, "class/vfio/%s", group);
    const int node = SysfsOpenDirectory(root, path);
    if (node < 0 && errno == ENOENT) return kDone;
    if (node < 0) {
        Complain("the node of IOMMU group %s: %s", group, SysfsError(errno));
        return kRefused;
    }
    const int sent = SysfsWriteFile(node, "uevent", "change");
    const int error = errno;
    close(node);
    if (sent != 0) {
        Complain("a change event for IOMMU group %s: %s", group, SysfsError(error));
        return kRefused;
    }
    return decided == 0 ? kDone : kRefused;
}

int main(int argc, char **argv) {
    const char *sysfs = GALVOR_LINUX_SYSFS;
    int next = 1;
    if (argc > next + 1 && strcmp(argv[next], "--sysfs") == 0) {
        sysfs = argv[next + 1];
        next += 2;
    }
    if (argc != next + 2) return Usage();
    const char *command = argv[next], *argument = argv[next + 1];
    const int wantsFunction = strcmp(command, "board") == 0 || strcmp(command, "recheck") == 0;
    if (wantsFunction ? !IsFunctionName(argument) : strcmp(command, "group") != 0 || !IsGroupNumber(argument)) {
        return Usage();
    }
    const int root = SysfsOpenRoot(sysfs);
    if (root < 0) {
        Complain("%s: %s", sysfs, strerror(errno));
        return kRefused;
    }
    int status;
    if (strcmp(command, "board") == 0) {
        status = Board(root, argument);
    } else if (strcmp(command, "group") == 0) {
        status = Group(root, argument);
    } else {
        status = Recheck(root, argument);
    }
    close(root);
    return status;
}
