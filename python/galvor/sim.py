"""Simulated boards: a simulated kernel driver with demo boards, installed
as the library's driver device (POSIX).

    with galvor.sim.Machine(boards=2) as machine:
        with galvor.Board(1) as board:
            ...

A demo board's interrupt input is raised by ``raise_input``, by a timer
(``rate`` raises a second, while the library has the board open) or by
writing 1 to its register ``DEMO_RAISE``; the board drops it when its
handler writes 1 to ``DEMO_ACKNOWLEDGE``. Board n of the machine is the
library's board n.
"""

from __future__ import annotations

import atexit
import operator
import sys
import threading
from types import TracebackType
from typing import Any, NamedTuple, Optional

from . import _board, _driver, _library
from ._library import ffi
from ._results import GalvorError

# The demo board's command registers, byte offsets in its board window.
DEMO_ACKNOWLEDGE = 0x00
DEMO_RAISE = 0x01


class Request(NamedTuple):
    """One request the library sent the driver, its record as sent."""

    handle: int
    code: int
    record: bytes

    @property
    def name(self) -> str:
        """The request's name (CARD_REGISTER, INTERRUPT_WAIT, ...)."""
        return _driver.REQUEST_NAMES.get(self.code, f"0x{self.code:08X}")

    def __repr__(self) -> str:
        return f"Request(handle={self.handle}, code=0x{self.code:08X}, record={self.record!r})"


# The simulator's C interface, as galvor_sim.h declares it (the package's
# tests compare them).
_DECLARATIONS = """
    typedef struct GalvorSimMachine GalvorSimMachine;
    typedef void (*GalvorSimInstallFunction)(const GalvorDevice *device);
    GalvorSimMachine *GalvorSimCreate(void);
    void GalvorSimDestroy(GalvorSimMachine *machine);
    uint32_t GalvorSimAddDemoBoard(GalvorSimMachine *machine, uint32_t raisesPerSecond);
    int32_t GalvorSimSetInput(GalvorSimMachine *machine, uint32_t board, int32_t active);
    uint32_t GalvorSimRaises(GalvorSimMachine *machine, uint32_t board);
    int32_t GalvorSimInterruptEnabled(GalvorSimMachine *machine, uint32_t board);
    uint32_t GalvorSimTakeLog(GalvorSimMachine *machine);
    int32_t GalvorSimLogEntry(GalvorSimMachine *machine, uint32_t index, int32_t *handle, uint32_t *code,
                              uint32_t *size, const uint8_t **record);
    void GalvorSimClearLog(GalvorSimMachine *machine);
    int32_t GalvorSimOpenHandles(GalvorSimMachine *machine);
    int32_t GalvorSimRegistrations(GalvorSimMachine *machine);
    int32_t GalvorSimEnabledInterrupts(GalvorSimMachine *machine);
    int32_t GalvorSimDeviceThreadRunning(GalvorSimMachine *machine);
    void GalvorSimDevice(GalvorSimMachine *machine, GalvorDevice *device);
    void GalvorSimInstall(GalvorSimMachine *machine, GalvorSimInstallFunction install);
    void GalvorSimUninstall(GalvorSimMachine *machine);
"""
ffi.cdef(_DECLARATIONS)

_simulator_lock = threading.Lock()
_simulator: Any = None
# The machine that serves the library now. Every machine serves it from its
# creation to its close, so this also keeps it alive while it does.
_installed: Optional[Machine] = None


def _library_of_simulator() -> Any:
    global _simulator
    with _simulator_lock:
        if _simulator is None:
            _simulator = _library.load_simulator()
        return _simulator


class Machine:
    """A simulated machine with ``boards`` demo boards, each raised ``rate``
    times a second by its timer (0: only when asked). It serves the library
    from its creation until ``close()``, which closes the package's open
    boards first; machines still open at exit are closed then.

    One machine serves the library at a time, and a machine is installed
    or closed only while no board is open on another device.
    """

    def __init__(self, boards: int = 0, rate: int = 0) -> None:
        self._sim = _library_of_simulator()
        handle = self._sim.GalvorSimCreate()
        if handle == ffi.NULL:
            raise MemoryError("the simulated machine could not be made")
        self._handle: Any = handle
        self._boards = 0
        try:
            for _ in range(boards):
                self.add_demo_board(rate)
            self._install()
        except BaseException:
            self._destroy()
            raise

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"{self._boards} boards"
        return f"<galvor.sim.Machine {state}>"

    def __enter__(self) -> Machine:
        return self

    def __exit__(
        self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()

    def _live_handle(self) -> Any:
        if self._handle is None:
            raise ValueError("the simulated machine is closed")
        return self._handle

    def _install(self) -> None:
        global _installed
        install = _library.library().exports.GalvorInstallDevice
        with _board._state_lock:
            if _installed is not None:
                raise RuntimeError(f"{_installed!r} serves the library already: close it first")
            if _board._open_boards:
                raise RuntimeError("boards are open on another device: close them first")
            self._sim.GalvorSimInstall(self._live_handle(), install)
            device = ffi.new("GalvorDevice *")
            self._sim.GalvorSimDevice(self._live_handle(), device)
            _board.set_location_device(device)
            _installed = self

    def close(self) -> None:
        """Closes the package's open boards, if they are on this machine,
        then ends the machine. Closing it again does nothing."""
        global _installed
        with _board._state_lock:
            if self._handle is None:
                return
            if _installed is self:
                _board.close_open_boards()
                _board.set_location_device(None)
                _installed = None
            self._destroy()

    def _destroy(self) -> None:
        handle, self._handle = self._handle, None
        self._sim.GalvorSimDestroy(handle)

    def add_demo_board(self, rate: int = 0) -> int:
        """Adds a demo board raised ``rate`` times a second by its timer;
        returns its number. The library sees it at its next detection:
        add boards while none is open."""
        number = int(self._sim.GalvorSimAddDemoBoard(self._live_handle(), _board._word(rate, "rate", shown="d")))
        if number == 0:
            raise MemoryError("the simulated board could not be added")
        self._boards = number
        return number

    def _number(self, board: int) -> int:
        number = operator.index(board)
        if not 1 <= number <= self._boards:
            raise ValueError(f"the machine has no board {number}: it has boards 1 to {self._boards}")
        return number

    def raise_input(self, board: int) -> None:
        """Raises the board's interrupt input (a level: raising an active
        input changes nothing)."""
        self._sim.GalvorSimSetInput(self._live_handle(), self._number(board), 1)

    def drop_input(self, board: int) -> None:
        """Drops the board's interrupt input."""
        self._sim.GalvorSimSetInput(self._live_handle(), self._number(board), 0)

    def raises(self, board: int) -> int:
        """How often the board's input went from inactive to active."""
        return int(self._sim.GalvorSimRaises(self._live_handle(), self._number(board)))

    def interrupt_enabled(self, board: int) -> bool:
        """Whether the board's bridge passes its interrupt now. After an
        interrupt it is False until the library enables the bridge again,
        once the input is inactive; an input raised before then waits."""
        return bool(self._sim.GalvorSimInterruptEnabled(self._live_handle(), self._number(board)))

    def requests(self) -> list[Request]:
        """Every request the library made of the driver since the machine
        was made or ``clear_requests()``, in order."""
        handle = self._live_handle()
        entry_handle, code, size = ffi.new("int32_t *"), ffi.new("uint32_t *"), ffi.new("uint32_t *")
        record = ffi.new("uint8_t **")
        with _simulator_lock:  # one copy of the log at a time
            entries = []
            for index in range(self._sim.GalvorSimTakeLog(handle)):
                self._sim.GalvorSimLogEntry(handle, index, entry_handle, code, size, record)
                entries.append(Request(entry_handle[0], code[0], bytes(ffi.buffer(record[0], size[0]))))
            return entries

    def clear_requests(self) -> None:
        self._sim.GalvorSimClearLog(self._live_handle())

    @property
    def open_handles(self) -> int:
        """Handles of the driver device the library holds open."""
        return int(self._sim.GalvorSimOpenHandles(self._live_handle()))

    @property
    def registrations(self) -> int:
        """Cards the library holds registered with the driver."""
        return int(self._sim.GalvorSimRegistrations(self._live_handle()))

    @property
    def enabled_interrupts(self) -> int:
        """Cards whose interrupt is enabled in the driver."""
        return int(self._sim.GalvorSimEnabledInterrupts(self._live_handle()))

    @property
    def device_thread_running(self) -> bool:
        """Whether the machine's own thread runs (while a card is registered)."""
        return bool(self._sim.GalvorSimDeviceThreadRunning(self._live_handle()))


def _close_at_exit() -> None:
    machine = _installed
    if machine is None:
        return
    try:
        machine.close()
    except GalvorError as failure:
        print(f"galvor: at exit, the simulated machine stays: {failure}", file=sys.stderr)


# Registered after the boards' own exit step, so it runs before it: a
# machine closes the boards on it before it ends.
atexit.register(_close_at_exit)
