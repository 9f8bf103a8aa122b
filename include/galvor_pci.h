/* The PCI facts the library, its tools and device models share: where the
 * standard configuration header keeps what they read, how a base address
 * register decodes, and the ids of the board the library serves.
 */
#ifndef GALVOR_PCI_H
#define GALVOR_PCI_H

#include <stdint.h>

/* The configuration space of a conventional PCI function, and its standard
 * header (what a function other than a CardBus bridge has of it). */
#define GALVOR_PCI_CONFIG_BYTES 256u
#define GALVOR_PCI_HEADER_BYTES 64u

/* Offsets in the standard configuration header. */
#define GALVOR_PCI_VENDOR_ID 0x00u
#define GALVOR_PCI_DEVICE_ID 0x02u
#define GALVOR_PCI_COMMAND 0x04u
#define GALVOR_PCI_STATUS 0x06u
#define GALVOR_PCI_REVISION_ID 0x08u
#define GALVOR_PCI_CLASS_PROG 0x09u
#define GALVOR_PCI_CLASS_DEVICE 0x0Au
#define GALVOR_PCI_BASE_ADDRESS_0 0x10u
#define GALVOR_PCI_SUBSYSTEM_VENDOR_ID 0x2Cu
#define GALVOR_PCI_SUBSYSTEM_ID 0x2Eu
#define GALVOR_PCI_ROM_ADDRESS 0x30u
#define GALVOR_PCI_INTERRUPT_LINE 0x3Cu
#define GALVOR_PCI_INTERRUPT_PIN 0x3Du

/* A function's address spaces as numbered here: base address registers 0
 * to 5 at GALVOR_PCI_BASE_ADDRESS_0 + 4 * n, then the expansion ROM's. */
#define GALVOR_PCI_BASE_ADDRESSES 6u
#define GALVOR_PCI_ROM_SPACE 6u
#define GALVOR_PCI_ADDRESS_SPACES 7u

/* A base address register with bit 0 set decodes ports, its two low bits
 * flags; otherwise memory, its four low bits flags. */
#define GALVOR_PCI_BASE_ADDRESS_SPACE_IO 0x01u
#define GALVOR_PCI_BASE_ADDRESS_IO_MASK (~0x03u)
#define GALVOR_PCI_BASE_ADDRESS_MEM_MASK (~0x0Fu)

/* The configuration offset of address space n (0 to 6). */
static inline uint32_t GalvorPciSpaceOffset(uint32_t space) {
    return space == GALVOR_PCI_ROM_SPACE ? GALVOR_PCI_ROM_ADDRESS : GALVOR_PCI_BASE_ADDRESS_0 + 4u * space;
}

/* Whether a base address register's value decodes a range of the kind given
 * (memory or ports) at that base. */
static inline int GalvorPciDecodes(uint32_t baseAddressRegister, int memory, uint32_t base) {
    const int ports = (baseAddressRegister & GALVOR_PCI_BASE_ADDRESS_SPACE_IO) != 0;
    if (ports == (memory != 0)) return 0;
    return (baseAddressRegister & (ports ? GALVOR_PCI_BASE_ADDRESS_IO_MASK : GALVOR_PCI_BASE_ADDRESS_MEM_MASK)) == base;
}

/* The address space (0 to 6) that decodes a card's memory or port range:
 * the first one not yet taken (bit n of `taken` set: space n holds a range
 * already) whose base address register decodes the range's kind at its base;
 * GALVOR_PCI_ADDRESS_SPACES when none does. The register of each free space
 * is read, in order, with read(context, n), until one decodes the range. */
static inline uint32_t GalvorPciSpaceOf(uint32_t (*read)(void *context, uint32_t space), void *context,
                                        uint32_t taken, int memory, uint32_t base) {
    uint32_t space = 0;
    while (space < GALVOR_PCI_ADDRESS_SPACES &&
           (((taken >> space) & 1u) != 0 || !GalvorPciDecodes(read(context, space), memory, base))) {
        ++space;
    }
    return space;
}

/* The board: a PCI 9050 bridge carrying the board's subsystem ids. */
#define GALVOR_BOARD_VENDOR_ID 0x10B5u
#define GALVOR_BOARD_DEVICE_ID 0x9050u
#define GALVOR_BOARD_SUBSYSTEM_VENDOR_ID 0x2129u
#define GALVOR_BOARD_SUBSYSTEM_ID 0x9912u

#endif
