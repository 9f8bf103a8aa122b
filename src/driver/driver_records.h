// The driver's records and codes of galvor_driver.h under the names the
// library's code gives them.
#pragma once

#include <cstdint>

#include "galvor_driver.h"

namespace galvor {

using PciCardId = ::GalvorPciCardId;
using PciSlot = ::GalvorPciSlot;
using VersionRecord = ::GalvorVersionRecord;
using PciScanRecord = ::GalvorPciScanRecord;
using CardItem = ::GalvorCardItem;
using CardResources = ::GalvorCardResources;
using PciCardInfoRecord = ::GalvorPciCardInfoRecord;
using CardRegistrationRecord = ::GalvorCardRegistrationRecord;
using PciConfigRecord = ::GalvorPciConfigRecord;
using TransferRecord = ::GalvorTransferRecord;
using InterruptRecord = ::GalvorInterruptRecord;

// Unscoped, so a value converts to std::uint32_t without a cast.
enum CardItemType : std::uint32_t {
    ItemNone = GALVOR_ITEM_NONE,
    ItemInterrupt = GALVOR_ITEM_INTERRUPT,
    ItemMemory = GALVOR_ITEM_MEMORY,
    ItemIo = GALVOR_ITEM_IO,
};

// Only the byte forms of the buffer commands are named, because SpaceTransfer adds the
// TransferWidth to them: PortWriteBuf8 + 1 writes words. The two Imm32 commands are the kill
// command's choices in IntEnable, one for a port window and one for a mapped one.
enum TransferCommand : std::uint32_t {
    PortWriteImm32 = GALVOR_PORT_WRITE_IMM32,
    PortReadBuf8 = GALVOR_PORT_READ_BUF8,
    PortWriteBuf8 = GALVOR_PORT_WRITE_BUF8,
    MemWriteImm32 = GALVOR_MEM_WRITE_IMM32,
};

}  // namespace galvor
