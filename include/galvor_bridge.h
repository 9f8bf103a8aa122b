/* Registers of the PCI 9050 bridge on every board, as the hardware defines
 * them. The bridge decodes its 128-byte register file through two windows:
 * BAR0 (memory) and BAR1 (ports). The library masks, enables and watches a
 * board's interrupt through the interrupt control register: the kernel
 * driver's kill command writes 0 to it when an interrupt comes, the library
 * writes the enabling value of the board's mode back once the local input is
 * inactive again.
 */
#ifndef GALVOR_BRIDGE_H
#define GALVOR_BRIDGE_H

/* A board's address spaces (see galvor_pci.h) as the library uses them: the
 * bridge's registers through space 0, whether BAR0 decodes memory or ports,
 * and through space 1, its I/O window (BAR1), where the kill command writes;
 * the board's own register window through space 2. */
#define GALVOR_BRIDGE_REGISTER_SPACE 0u
#define GALVOR_BRIDGE_IO_REGISTER_SPACE 1u
#define GALVOR_BOARD_REGISTER_SPACE 2u

/* The size of the register file, as both windows decode it. */
#define GALVOR_BRIDGE_REGISTER_BYTES 128u

/* The interrupt control and status register's offset in the register file. */
#define GALVOR_BRIDGE_INTERRUPT_CONTROL 0x4Cu

/* Its bits. The two status bits are read-only: the bridge drives them from
 * its local interrupt inputs. The polarity bit tells the bridge which level
 * of local input 1 is active. */
#define GALVOR_BRIDGE_LOCAL1_ENABLE 0x01u
#define GALVOR_BRIDGE_LOCAL1_ACTIVE_HIGH 0x02u
#define GALVOR_BRIDGE_LOCAL1_ACTIVE 0x04u
#define GALVOR_BRIDGE_LOCAL2_ACTIVE 0x20u
#define GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE 0x40u
#define GALVOR_BRIDGE_SOFTWARE_INTERRUPT 0x80u

/* Both set, the bridge passes local interrupt 1 on as the PCI interrupt:
 * what both modes' enabling values hold and the kill command clears. */
#define GALVOR_BRIDGE_LOCAL1_PASSED (GALVOR_BRIDGE_LOCAL1_ENABLE | GALVOR_BRIDGE_PCI_INTERRUPT_ENABLE)

#endif
