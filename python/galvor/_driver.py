"""Driver requests of the package's own, for what the exports do not give:
where the boards sit on the PCI bus. They go to a driver device table
(``GalvorDevice``) with the records of galvor_driver.h, in this process's
layout: fields that hold an address are as wide as a pointer.
"""

from __future__ import annotations

from typing import Any, NamedTuple

from ._library import ffi

# Request codes.
REQUEST_VERSION = 0x95382443
REQUEST_PCI_SCAN = 0x9538243B
REQUEST_PCI_CARD_INFO = 0x9538243F
REQUEST_CARD_REGISTER = 0x953824B3
REQUEST_CARD_UNREGISTER = 0x953824AF
REQUEST_PCI_CONFIG = 0x9538246B
REQUEST_TRANSFER = 0x9538240F
REQUEST_INTERRUPT_ENABLE = 0x9538247B
REQUEST_INTERRUPT_WAIT = 0x95382487
REQUEST_INTERRUPT_DISABLE = 0x9538247F

REQUEST_NAMES = {
    REQUEST_VERSION: "VERSION",
    REQUEST_PCI_SCAN: "PCI_SCAN",
    REQUEST_PCI_CARD_INFO: "PCI_CARD_INFO",
    REQUEST_CARD_REGISTER: "CARD_REGISTER",
    REQUEST_CARD_UNREGISTER: "CARD_UNREGISTER",
    REQUEST_PCI_CONFIG: "PCI_CONFIG",
    REQUEST_TRANSFER: "TRANSFER",
    REQUEST_INTERRUPT_ENABLE: "INTERRUPT_ENABLE",
    REQUEST_INTERRUPT_WAIT: "INTERRUPT_WAIT",
    REQUEST_INTERRUPT_DISABLE: "INTERRUPT_DISABLE",
}

MAX_SCAN_CARDS = 30

# The board: a 9050 bridge that carries the board's subsystem ids, which
# sit in configuration space as one dword.
BOARD_VENDOR_ID = 0x10B5
BOARD_DEVICE_ID = 0x9050
BOARD_SUBSYSTEM_VENDOR_ID = 0x2129
BOARD_SUBSYSTEM_ID = 0x9912
PCI_SUBSYSTEM_VENDOR_ID = 0x2C

ffi.cdef(
    f"""
    typedef uintptr_t GalvorAddress;
    typedef struct GalvorPciCardId {{
        uint32_t vendor;
        uint32_t device;
    }} GalvorPciCardId;
    typedef struct GalvorPciSlot {{
        uint32_t bus;
        uint32_t slot;
        uint32_t function;
    }} GalvorPciSlot;
    typedef struct GalvorPciScanRecord {{
        GalvorPciCardId searchId;
        uint32_t cardCount;
        uint8_t reserved[240];
        GalvorPciSlot cardSlots[{MAX_SCAN_CARDS}];
    }} GalvorPciScanRecord;
    typedef struct GalvorPciConfigRecord {{
        GalvorPciSlot slot;
        GalvorAddress buffer;
        uint32_t offset;
        uint32_t byteCount;
        uint32_t readFlag;
        uint32_t reserved;
    }} GalvorPciConfigRecord;
    """,
    packed=True,
)


class PciLocation(NamedTuple):
    """Where a card sits on the PCI bus; shown as bus:device.function in hex."""

    bus: int
    device: int
    function: int

    def __str__(self) -> str:
        return f"{self.bus:02x}:{self.device:02x}.{self.function:x}"

    def __repr__(self) -> str:
        return f"PciLocation(bus=0x{self.bus:02x}, device=0x{self.device:02x}, function=0x{self.function:x})"


def board_locations(device: Any) -> list[PciLocation]:
    """The boards' locations in board order, asked of a GalvorDevice: board
    n is the n-th card of the driver's scan for the bridge whose subsystem
    ids are the board's. Empty when the device cannot be opened."""
    handle = device.open(device.context)
    if handle < 0:
        return []
    try:

        def request(code: int, record: Any) -> None:
            device.control(device.context, handle, code, record, ffi.sizeof(record[0]))

        scan = ffi.new("GalvorPciScanRecord *", {"searchId": {"vendor": BOARD_VENDOR_ID, "device": BOARD_DEVICE_ID}})
        request(REQUEST_PCI_SCAN, scan)
        subsystem = ffi.new("uint32_t *")
        locations = []
        for slot in scan.cardSlots[0 : min(scan.cardCount, MAX_SCAN_CARDS)]:
            subsystem[0] = 0
            config = ffi.new(
                "GalvorPciConfigRecord *",
                {
                    "slot": slot,
                    "buffer": int(ffi.cast("uintptr_t", subsystem)),
                    "offset": PCI_SUBSYSTEM_VENDOR_ID,
                    "byteCount": ffi.sizeof("uint32_t"),
                    "readFlag": 1,
                },
            )
            request(REQUEST_PCI_CONFIG, config)
            if subsystem[0] == BOARD_SUBSYSTEM_ID << 16 | BOARD_SUBSYSTEM_VENDOR_ID:
                locations.append(PciLocation(slot.bus, slot.slot, slot.function))
        return locations
    finally:
        device.close(device.context, handle)
