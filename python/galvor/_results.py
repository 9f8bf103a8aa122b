"""The library's result codes, their names and texts, and the exception
raised for each."""

from __future__ import annotations

from typing import NamedTuple

from . import _library


class GalvorError(OSError):
    """A call of the library returned a result other than success.

    ``code`` is the library's result code, ``name`` its name in galvor.h
    and ``text`` what it means; ``reason`` is the library's own account of
    why (the driver request that failed and the system's reason), empty
    where the library gives none. The message says which call failed, and
    why.
    """

    code: int
    name: str
    text: str
    reason: str

    def __init__(self, code: int, context: str, reason: str = "") -> None:
        result = RESULTS.get(code)
        self.code = code
        self.name = result.name if result is not None else f"result {code}"
        self.text = result.text if result is not None else "a result the library does not document"
        self.reason = reason
        super().__init__(f"{context}: {self.name} ({code}): {self.text}" + (f": {reason}" if reason else ""))


class DriverOpenError(GalvorError):
    """The kernel driver, or on POSIX the installed driver device, cannot be opened."""


class InterruptError(GalvorError):
    """The library refused to set up or enable a board's interrupt."""


class BoardNotOpenError(GalvorError):
    """The board is not open (or this Board was closed)."""


class OpenFailedError(GalvorError):
    """The board's card could not be opened: gone, in use, or not a board."""


class BoardOutOfRangeError(GalvorError):
    """No such board: number 0, one detection did not count, or above the library's limit."""


class InterruptStopError(GalvorError):
    """A board's interrupt thread did not end in time, or the call came from
    the board's own callback, which cannot wait for the thread it runs on."""


class AccessError(GalvorError):
    """A register access could not be made: the board lacks the window, the
    access reaches beyond its end, or the transfer failed."""


class Result(NamedTuple):
    code: int
    name: str
    text: str
    error: type[GalvorError]


# The codes the package itself acts on.
NO_ERROR = 0
BOARD_NOT_OPEN = 16
BOARD_OUT_OF_RANGE = 19

RESULTS: dict[int, Result] = {
    result.code: result
    for result in (
        Result(NO_ERROR, "GALVOR_NoError", "success", GalvorError),
        Result(1, "GALVOR_DriverOpenError", "the kernel driver cannot be opened", DriverOpenError),
        Result(2, "GALVOR_DriverNotInit", "GALVOR_DriverInit has not succeeded yet", GalvorError),
        Result(4, "GALVOR_IntError", "interrupt set-up refused", InterruptError),
        Result(BOARD_NOT_OPEN, "GALVOR_BoardNotOpen", "the board is not open", BoardNotOpenError),
        Result(17, "GALVOR_OpenFailed", "opening the card failed", OpenFailedError),
        Result(18, "GALVOR_BoardNumberZero", "board number 0", BoardOutOfRangeError),
        Result(
            BOARD_OUT_OF_RANGE,
            "GALVOR_BoardOutOfRange",
            "board number not counted by detection, or above 8",
            BoardOutOfRangeError,
        ),
        Result(22, "GALVOR_InvalidIntMode", "interrupt mode other than 1 or 2", GalvorError),
        Result(
            23,
            "GALVOR_IntStopTimeout",
            "a thread of the board did not end in time, or the call would wait for its own",
            InterruptStopError,
        ),
        Result(
            24,
            "GALVOR_AccessFailed",
            "a register access could not be made",
            AccessError,
        ),
    )
}


def _reason(code: int, name: str) -> str:
    """The cause in the calling thread's last failure when that failure
    returned `code`: the library writes it as "<call> = <code> <name>:
    <cause>"."""
    last = _library.last_failure()
    marker = f" = {code} {name}: "
    return last.split(marker, 1)[1] if marker in last else ""


def error(code: int, context: str) -> GalvorError:
    """The exception for a result other than success that a call of the
    library just returned on this thread, its message led by ``context``
    (the board and the call) and ending with the library's reason."""
    result = RESULTS.get(code)
    kind: type[GalvorError] = result.error if result is not None else GalvorError
    return kind(code, context, _reason(code, result.name) if result is not None else "")
