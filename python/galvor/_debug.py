"""The library's debug log from Python (galvor_debug.h): its level, and
its lines sent to ``logging`` or to a sink of the program's own."""

from __future__ import annotations

import atexit
import logging
from typing import Any, Callable, Optional

from . import _library
from ._library import ffi

Sink = Callable[[int, str], None]

# The levels of galvor_debug.h.
OFF = 0
FAILURES = 1
CALLS = 2
ACCESSES = 3

logger = logging.getLogger("galvor")

# Failures are worth a warning; calls, requests, accesses and interrupts are
# debugging detail.
_LOGGING_LEVELS = {FAILURES: logging.WARNING, CALLS: logging.DEBUG, ACCESSES: logging.DEBUG}


def logging_sink(level: int, line: str) -> None:
    """Sends a line to the ``galvor`` logger: failures as warnings, the rest
    as debug records."""
    logger.log(_LOGGING_LEVELS.get(level, logging.DEBUG), "%s", line)


# Every sink given to the library stays callable while the library is
# loaded: another thread may still be writing a line to a replaced one.
_sinks: list[Any] = []


def set_debug(level: int, sink: Optional[Sink] = logging_sink) -> None:
    """Sets the library's debug level (0 off, 1 failures, 2 also every call
    and driver request, 3 also every register access and interrupt) and
    where its lines go: ``sink(level, line)`` for each line, without its
    newline, on the thread that writes it (the library's interrupt threads
    among them), by default the ``galvor`` logger; ``None`` for the
    library's own output (standard error, or the file GALVOR_DEBUG_FILE
    names). The sink must not call the library. Raises
    ``NotImplementedError`` where the library has no GalvorSetDebug
    (GALVOR.dll: there GALVOR_DEBUG in the environment sets the level)."""
    exports = _library.library().exports
    try:
        set_level = exports.GalvorSetDebug
    except AttributeError:
        raise NotImplementedError(
            f"{_library.library_path()} has no GalvorSetDebug: set GALVOR_DEBUG in the environment instead"
        ) from None
    if sink is None:
        set_level(level, ffi.NULL, ffi.NULL)
        return
    receive: Sink = sink

    def deliver(_context: Any, line_level: int, line: Any) -> None:
        receive(int(line_level), ffi.string(line).decode("utf-8", "replace").rstrip("\n"))

    callback = ffi.callback("GalvorDebugSink", deliver)
    _sinks.append(callback)
    set_level(level, callback, ffi.NULL)


def _own_output_at_exit() -> None:
    """After the boards are closed, no line enters Python any more: a
    library thread that entered it after finalisation would hang."""
    if _sinks:
        exports = _library.library().exports
        exports.GalvorSetDebug(OFF, ffi.NULL, ffi.NULL)


# Registered before the boards' own close at exit (the package imports this
# module first), so that it runs after it.
atexit.register(_own_output_at_exit)
