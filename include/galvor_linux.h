/* Linux: where the system's own device (galvor_device.h) finds the boards,
 * for programs that set a machine up or look at it as the device does:
 * sysfs's names for a PCI function and its links, and the driver a board
 * must be bound to (docs/linux.md).
 */
#ifndef GALVOR_LINUX_H
#define GALVOR_LINUX_H

#include <stdio.h>
#include <string.h>

#include "galvor_driver.h"

/* The driver that hands a board to the system device. */
#define GALVOR_LINUX_BOARD_DRIVER "vfio-pci"

/* Whether a driver is one of VFIO's: vfio-pci, the drivers built on its
 * core (mlx5_vfio_pci and others) and VFIO's drivers for other buses all
 * carry "vfio" in their names. Each hands its device to whoever holds the
 * device's IOMMU group. */
static inline int GalvorLinuxIsVfioDriver(const char *driver) { return strstr(driver, "vfio") != NULL; }

/* Where sysfs is mounted, and below it the directory of the PCI functions
 * (one directory a function, named by its location) and that of the IOMMU
 * groups (one directory a group, its members under "devices"). */
#define GALVOR_LINUX_SYSFS "/sys"
#define GALVOR_LINUX_PCI_FUNCTIONS "/bus/pci/devices"
#define GALVOR_LINUX_IOMMU_GROUPS "/kernel/iommu_groups"

/* A function's links to its driver and to its IOMMU group; each names its
 * target by the target's last part (GalvorLinuxLinkName). */
#define GALVOR_LINUX_DRIVER_LINK "driver"
#define GALVOR_LINUX_GROUP_LINK "iommu_group"

/* A function's directory name, domain:bus:device.function in hex as sysfs
 * writes it ("0000:03:00.0"), from its location (galvor_driver.h: the
 * domain is in the bus number). */
#define GALVOR_LINUX_FUNCTION_NAME_BYTES 32
static inline void GalvorLinuxFunctionName(GalvorPciSlot slot, char name[GALVOR_LINUX_FUNCTION_NAME_BYTES]) {
    snprintf(name, GALVOR_LINUX_FUNCTION_NAME_BYTES, "%04x:%02x:%02x.%x", (unsigned)GalvorSlotDomain(slot),
             (unsigned)GalvorSlotBus(slot), (unsigned)slot.slot, (unsigned)slot.function);
}

/* What a link's target names: its last part ("../../../bus/pci/drivers/
 * vfio-pci" names vfio-pci, "../../../kernel/iommu_groups/12" group 12). */
static inline const char *GalvorLinuxLinkName(const char *target) {
    const char *slash = strrchr(target, '/');
    return slash != NULL ? slash + 1 : target;
}

#endif
