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
 * GalvorPciConfigRecord.buffer, GalvorTransferRecord.data,
 * GalvorInterruptRecord.commandList, GalvorCardItem.userAddress) are 64 bits
 * wide and everything after them moves up.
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

/* Layout checks that C99 takes as well as C++: in C, an array of negative
 * size fails to compile. */
#ifdef __cplusplus
#define GALVOR_LAYOUT_ASSERT(condition) static_assert(condition, #condition)
#else
#define GALVOR_LAYOUT_JOIN(a, b) a##b
#define GALVOR_LAYOUT_NAME(line) GALVOR_LAYOUT_JOIN(GalvorLayoutCheck, line)
#define GALVOR_LAYOUT_ASSERT(condition) typedef char GALVOR_LAYOUT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The address of the issuer's own storage, as a record field holds it, and
 * the storage a field names, in the issuer's process. */
static inline GalvorAddress GalvorAddressOf(const void *storage) { return (GalvorAddress)(uintptr_t)storage; }
static inline void *GalvorStorageAt(GalvorAddress address) { return (void *)(uintptr_t)address; }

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

/* The first driver version whose requests and records are these: an older
 * one is refused. */
#define GALVOR_LOWEST_DRIVER_VERSION 412u

#define GALVOR_MAX_SCAN_CARDS 30
#define GALVOR_MAX_CARD_ITEMS 20
/* The most transfer commands an interrupt enable's list may hold; a longer
 * list is refused with enable-ok 0. */
#define GALVOR_MAX_INTERRUPT_COMMANDS 16u
/* A configuration request moves 1 to this many bytes; any other count is
 * refused and moves nothing. */
#define GALVOR_MAX_CONFIG_BYTES 4u
/* The driver gives each registered memory range a transfer address of its
 * own, naturally aligned, from here up, so that transfer commands name the
 * range apart from any bus address. */
#define GALVOR_FIRST_TRANSFER_ADDRESS 0x10000000u

/* Resource item types (GalvorCardItem.type). */
#define GALVOR_ITEM_NONE 0u
#define GALVOR_ITEM_INTERRUPT 1u
#define GALVOR_ITEM_MEMORY 2u
#define GALVOR_ITEM_IO 3u

/* Transfer commands (GalvorTransferRecord.command). Buffer commands move the
 * record's byte count between the address and the buffer the data field
 * points to, in units of their width: the byte command's code plus 0 for
 * bytes, 1 for words, 2 for dwords. Immediate commands write the data field
 * itself. */
#define GALVOR_PORT_WRITE_IMM32 15u
#define GALVOR_PORT_READ_BUF8 20u
#define GALVOR_PORT_READ_BUF16 21u
#define GALVOR_PORT_READ_BUF32 22u
#define GALVOR_PORT_WRITE_BUF8 23u
#define GALVOR_PORT_WRITE_BUF16 24u
#define GALVOR_PORT_WRITE_BUF32 25u
#define GALVOR_MEM_WRITE_IMM32 35u

/* GalvorInterruptRecord.options bit the library sets when it enables an
 * interrupt. */
#define GALVOR_INTERRUPT_OPTIONS 2u

#pragma pack(push, 1)

typedef struct GalvorPciCardId {
    uint32_t vendor;
    uint32_t device;
} GalvorPciCardId;

/* A function's location. The bus number holds the bus in its low 8 bits
 * and the PCI domain above them: 0 from a driver that knows one domain. */
typedef struct GalvorPciSlot {
    uint32_t bus;
    uint32_t slot;
    uint32_t function;
} GalvorPciSlot;

typedef struct GalvorVersionRecord {
    uint32_t version; /* out */
    uint8_t reserved[100];
} GalvorVersionRecord;

typedef struct GalvorPciScanRecord {
    GalvorPciCardId searchId; /* in */
    uint32_t cardCount; /* out, at most 30 */
    uint8_t reserved[240];
    GalvorPciSlot cardSlots[GALVOR_MAX_SCAN_CARDS]; /* out, in the driver's order */
} GalvorPciScanRecord;

typedef struct GalvorCardItem {
    uint32_t type;         /* GALVOR_ITEM_... */
    uint32_t notShareable; /* interrupt items: 0 when registered with the interrupt */
    uint32_t base;         /* memory: physical base; port: first port */
    uint32_t length;       /* memory and port: length in bytes */
    /* Word 2, by type: memory items the address that transfer commands
     * take, interrupt items the handle that names the interrupt in a
     * GalvorInterruptRecord. */
    union {
        uint32_t transferAddress;
        uint32_t interruptHandle;
    } word2;
    GalvorAddress userAddress; /* memory: where the range is mapped into the process */
    uint32_t unused;
} GalvorCardItem;

typedef struct GalvorCardResources {
    uint32_t itemCount; /* at most 20 */
    GalvorCardItem items[GALVOR_MAX_CARD_ITEMS];
} GalvorCardResources;

typedef struct GalvorPciCardInfoRecord {
    GalvorPciSlot slot;            /* in, and the card's location after the request */
    GalvorCardResources resources; /* out */
} GalvorPciCardInfoRecord;

typedef struct GalvorCardRegistrationRecord {
    GalvorCardResources resources; /* in; out: the items' addresses and handles */
    uint32_t checkOnly;      /* in: 0, register for real */
    uint32_t cardHandle;     /* out: non-zero when registered */
    uint8_t reserved[136];
} GalvorCardRegistrationRecord;

typedef struct GalvorPciConfigRecord {
    GalvorPciSlot slot;         /* in */
    GalvorAddress buffer; /* in: the issuer's buffer */
    uint32_t offset;      /* in: byte offset in configuration space */
    uint32_t byteCount;   /* in: the bytes to move, 1 to GALVOR_MAX_CONFIG_BYTES (the library reads 4) */
    uint32_t readFlag;    /* in: 1 read, 0 write (the library only reads) */
    uint32_t reserved;
} GalvorPciConfigRecord;

typedef struct GalvorTransferRecord {
    uint32_t command;       /* GALVOR_PORT_... or GALVOR_MEM_... */
    uint32_t address;       /* port number, or the range's transfer address, offset added */
    uint32_t byteCount;     /* buffer commands: bytes to move */
    uint32_t autoIncrement; /* 1 in a transfer request, 0 in an interrupt command */
    uint32_t options;       /* 0 */
    GalvorAddress data;     /* buffer address, or the immediate value */
} GalvorTransferRecord;

typedef struct GalvorInterruptRecord {
    uint32_t interruptHandle; /* in: the interrupt item's handle */
    uint32_t options;         /* in: GALVOR_INTERRUPT_OPTIONS */
    GalvorAddress commandList;/* in: GalvorTransferRecord commands run on each interrupt */
    uint32_t commandCount;    /* in */
    uint32_t reserved[4];
    uint32_t enableOk;       /* out, InterruptEnable: non-zero when enabled */
    uint32_t interruptCount; /* out, InterruptWait */
    uint32_t lostCount;      /* out, InterruptWait */
    uint32_t stopped;        /* out, InterruptWait: non-zero when ended by a disable */
} GalvorInterruptRecord;

#pragma pack(pop)

/* A location's PCI domain and bus, and the location of a function. */
static inline uint32_t GalvorSlotDomain(GalvorPciSlot slot) { return slot.bus >> 8; }
static inline uint32_t GalvorSlotBus(GalvorPciSlot slot) { return slot.bus & 0xFFu; }
static inline GalvorPciSlot GalvorSlotAt(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
    const GalvorPciSlot slot = {domain << 8 | bus, device, function};
    return slot;
}

/* The items of a resource list that count: the driver reads and writes no
 * more than the record holds, whatever its count says. */
static inline uint32_t GalvorValidItems(const GalvorCardResources *resources) {
    return resources->itemCount < GALVOR_MAX_CARD_ITEMS ? resources->itemCount : GALVOR_MAX_CARD_ITEMS;
}

/* Whether an item names a resource of a card: a range or an interrupt. A
 * registration whose items name none registers without taking any card. */
static inline int GalvorItemHoldsResource(const GalvorCardItem *item) {
    return item->type == GALVOR_ITEM_MEMORY || item->type == GALVOR_ITEM_IO || item->type == GALVOR_ITEM_INTERRUPT;
}

/* The registration match. A registration names a card by the items its
 * card info listed, each in its place: the same type, base and length,
 * except that an interrupt may be left out (sent as GALVOR_ITEM_NONE).
 * Places past a list's count hold no item. */
static inline int GalvorSameItem(const GalvorCardItem *listed, const GalvorCardItem *sent) {
    if (sent->type == GALVOR_ITEM_NONE) return listed->type == GALVOR_ITEM_NONE || listed->type == GALVOR_ITEM_INTERRUPT;
    return sent->type == listed->type && sent->base == listed->base && sent->length == listed->length;
}
static inline int GalvorSameResources(const GalvorCardResources *listed, const GalvorCardResources *sent) {
    const GalvorCardItem none = {GALVOR_ITEM_NONE, 0, 0, 0, {0}, 0, 0};
    uint32_t i;
    for (i = 0; i < GALVOR_MAX_CARD_ITEMS; ++i) {
        const GalvorCardItem *listedItem = i < GalvorValidItems(listed) ? &listed->items[i] : &none;
        const GalvorCardItem *sentItem = i < GalvorValidItems(sent) ? &sent->items[i] : &none;
        if (!GalvorSameItem(listedItem, sentItem)) return 0;
    }
    return 1;
}

/* Whether the driver serves a configuration request's byte count. */
static inline int GalvorConfigCountServed(const GalvorPciConfigRecord *record) {
    return record->byteCount >= 1 && record->byteCount <= GALVOR_MAX_CONFIG_BYTES;
}

/* The record of a read of the four configuration bytes at an offset of a
 * card's configuration space into the issuer's buffer. */
static inline GalvorPciConfigRecord GalvorConfigReadRecord(GalvorPciSlot slot, uint32_t offset, uint32_t *buffer) {
    const GalvorPciConfigRecord record = {slot, GalvorAddressOf(buffer), offset, (uint32_t)sizeof *buffer, 1, 0};
    return record;
}

/* What a transfer command does: a port or a memory command, a read or a
 * write, an immediate value or a buffer, and the width of its unit in bytes;
 * width 0 for a code that is no command. */
typedef struct GalvorTransferShape {
    uint8_t port;
    uint8_t read;
    uint8_t immediate;
    uint8_t width;
} GalvorTransferShape;

static inline GalvorTransferShape GalvorTransferShapeOf(uint32_t command) {
    GalvorTransferShape shape = {0, 0, 0, 0};
    switch (command) {
        case GALVOR_PORT_WRITE_IMM32: shape.port = 1; shape.immediate = 1; shape.width = 4; break;
        case GALVOR_PORT_READ_BUF8: shape.port = 1; shape.read = 1; shape.width = 1; break;
        case GALVOR_PORT_READ_BUF16: shape.port = 1; shape.read = 1; shape.width = 2; break;
        case GALVOR_PORT_READ_BUF32: shape.port = 1; shape.read = 1; shape.width = 4; break;
        case GALVOR_PORT_WRITE_BUF8: shape.port = 1; shape.width = 1; break;
        case GALVOR_PORT_WRITE_BUF16: shape.port = 1; shape.width = 2; break;
        case GALVOR_PORT_WRITE_BUF32: shape.port = 1; shape.width = 4; break;
        case GALVOR_MEM_WRITE_IMM32: shape.immediate = 1; shape.width = 4; break;
        default: break;
    }
    return shape;
}

/* The size of the record that goes with a request code in this process's
 * layout; 0 for a code that is no request. */
static inline uint32_t GalvorRequestRecordSize(uint32_t code) {
    switch (code) {
        case GALVOR_REQUEST_VERSION: return (uint32_t)sizeof(GalvorVersionRecord);
        case GALVOR_REQUEST_PCI_SCAN: return (uint32_t)sizeof(GalvorPciScanRecord);
        case GALVOR_REQUEST_PCI_CARD_INFO: return (uint32_t)sizeof(GalvorPciCardInfoRecord);
        case GALVOR_REQUEST_CARD_REGISTER:
        case GALVOR_REQUEST_CARD_UNREGISTER: return (uint32_t)sizeof(GalvorCardRegistrationRecord);
        case GALVOR_REQUEST_PCI_CONFIG: return (uint32_t)sizeof(GalvorPciConfigRecord);
        case GALVOR_REQUEST_TRANSFER: return (uint32_t)sizeof(GalvorTransferRecord);
        case GALVOR_REQUEST_INTERRUPT_ENABLE:
        case GALVOR_REQUEST_INTERRUPT_WAIT:
        case GALVOR_REQUEST_INTERRUPT_DISABLE: return (uint32_t)sizeof(GalvorInterruptRecord);
        default: return 0;
    }
}

/* The address width adds this many bytes after each address field. */
#define GALVOR_ADDRESS_EXTRA (sizeof(GalvorAddress) - 4)

GALVOR_LAYOUT_ASSERT(sizeof(GalvorPciCardId) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciCardId, device) == 4);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorPciSlot) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciSlot, slot) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciSlot, function) == 8);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorVersionRecord) == 104);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorVersionRecord, reserved) == 4);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorPciScanRecord) == 612);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciScanRecord, cardCount) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciScanRecord, reserved) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciScanRecord, cardSlots) == 252);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorCardItem) == 28 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardItem, notShareable) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardItem, base) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardItem, length) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardItem, word2) == 16);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardItem, userAddress) == 20);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardItem, unused) == 24 + GALVOR_ADDRESS_EXTRA);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorCardResources) == 4 + 20 * sizeof(GalvorCardItem));
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardResources, items) == 4);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorPciCardInfoRecord) == 12 + sizeof(GalvorCardResources));
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciCardInfoRecord, resources) == 12);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorCardRegistrationRecord) == sizeof(GalvorCardResources) + 144);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardRegistrationRecord, checkOnly) == sizeof(GalvorCardResources));
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardRegistrationRecord, cardHandle) == sizeof(GalvorCardResources) + 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorCardRegistrationRecord, reserved) == sizeof(GalvorCardResources) + 8);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorPciConfigRecord) == 32 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciConfigRecord, buffer) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciConfigRecord, offset) == 16 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciConfigRecord, byteCount) == 20 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciConfigRecord, readFlag) == 24 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorPciConfigRecord, reserved) == 28 + GALVOR_ADDRESS_EXTRA);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorTransferRecord) == 24 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorTransferRecord, address) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorTransferRecord, byteCount) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorTransferRecord, autoIncrement) == 12);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorTransferRecord, options) == 16);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorTransferRecord, data) == 20);

GALVOR_LAYOUT_ASSERT(sizeof(GalvorInterruptRecord) == 48 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, options) == 4);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, commandList) == 8);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, commandCount) == 12 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, reserved) == 16 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, enableOk) == 32 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, interruptCount) == 36 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, lostCount) == 40 + GALVOR_ADDRESS_EXTRA);
GALVOR_LAYOUT_ASSERT(offsetof(GalvorInterruptRecord, stopped) == 44 + GALVOR_ADDRESS_EXTRA);

#if !GALVOR_WIDE_LAYOUT
/* The driver's own record sizes, as a 32-bit process sends them. */
GALVOR_LAYOUT_ASSERT(sizeof(GalvorPciCardInfoRecord) == 576);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorCardRegistrationRecord) == 708);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorPciConfigRecord) == 32);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorTransferRecord) == 24);
GALVOR_LAYOUT_ASSERT(sizeof(GalvorInterruptRecord) == 48);
#endif

#ifdef __cplusplus
}
#endif

#endif
