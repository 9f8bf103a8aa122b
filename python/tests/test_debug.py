"""The library's debug log from Python: the ``logging`` sink, a program's
sink against the library's own output, and the library's reason in a
failure's message."""

from __future__ import annotations

import logging
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest

import galvor
import galvor.sim

from .support import PACKAGE


@pytest.fixture(autouse=True)
def log_off() -> Iterator[None]:
    yield
    galvor.set_debug(0, None)


# One open, a refused open and a close on a simulated board.
SCENARIO = """
import galvor, galvor.sim
with galvor.sim.Machine(boards=1):
    with galvor.Board(1) as board:
        board.write8(0x10, 1)
        try:
            galvor.Board(2)
        except galvor.BoardOutOfRangeError:
            pass
"""


def text(line: str) -> str:
    """A line without its time, thread and durations."""
    line = re.sub(r"^\[ *[0-9.]+\] thread [0-9]+ ", "", line)
    return re.sub(r" in [0-9]+ us", "", line)


def test_logging_receives_failures_as_warnings_and_calls_as_debug(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="galvor")
    galvor.set_debug(2)
    exec(SCENARIO, {})
    galvor.set_debug(0)
    records = [(record.levelno, text(record.getMessage())) for record in caplog.records if record.name == "galvor"]
    assert (logging.DEBUG, "board 1 call: GALVOR_OpenBoard(1, 1) = 0 GALVOR_NoError") in records
    assert (logging.WARNING, "board 2 failure: GALVOR_OpenBoard(2, 1) = 19 GALVOR_BoardOutOfRange") in records
    assert all("access:" not in message for _, message in records), "level 2 shows no register access"


def test_a_sink_receives_what_the_environment_sends_to_the_file(tmp_path: Path) -> None:
    written = tmp_path / "galvor.log"
    environment = dict(os.environ, GALVOR_DEBUG="2", GALVOR_DEBUG_FILE=str(written), PYTHONPATH=str(PACKAGE.parent))
    subprocess.run([sys.executable, "-c", SCENARIO], env=environment, check=True, timeout=60)
    lines: list[tuple[int, str]] = []
    galvor.set_debug(2, lambda level, line: lines.append((level, line)))
    exec(SCENARIO, {})
    galvor.set_debug(0, None)
    # The file holds the subprocess's whole run, its exit included; the
    # sink what came while it was set.
    from_file = [text(line) for line in written.read_text().splitlines()]
    from_sink = [text(line) for _, line in lines]
    assert from_sink and from_file[: len(from_sink)] == from_sink
    assert {level for level, _ in lines} == {1, 2}


def test_a_failure_says_the_librarys_reason() -> None:
    with pytest.raises(galvor.DriverOpenError) as raised:
        galvor.boards()
    failure = raised.value
    assert failure.reason.startswith("the driver's device cannot be opened")
    assert str(failure).endswith(f": {failure.text}: {failure.reason}")
    if sys.platform == "linux" and not os.path.exists("/dev/vfio/vfio"):
        assert "VFIO is not available: /dev/vfio/vfio is missing" in failure.reason
        assert failure.reason.endswith("see docs/linux.md")
