"""Detection, open and close, registers, status and ids on simulated boards."""

from __future__ import annotations

import traceback
from typing import Any, Optional

import pytest

import galvor
import galvor.sim

from .support import returns_soon

BOARD_IDS = "10b5:9050 2129:9912"


def test_boards_lists_ids_and_locations(machine: galvor.sim.Machine) -> None:
    listed = [(info.number, str(info.ids), str(info.location)) for info in galvor.boards()]
    assert listed == [(1, BOARD_IDS, "01:00.0"), (2, BOARD_IDS, "01:01.0")]


def test_listing_while_a_board_is_open_keeps_it_open(machine: galvor.sim.Machine) -> None:
    # A fresh detection would forget the open board without closing it.
    with galvor.Board(1) as board:
        board.write8(0x10, 0x5A)
        assert [info.number for info in galvor.boards()] == [1, 2]
        assert board.status
        assert board.read8(0x10) == 0x5A
    assert machine.registrations == 0


def test_version_status_and_ids(machine: galvor.sim.Machine) -> None:
    assert galvor.library_version() == 0x102
    board = galvor.Board(2)
    assert (board.status, str(board.ids), board.closed) == (True, BOARD_IDS, False)
    board.close()
    assert (board.status, str(board.ids), board.closed) == (False, BOARD_IDS, True)
    board.close()  # closing again does nothing


@pytest.mark.parametrize(
    "write, read, offset, value",
    [
        ("write8", "read8", 0x10, 0xA5),
        ("write8", "read8", 0xFF, 0x5A),  # the board window's last byte
        ("write16", "read16", 0x12, 0xBEEF),
        ("write16", "read16", 0xFE, 0x1234),  # its last word
        ("write_bridge32", "read_bridge32", 0x00, 0x12345678),
        ("write_bridge32", "read_bridge32", 0x7C, 0xFFFFFFFF),  # the bridge's last register
    ],
)
def test_register_round_trip(machine: galvor.sim.Machine, write: str, read: str, offset: int, value: int) -> None:
    with galvor.Board(1) as board:
        getattr(board, write)(offset, value)
        assert getattr(board, read)(offset) == value


# call, arguments, the exception and its result code (None: refused before
# the library is called)
REFUSED: list[tuple[str, tuple[Any, ...], type[Exception], Optional[int]]] = [
    ("read8", (0x100,), galvor.AccessError, 24),  # beyond the 256-byte board window
    ("read16", (0x100,), galvor.AccessError, 24),
    ("write16", (0x100, 0), galvor.AccessError, 24),
    ("read_bridge32", (0x80,), galvor.AccessError, 24),  # beyond the bridge's 128 bytes
    ("write_bridge32", (0x80, 0), galvor.AccessError, 24),
    ("read16", (0x11,), ValueError, None),  # unaligned
    ("write16", (0x0F, 0xBEEF), ValueError, None),
    ("read_bridge32", (0x4E,), ValueError, None),
    ("write_bridge32", (0x7D, 0), ValueError, None),
    ("write8", (0x10, 0x100), ValueError, None),  # wider than the access
    ("write16", (0x10, 0x10000), ValueError, None),
    ("write_bridge32", (0x10, 1 << 32), ValueError, None),
    ("write8", (-1, 0), ValueError, None),
    ("read8", (1 << 32,), ValueError, None),
    ("read16", (1.0,), TypeError, None),
    ("on_interrupt", (None, "sideways"), ValueError, None),
]


@pytest.mark.parametrize("call, arguments, kind, code", REFUSED)
def test_refused_calls(
    machine: galvor.sim.Machine, call: str, arguments: tuple[Any, ...], kind: type[Exception], code: Optional[int]
) -> None:
    with galvor.Board(1) as board:
        with pytest.raises(kind) as raised:
            getattr(board, call)(*arguments)
        if code is not None:
            assert isinstance(raised.value, galvor.GalvorError) and raised.value.code == code
        assert board.read8(0x10) == 0  # nothing written, the board still usable


def test_public_names_belong_to_the_package() -> None:
    # What tracebacks, reprs and help() show.
    for name in galvor.__all__:
        public = getattr(galvor, name)
        assert getattr(public, "__module__", "galvor") == "galvor", name


@pytest.mark.parametrize(
    "value, shown",
    [
        (
            galvor.BoardIds(0x10B5, 0x9050, 0x2129, 0x9912),
            "BoardIds(vendor=0x10b5, device=0x9050, subsystem_vendor=0x2129, subsystem=0x9912)",
        ),
        (galvor.PciLocation(0x1A, 0x1F, 7), "PciLocation(bus=0x1a, device=0x1f, function=0x7)"),
        (galvor.sim.Request(3, 0x9538240F, b"\x01"), "Request(handle=3, code=0x9538240F, record=b'\\x01')"),
    ],
)
def test_reprs_show_ids_in_hex(value: object, shown: str) -> None:
    assert repr(value) == shown
    assert eval(shown, vars(galvor) | vars(galvor.sim)) == value  # a repr that reads back


def test_error_carries_code_name_text_and_the_call(machine: galvor.sim.Machine) -> None:
    with galvor.Board(1) as board, pytest.raises(OSError) as raised:
        board.read8(0x100)
    failure = raised.value
    assert isinstance(failure, galvor.AccessError)
    assert (failure.code, failure.name) == (24, "GALVOR_AccessFailed")
    assert failure.text.startswith("a register access could not be made")
    assert str(failure) == f"board 1: read8(0x100): GALVOR_AccessFailed (24): {failure.text}"
    shown = traceback.format_exception_only(type(failure), failure)
    assert shown == [f"galvor.AccessError: {failure}\n"]


@pytest.mark.parametrize(
    "number, kind, code, says",
    [
        (0, galvor.BoardOutOfRangeError, 19, "board 0: open: "),
        (3, galvor.BoardOutOfRangeError, 19, "board 3: open: "),  # detection counted two
        (9, galvor.BoardOutOfRangeError, 19, "board 9: open: "),
        (-1, ValueError, None, "board number -1 is outside 1 to 8"),
        (1 << 32, ValueError, None, "board number 4294967296 is outside 1 to 8"),
    ],
)
def test_opening_a_board_that_is_not_there(
    machine: galvor.sim.Machine, number: int, kind: type[Exception], code: Optional[int], says: str
) -> None:
    with pytest.raises(kind) as raised:
        galvor.Board(number)
    assert getattr(raised.value, "code", None) == code
    assert str(raised.value).startswith(says)
    assert machine.registrations == 0


def test_opening_an_open_board_fails_and_keeps_it(machine: galvor.sim.Machine) -> None:
    with galvor.Board(1) as board:
        with pytest.raises(galvor.OpenFailedError, match=r"open \(it is open already\).*\(17\)"):
            galvor.Board(1)
        board.write8(0x10, 7)
        assert board.read8(0x10) == 7


def test_without_a_driver_device() -> None:
    with pytest.raises(galvor.DriverOpenError, match=r"galvor\.sim\.Machine.*\(1\)"):
        galvor.boards()
    with pytest.raises(galvor.DriverOpenError):
        galvor.Board(1)


def test_interrupt_of_a_board_opened_without_it(machine: galvor.sim.Machine) -> None:
    with galvor.Board(1, interrupts=False) as board:
        with pytest.raises(galvor.InterruptError) as raised:
            board.enable()
        assert raised.value.code == 4
        assert machine.enabled_interrupts == 0
        # Nothing can come: a wait returns at once, however long it may take.
        for timeout in (None, 3600.0):
            waited = returns_soon(lambda: board.wait_interrupt(timeout), f"wait_interrupt({timeout}) after that")
            assert not waited


def test_enabling_twice_keeps_the_interrupt(machine: galvor.sim.Machine) -> None:
    with galvor.Board(1) as board:
        board.enable()
        with pytest.raises(galvor.InterruptError):
            board.enable()
        assert machine.enabled_interrupts == 1
        machine.raise_input(1)
        assert board.wait_interrupt(timeout=10)


# Every method of a closed Board, with its arguments.
METHODS: list[tuple[str, tuple[Any, ...]]] = [
    ("read8", (0,)),
    ("read16", (0,)),
    ("read_bridge32", (0,)),
    ("write8", (0, 0)),
    ("write16", (0, 0)),
    ("write_bridge32", (0, 0)),
    ("on_interrupt", (None,)),
    ("enable", ()),
    ("disable", ()),
    ("wait_interrupt", (0,)),
]


@pytest.mark.parametrize("call, arguments", METHODS)
def test_a_closed_board_refuses_every_call(
    machine: galvor.sim.Machine, call: str, arguments: tuple[Any, ...]
) -> None:
    board = galvor.Board(1)
    board.close()
    # Board 1 open again through another object: the closed one still refuses.
    with galvor.Board(1) as again:
        with pytest.raises(galvor.BoardNotOpenError) as raised:
            getattr(board, call)(*arguments)
        assert raised.value.code == 16
        assert again.status
