/* Requests of the kernel driver and their records: the wire format between
 * the library and whatever serves the driver device (the real driver, the
 * simulator, or a device model of the program's own).
 *
 * Every field is a little-endian unsigned 32-bit word, packed. The issuer
 * clears a record, fills in its own fields and the driver writes its results
 * into the same record.
 *
 * Layouts. A 32-bit process uses the driver's own layout, with 32-bit
 * addresses. A 64-bit process cannot put an address into 32 bits, so there
 * the fields that hold an address of the calling process (GalvorAddress:
 * PciConfigRecord.buffer, TransferRecord.data, InterruptRecord.commandList,
 * CardItem.userAddress) are 64 bits wide and everything after them moves up.
 * The offsets of both layouts are asserted below.
 */
#ifndef GALVOR_DRIVER_H
#define GALVOR_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#if UINTPTR_MAX > 0xFFFFFFFFu
#define GALVOR_WIDE_LAYOUT 1
typedef uint64_t GalvorAddress;
#else
#define GALVOR_WIDE_LAYOUT 0
typedef uint32_t GalvorAddress;
#endif

#ifdef __cplusplus
#define GALVOR_LAYOUT_ASSERT(condition) static_assert(condition, #condition)
extern "C" {
#else
#define GALVOR_LAYOUT_ASSERT(condition) _Static_assert(condition, #condition)
#endif

/* The address of the issuer's own storage, as a record field holds it. */
static inline GalvorAddress GalvorAddressOf(const void* storage) {
    return (GalvorAddress)(uintptr_t)storage;
}

/* Request codes: device I/O control codes of device type 0x9538, any
 * access, method neither. */
#define GALVOR_REQUEST_VERSION 0x95382443u
#define GALVOR_REQUEST_PCI_SCAN 0x9538243Bu
#define GALVOR_REQUEST_PCI_CARD_INFO 0x9538243Fu
#define GALVOR_REQUEST_CARD_REGISTER 0x953824B3u
#define GALVOR_REQUEST_CARD_UNREGISTER 0x953824AFu
#define GALVOR_REQUEST_PCI_CONFIG 0x9538246Bu
#define GALVOR_REQUEST_TRANSFER 0x9538240Fu
#define GALVOR_REQUEST_INTERRUPT_ENABLE 0x9538247Bu
#define GALVOR_REQUEST_INTERRUPT_WAIT 0x95382487u
#define GALVOR_REQUEST_INTERRUPT_DISABLE 0x9538247Fu

#define GALVOR_MAX_SCAN_CARDS 30
#define GALVOR_MAX_CARD_ITEMS 20

/* Resource item types. */
enum CardItemType { ItemNone = 0, ItemInterrupt = 1, ItemMemory = 2, ItemIo = 3 };

/* Transfer commands. Buffer commands move the record's byte count between
 * the address and the buffer the data field points to; immediate commands
 * write the data field itself. */
enum TransferCommand {
    PortWriteImm32 = 15,
    PortReadBuf8 = 20,
    PortReadBuf16 = 21,
    PortReadBuf32 = 22,
    PortWriteBuf8 = 23,
    PortWriteBuf16 = 24,
    PortWriteBuf32 = 25,
    MemWriteImm32 = 35
};

/* InterruptRecord.options bit the library sets when it enables an interrupt. */
#define GALVOR_INTERRUPT_OPTIONS 2u

#pragma pack(push, 1)

typedef struct PciCardId {
    uint32_t vendor;
    uint32_t device;
} PciCardId;

typedef struct PciSlot {
    uint32_t bus;
    uint32_t slot;
    uint32_t function;
} PciSlot;

typedef struct VersionRecord {
    uint32_t version; /* out */
    uint8_t reserved[100];
} VersionRecord;

typedef struct PciScanRecord {
    PciCardId searchId; /* in */
    uint32_t cardCount; /* out, at most 30 */
    uint8_t reserved[240];
    PciSlot cardSlots[GALVOR_MAX_SCAN_CARDS]; /* out, in the driver's order */
} PciScanRecord;

typedef struct CardItem {
    uint32_t type;         /* a CardItemType */
    uint32_t notShareable; /* interrupt items: 0 when registered with the interrupt */
    uint32_t base;         /* memory: physical base; port: first port */
    uint32_t length;       /* memory and port: length in bytes */
    union {
        uint32_t transferAddress; /* memory: the address transfer commands take */
        uint32_t interruptHandle; /* interrupt: names the interrupt in an InterruptRecord */
    };
    GalvorAddress userAddress; /* memory: where the range is mapped into the process */
    uint32_t unused;
} CardItem;

typedef struct CardResources {
    uint32_t itemCount; /* at most 20 */
    CardItem items[GALVOR_MAX_CARD_ITEMS];
} CardResources;

typedef struct PciCardInfoRecord {
    PciSlot slot;            /* in, and the card's location after the request */
    CardResources resources; /* out */
} PciCardInfoRecord;

typedef struct CardRegistrationRecord {
    CardResources resources; /* in; out: the items' addresses and handles */
    uint32_t checkOnly;      /* in: 0, register for real */
    uint32_t cardHandle;     /* out: non-zero when registered */
    uint8_t reserved[136];
} CardRegistrationRecord;

typedef struct PciConfigRecord {
    PciSlot slot;         /* in */
    GalvorAddress buffer; /* in: the issuer's buffer */
    uint32_t offset;      /* in: byte offset in configuration space */
    uint32_t byteCount;   /* in: 4 */
    uint32_t readFlag;    /* in: 1, read */
    uint32_t reserved;
} PciConfigRecord;

typedef struct TransferRecord {
    uint32_t command;       /* a TransferCommand */
    uint32_t address;       /* port number, or the range's transfer address, offset added */
    uint32_t byteCount;     /* buffer commands: bytes to move */
    uint32_t autoIncrement; /* 1 in a transfer request, 0 in an interrupt command */
    uint32_t options;       /* 0 */
    GalvorAddress data;     /* buffer address, or the immediate value */
} TransferRecord;

typedef struct InterruptRecord {
    uint32_t interruptHandle; /* in: the interrupt item's handle */
    uint32_t options;         /* in: GALVOR_INTERRUPT_OPTIONS */
    GalvorAddress commandList;/* in: TransferRecord commands run on each interrupt */
    uint32_t commandCount;    /* in */
    uint32_t reserved[4];
    uint32_t enableOk;       /* out, InterruptEnable: non-zero when enabled */
    uint32_t interruptCount; /* out, InterruptWait */
    uint32_t lostCount;      /* out, InterruptWait */
    uint32_t stopped;        /* out, InterruptWait: non-zero when ended by a disable */
} InterruptRecord;

#pragma pack(pop)

/* The record of a read of the four configuration bytes at an offset of a
 * card's configuration space into the issuer's buffer. */
static inline PciConfigRecord GalvorConfigReadRecord(PciSlot slot, uint32_t offset, uint32_t* buffer) {
    const PciConfigRecord record = {slot, GalvorAddressOf(buffer), offset, (uint32_t)sizeof *buffer, 1, 0};
    return record;
}

/* The address width adds this many bytes after each address field. */
#define GALVOR_ADDRESS_EXTRA (sizeof(GalvorAddress) - 4)

GALVOR_LAYOUT_ASSERT(sizeof(PciCardId) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(PciCardId, device) == 4);
GALVOR_LAYOUT_ASSERT(sizeof(PciSlot) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(PciSlot, slot) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(PciSlot, function) == 8);

GALVOR_LAYOUT_ASSERT(sizeof(VersionRecord) == 104);
GALVOR_LAYOUT_ASSERT(offsetof(VersionRecord, reserved) == 4);

GALVOR_LAYOUT_ASSERT(sizeof(PciScanRecord) == 612);
GALVOR_LAYOUT_ASSERT(offsetof(PciScanRecord, cardCount) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(PciScanRecord, reserved) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(PciScanRecord, cardSlots) == 252);

GALVOR_LAYOUT_ASSERT(sizeof(CardItem) == 28 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(CardItem, notShareable) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(CardItem, base) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(CardItem, length) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(CardItem, transferAddress) == 16);
GALVOR_LAYOUT_ASSERT(offsetof(CardItem, interruptHandle) == 16);
GALVOR_LAYOUT_ASSERT(offsetof(CardItem, userAddress) == 20);
GALVOR_LAYOUT_ASSERT(offsetof(CardItem, unused) == 24 + GALVOR_ADDRESS_EXTRA);

GALVOR_LAYOUT_ASSERT(sizeof(CardResources) == 4 + 20 * sizeof(CardItem));
GALVOR_LAYOUT_ASSERT(offsetof(CardResources, items) == 4);

GALVOR_LAYOUT_ASSERT(sizeof(PciCardInfoRecord) == 12 + sizeof(CardResources));
GALVOR_LAYOUT_ASSERT(offsetof(PciCardInfoRecord, resources) == 12);

GALVOR_LAYOUT_ASSERT(sizeof(CardRegistrationRecord) == sizeof(CardResources) + 144);
GALVOR_LAYOUT_ASSERT(offsetof(CardRegistrationRecord, checkOnly) == sizeof(CardResources));
GALVOR_LAYOUT_ASSERT(offsetof(CardRegistrationRecord, cardHandle) == sizeof(CardResources) + 4);
GALVOR_LAYOUT_ASSERT(offsetof(CardRegistrationRecord, reserved) == sizeof(CardResources) + 8);

GALVOR_LAYOUT_ASSERT(sizeof(PciConfigRecord) == 32 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(PciConfigRecord, buffer) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(PciConfigRecord, offset) == 16 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(PciConfigRecord, byteCount) == 20 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(PciConfigRecord, readFlag) == 24 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(PciConfigRecord, reserved) == 28 + GALVOR_ADDRESS_EXTRA);

GALVOR_LAYOUT_ASSERT(sizeof(TransferRecord) == 24 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(TransferRecord, address) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(TransferRecord, byteCount) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(TransferRecord, autoIncrement) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(TransferRecord, options) == 16);
GALVOR_LAYOUT_ASSERT(offsetof(TransferRecord, data) == 20);

GALVOR_LAYOUT_ASSERT(sizeof(InterruptRecord) == 48 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, options) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, commandList) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, commandCount) == 12 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, reserved) == 16 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, enableOk) == 32 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, interruptCount) == 36 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, lostCount) == 40 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(InterruptRecord, stopped) == 44 + GALVOR_ADDRESS_EXTRA);

#if !GALVOR_WIDE_LAYOUT
/* The driver's own record sizes, as a 32-bit process sends them. */
GALVOR_LAYOUT_ASSERT(sizeof(PciCardInfoRecord) == 576);
GALVOR_LAYOUT_ASSERT(sizeof(CardRegistrationRecord) == 708);
GALVOR_LAYOUT_ASSERT(sizeof(PciConfigRecord) == 32);
GALVOR_LAYOUT_ASSERT(sizeof(TransferRecord) == 24);
GALVOR_LAYOUT_ASSERT(sizeof(InterruptRecord) == 48);
#endif

#ifdef __cplusplus
}
#endif

#endif
