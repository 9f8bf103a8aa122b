"""GALVOR boards from Python.

    import galvor

    for info in galvor.boards():
        print(info.number, info.ids, info.location)
    with galvor.Board(1) as board:
        board.write8(0x10, 0xA5)
        print(hex(board.read8(0x10)))

``galvor.sim.Machine`` gives simulated boards to the same interface. The
package loads the installed library (libgalvor.so, GALVOR.dll on Windows):
the file GALVOR_LIBRARY names, else the one beside the package, else the
one on the system's library path.

``galvor.set_debug(2)`` sends the library's debug log to the ``galvor``
logger; a failure's exception carries the library's reason in its message.
"""

# First, so that its exit handler runs after the boards' close at exit.
from ._debug import logging_sink, set_debug  # isort: skip
from ._board import (
    Board,
    BoardIds,
    BoardInfo,
    InterruptHookArgs,
    boards,
    print_interrupt_exception,
)
from ._driver import PciLocation
from ._library import LibraryNotFoundError, library_path, library_version
from ._results import (
    AccessError,
    BoardNotOpenError,
    BoardOutOfRangeError,
    DriverOpenError,
    GalvorError,
    InterruptError,
    InterruptStopError,
    OpenFailedError,
)

__version__ = "1.2"

# Called with an InterruptHookArgs for every exception an interrupt handler
# raises, on the handler's thread; replace it to report them elsewhere.
interrupt_excepthook = print_interrupt_exception

__all__ = [
    "AccessError",
    "Board",
    "BoardIds",
    "BoardInfo",
    "BoardNotOpenError",
    "BoardOutOfRangeError",
    "DriverOpenError",
    "GalvorError",
    "InterruptError",
    "InterruptHookArgs",
    "InterruptStopError",
    "LibraryNotFoundError",
    "OpenFailedError",
    "PciLocation",
    "boards",
    "interrupt_excepthook",
    "library_path",
    "library_version",
    "logging_sink",
    "print_interrupt_exception",
    "set_debug",
]

# The public names belong to the package, not to the private modules that
# define them: tracebacks, reprs and help() say galvor.AccessError.
for _name in __all__:
    _public = globals()[_name]
    if getattr(_public, "__module__", "").startswith(__name__ + "._"):
        _public.__module__ = __name__
del _name, _public
