"""Boards: detection, open and close, registers, interrupts, and the clean
exit.

Detection forgets boards that are open without closing them, so the
package detects afresh only while it has no board open; otherwise it keeps
the board numbers of its last detection.

A board's interrupt comes to a C callback of the package's own, one per
board number for the life of the process (the library keeps a callback
installed after a close, so it must never be freed). It runs on the
library's thread for that board, runs the board's handler, reports what
the handler raised through ``galvor.interrupt_excepthook`` while still
counted as the handler's thread, and counts the interrupt for
``wait_interrupt``.

Calls that change a board's state are made one at a time from application
threads. A handler's calls go straight to the library instead: the
application thread may be waiting in a disable or a close for that very
handler to return, and the library answers calls from a callback without
waiting for its own thread.
"""

from __future__ import annotations

import atexit
import operator
import sys
import threading
import traceback
from types import TracebackType
from typing import Any, Callable, NamedTuple, Optional

from . import _driver, _library
from ._library import ffi
from ._results import BOARD_NOT_OPEN, BOARD_OUT_OF_RANGE, NO_ERROR, BoardNotOpenError, GalvorError, error

_MAX_WORD = 0xFFFFFFFF
MAX_BOARDS = 8
_INTERRUPT_MODES = {"high": 1, "low": 2}

_state_lock = threading.RLock()  # application threads' state changes
_open_boards: dict[int, Board] = {}
_callbacks: dict[int, Any] = {}  # board number: its C callback, kept for the life of the process
_callbacks_lock = threading.Lock()
_callback_threads: dict[int, int] = {}  # thread: the board whose handler it runs now
_location_device: Any = None  # the GalvorDevice to ask for the boards' PCI locations


class BoardIds(NamedTuple):
    """A board's PCI ids; shown in hex, as lspci shows them."""

    vendor: int
    device: int
    subsystem_vendor: int
    subsystem: int

    def __str__(self) -> str:
        return f"{self.vendor:04x}:{self.device:04x} {self.subsystem_vendor:04x}:{self.subsystem:04x}"

    def __repr__(self) -> str:
        return (
            f"BoardIds(vendor=0x{self.vendor:04x}, device=0x{self.device:04x},"
            f" subsystem_vendor=0x{self.subsystem_vendor:04x}, subsystem=0x{self.subsystem:04x})"
        )


class BoardInfo(NamedTuple):
    """A detected board: its number, its ids and where it sits on the PCI
    bus (None where the package cannot ask the driver: it asks the
    simulator; the library does not hand locations out)."""

    number: int
    ids: BoardIds
    location: Optional[_driver.PciLocation]


class InterruptHookArgs(NamedTuple):
    """What ``galvor.interrupt_excepthook`` is given: the board whose
    handler raised and what it raised."""

    board: int
    exc_type: type[BaseException]
    exc_value: BaseException
    exc_traceback: Optional[TracebackType]


def print_interrupt_exception(args: InterruptHookArgs) -> None:
    """The default hook: the traceback on standard error."""
    print(f"Exception in the interrupt handler of board {args.board}:", file=sys.stderr)
    traceback.print_exception(args.exc_type, args.exc_value, args.exc_traceback, file=sys.stderr)


def _report(board: int, exc: BaseException) -> None:
    import galvor

    try:
        galvor.interrupt_excepthook(InterruptHookArgs(board, type(exc), exc, exc.__traceback__))
    except BaseException:  # the hook failed too: show both rather than lose either
        print_interrupt_exception(InterruptHookArgs(board, type(exc), exc, exc.__traceback__))
        print("... and galvor.interrupt_excepthook raised:", file=sys.stderr)
        traceback.print_exc(file=sys.stderr)


def _word(value: int, what: str, limit: int = _MAX_WORD, *, shown: str = "#x") -> int:
    """`value` as an unsigned argument of at most `limit`; ValueError
    otherwise, with the numbers as `shown` formats them (hex by default)."""
    number = operator.index(value)
    if not 0 <= number <= limit:
        raise ValueError(f"{what} {number:{shown}} is outside 0 to {limit:{shown}}")
    return number


def _board_number(value: int) -> int:
    """A board number the library can be asked about: numbers that do not
    fit its argument are refused here, the others it answers itself."""
    number = operator.index(value)
    if not 0 <= number <= _MAX_WORD:
        raise ValueError(f"board number {number} is outside 1 to {MAX_BOARDS}")
    return number


def _offset(value: int, width: int) -> int:
    """A register offset for an access of `width` bytes, which starts at a
    multiple of its width."""
    offset = _word(value, "offset")
    if offset % width:
        raise ValueError(f"offset {offset:#x} is unaligned: a {8 * width}-bit access starts at a multiple of {width}")
    return offset


def _on_callback_thread() -> bool:
    return threading.get_ident() in _callback_threads


def _in_own_handler(number: int) -> bool:
    return _callback_threads.get(threading.get_ident()) == number


class _StateChange:
    """Holds the package's state lock on application threads; a handler's
    thread goes through without it."""

    def __enter__(self) -> None:
        if not _on_callback_thread():
            _state_lock.acquire()

    def __exit__(self, *exc: object) -> None:
        if not _on_callback_thread():
            _state_lock.release()


def _detect_unless_open(exports: Any) -> None:
    if _open_boards:
        return
    code = exports.GALVOR_DriverInit()
    if code != NO_ERROR:
        raise error(code, "driver check (for simulated boards, create a galvor.sim.Machine first)")
    exports.GALVOR_DetectBoards()


def _read_ids(exports: Any, number: int) -> tuple[int, BoardIds]:
    ids = ffi.new("uint32_t[4]")
    code = exports.GALVOR_ReadBoardId(number, ids + 0, ids + 1, ids + 2, ids + 3)
    return code, BoardIds(*ids)


def boards() -> list[BoardInfo]:
    """The boards the driver has, with their ids and PCI locations.

    Detects afresh while no board is open; otherwise lists the boards of
    the last detection."""
    exports = _library.library().exports
    with _StateChange():
        _detect_unless_open(exports)
        locations = _driver.board_locations(_location_device) if _location_device is not None else []
        found: list[BoardInfo] = []
        number = 1
        while True:
            code, ids = _read_ids(exports, number)
            if code == BOARD_OUT_OF_RANGE:
                return found
            if code != NO_ERROR:
                raise error(code, f"board {number}: ids")
            found.append(BoardInfo(number, ids, locations[number - 1] if number <= len(locations) else None))
            number += 1


def set_location_device(device: Any) -> None:
    """The driver device to ask for the boards' locations, or None."""
    global _location_device
    with _state_lock:
        _location_device = device


def close_open_boards() -> None:
    """Closes every board the package has open, its interrupt stopped
    first; raises the first failure once it has tried them all."""
    failures = []
    with _state_lock:
        for board in list(_open_boards.values()):
            try:
                board.close()
            except GalvorError as failure:
                failures.append(failure)
    if failures:
        raise failures[0]


def _close_at_exit() -> None:
    try:
        close_open_boards()
    except GalvorError as failure:
        print(f"galvor: at exit, {failure}", file=sys.stderr)


class Board:
    """One open board; ``Board(n)`` opens board n (1 up, in the order of
    detection).

    With ``interrupts=False`` the board is opened without its interrupt,
    for a card that has none. Use it as a context manager, or call
    ``close()``; boards still open at exit are closed then, their
    interrupts disabled first.

    Registers: ``read8``/``write8`` and ``read16``/``write16`` reach the
    board's register window, ``read_bridge32``/``write_bridge32`` the
    bridge's registers; each call is exactly one access. An offset that is
    not a multiple of the access's width, or an offset or value that does
    not fit it, raises ValueError before anything is touched; AccessError
    when the library can make no access (a window the board lacks, an
    access reaching past the window's end, a failed transfer).
    """

    def __init__(self, number: int, *, interrupts: bool = True) -> None:
        self.number = _board_number(number)
        self._is_open = False
        self._exports = _library.library().exports
        self._handler: Optional[Callable[[Board], object]] = None
        self._mode = "high"
        # Whether the library holds this Board's callback and mode; every
        # disable but one from the board's own handler forgets them.
        self._installed = False
        self._arrived = threading.Condition(threading.Lock())  # guards the two below
        self._pending = 0  # interrupts that wait_interrupt has not given out
        self._enabled = False
        with _StateChange():
            _detect_unless_open(self._exports)
            code = self._exports.GALVOR_OpenBoard(self.number, 1 if interrupts else 0)
            if code != NO_ERROR:
                already = " (it is open already)" if self.number in _open_boards else ""
                raise error(code, f"board {self.number}: open{already}")
            self._is_open = True
            _open_boards[self.number] = self

    def __repr__(self) -> str:
        return f"<galvor.Board {self.number} {'open' if self._is_open else 'closed'}>"

    def __enter__(self) -> Board:
        return self

    def __exit__(
        self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()

    def close(self) -> None:
        """Closes the board, its interrupt stopped first. Closing a closed
        board does nothing. From the board's own handler it raises
        InterruptStopError and leaves the board open: a close waits for the
        handler's thread to end."""
        with _StateChange():
            if not self._is_open:
                return
            code = self._exports.GALVOR_CloseBoard(self.number)
            if code != NO_ERROR:
                raise error(code, f"board {self.number}: close")
            self._is_open = False
            del _open_boards[self.number]
            self._handler = None
        self._stopped()

    @property
    def closed(self) -> bool:
        return not self._is_open

    @property
    def status(self) -> bool:
        """Whether the library has the board open."""
        return self._is_open and self._exports.GALVOR_ReadBoardStatus(self.number) == 1

    @property
    def ids(self) -> BoardIds:
        """The board's vendor, device, subsystem vendor and subsystem ids."""
        code, ids = _read_ids(self._exports, self.number)
        if code != NO_ERROR:
            raise error(code, f"board {self.number}: ids")
        return ids

    # Registers (the class's docstring says what they raise).

    def read8(self, offset: int) -> int:
        """Reads the byte at ``offset`` in the board's register window."""
        return self._read("read8", self._exports.GALVOR_ReadByte, 1, offset)

    def read16(self, offset: int) -> int:
        """Reads the 16-bit word at ``offset`` (even) in the board's register window."""
        return self._read("read16", self._exports.GALVOR_ReadWord, 2, offset)

    def read_bridge32(self, offset: int) -> int:
        """Reads the bridge's 32-bit register at ``offset`` (a multiple of 4)."""
        return self._read("read_bridge32", self._exports.GALVOR_ReadPciDword, 4, offset)

    def write8(self, offset: int, value: int) -> None:
        """Writes the byte ``value`` at ``offset`` in the board's register window."""
        self._write("write8", self._exports.GALVOR_WriteByte, 1, offset, value)

    def write16(self, offset: int, value: int) -> None:
        """Writes the 16-bit ``value`` at ``offset`` (even) in the board's register window."""
        self._write("write16", self._exports.GALVOR_WriteWord, 2, offset, value)

    def write_bridge32(self, offset: int, value: int) -> None:
        """Writes the 32-bit ``value`` to the bridge's register at ``offset`` (a multiple of 4)."""
        self._write("write_bridge32", self._exports.GALVOR_WritePciDword, 4, offset, value)

    def _read(self, call: str, export: Any, width: int, offset: int) -> int:
        self._check_open(call)
        value = ffi.new(f"uint{8 * width}_t *")
        code = export(self.number, _offset(offset, width), value)
        if code != NO_ERROR:
            raise error(code, f"board {self.number}: {call}(0x{offset:X})")
        return int(value[0])

    def _write(self, call: str, export: Any, width: int, offset: int, value: int) -> None:
        self._check_open(call)
        code = export(self.number, _offset(offset, width), _word(value, "value", (1 << 8 * width) - 1))
        if code != NO_ERROR:
            raise error(code, f"board {self.number}: {call}(0x{offset:X})")

    def _check_open(self, call: str) -> None:
        if not self._is_open:
            raise BoardNotOpenError(BOARD_NOT_OPEN, f"board {self.number}: {call}: this Board is closed")

    # Interrupts.

    def on_interrupt(self, handler: Optional[Callable[[Board], object]], mode: str = "high") -> None:
        """Installs the board's interrupt handler, called with the board on
        the library's thread for each interrupt while the interrupt is
        enabled (``enable()``). ``mode`` is the level at which the board's
        interrupt input is active, "high" or "low". With handler None the
        interrupts only count for ``wait_interrupt``, as they do when
        ``enable()`` comes without ``on_interrupt``.

        The handler runs while the bridge holds the board's interrupt
        masked; it typically acknowledges the board, so that its input
        drops and the library enables the interrupt again. What it raises
        goes to ``galvor.interrupt_excepthook`` and changes nothing else.

        While the interrupt is enabled, the new handler takes the next
        interrupt and the interrupt stays enabled; its mode cannot change
        then (RuntimeError: disable first).
        """
        self._check_open("on_interrupt")
        if mode not in _INTERRUPT_MODES:
            raise ValueError(f"interrupt mode {mode!r} is neither 'high' nor 'low'")
        with _StateChange():
            if self._installed and self._enabled:
                # An install writes 0 to the bridge's interrupt control
                # register, which would leave the enabled interrupt off: the
                # library keeps calling the package's callback, which takes
                # the new handler.
                if mode != self._mode:
                    raise RuntimeError(
                        f"board {self.number}: on_interrupt: the enabled interrupt is active {self._mode}:"
                        " disable() before changing the mode"
                    )
                self._handler = handler
                return
            self._handler = handler
            self._mode = mode
            self._install("on_interrupt")

    def _install(self, call: str) -> None:
        code = self._exports.GALVOR_InstallCallBackFunc(
            self.number, _INTERRUPT_MODES[self._mode], _callback_for(self.number)
        )
        if code != NO_ERROR:
            raise error(code, f"board {self.number}: {call}")
        self._installed = True

    def enable(self) -> None:
        """Enables the board's interrupt, with the handler and mode of
        ``on_interrupt``; without it, active high and no handler.
        Interrupts that came before do not count for ``wait_interrupt``.

        The library forgets the handler's installation at each disable; the
        Board installs it again here, so that ``enable()`` and
        ``disable()`` alternate freely. Enabling an enabled interrupt
        raises InterruptError and leaves it enabled."""
        self._check_open("enable")
        with _StateChange():
            if not self._installed:
                self._install("enable")
            with self._arrived:
                was_enabled = self._enabled
                if not was_enabled:
                    self._pending = 0
                    self._enabled = True
            code = self._exports.GALVOR_EnableInt(self.number)
            if code != NO_ERROR:
                if not was_enabled:
                    self._stopped()
                raise error(code, f"board {self.number}: enable")

    def disable(self) -> None:
        """Disables the board's interrupt; when it returns, no handler of
        the board runs any more. From the board's own handler it raises
        InterruptStopError and changes nothing."""
        self._check_open("disable")
        with _StateChange():
            code = self._exports.GALVOR_DisableInt(self.number)
            if not _in_own_handler(self.number):
                self._installed = False
            if code != NO_ERROR:
                raise error(code, f"board {self.number}: disable")
        self._stopped()

    def wait_interrupt(self, timeout: Optional[float] = None) -> bool:
        """Waits for the board's next interrupt, at most ``timeout``
        seconds (None: without limit). True for an interrupt; each one is
        given out once, those that came while nobody waited first. False
        when the time ran out, or when the interrupt is not enabled or was
        disabled meanwhile.

        From asyncio, run it in a thread: ``await
        asyncio.to_thread(board.wait_interrupt, 1.0)``.
        """
        self._check_open("wait_interrupt")
        if _on_callback_thread():
            raise RuntimeError("wait_interrupt from an interrupt handler would wait for its own thread")
        with self._arrived:
            self._arrived.wait_for(lambda: self._pending > 0 or not self._enabled, timeout)
            if self._pending == 0:
                return False
            self._pending -= 1
            return True

    def _stopped(self) -> None:
        with self._arrived:
            self._enabled = False
            self._arrived.notify_all()

    def _interrupted(self) -> None:
        """One interrupt, on the library's thread for this board."""
        thread = threading.get_ident()
        _callback_threads[thread] = self.number
        try:
            handler = self._handler
            if handler is not None:
                handler(self)
        except BaseException as exc:
            _report(self.number, exc)
        finally:
            del _callback_threads[thread]
        with self._arrived:
            self._pending += 1
            self._arrived.notify_all()


def _callback_for(number: int) -> Any:
    with _callbacks_lock:
        callback = _callbacks.get(number)
        if callback is None:

            def interrupted() -> None:
                board = _open_boards.get(number)
                if board is not None:
                    board._interrupted()

            callback = _callbacks[number] = ffi.callback("GalvorBoardCallback", interrupted)
        return callback


# Before the interpreter finalises: a library thread that entered Python
# after that would hang or be ended in the middle of the library.
atexit.register(_close_at_exit)
