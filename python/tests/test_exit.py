"""The interpreter exits cleanly with boards open and interrupts enabled."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from .support import PACKAGE, built_library

EXIT_BOUND = 60  # seconds; a process still running then hangs at exit

SET_UP = """
import threading, time
import galvor, galvor.sim

def wait_until(condition, reason):
    deadline = time.monotonic() + 10
    while not condition():
        assert time.monotonic() < deadline, reason
        time.sleep(0.001)
"""

# What each program leaves behind when it ends, its exit status and the
# last line it writes to standard error.
SCENARIOS = {
    "interrupts coming on two boards": (
        """
        machine = galvor.sim.Machine(boards=2, rate=2000)
        counts = {1: 0, 2: 0}
        def handler(board):
            board.write8(galvor.sim.DEMO_ACKNOWLEDGE, 1)
            counts[board.number] += 1
        boards = [galvor.Board(1), galvor.Board(2)]
        for board in boards:
            board.on_interrupt(handler)
            board.enable()
        wait_until(lambda: min(counts.values()) >= 20, "interrupts on both boards")
        """,
        0,
        None,
    ),
    "a handler running": (
        """
        machine = galvor.sim.Machine(boards=1, rate=1000)
        entered = threading.Event()
        def handler(board):
            entered.set()
            time.sleep(0.3)
            board.write8(galvor.sim.DEMO_ACKNOWLEDGE, 1)
        board = galvor.Board(1)
        board.on_interrupt(handler)
        board.enable()
        assert entered.wait(10), "the handler runs"
        """,
        0,
        None,
    ),
    "a daemon thread in wait_interrupt": (
        """
        machine = galvor.sim.Machine(boards=1)
        board = galvor.Board(1)
        board.enable()
        threading.Thread(target=board.wait_interrupt, daemon=True).start()
        waiting = getattr(board._arrived, "_waiters")
        wait_until(lambda: len(waiting) == 1, "the thread waits")
        """,
        0,
        None,
    ),
    "an uncaught exception": (
        """
        machine = galvor.sim.Machine(boards=1, rate=1000)
        board = galvor.Board(1)
        board.on_interrupt(lambda board: board.write8(galvor.sim.DEMO_ACKNOWLEDGE, 1))
        board.enable()
        assert board.wait_interrupt(10), "an interrupt"
        raise RuntimeError("leaving")
        """,
        1,
        "RuntimeError: leaving",
    ),
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_exit_neither_hangs_nor_crashes(scenario: str) -> None:
    program, status, last_error = SCENARIOS[scenario]
    environment = dict(os.environ, GALVOR_LIBRARY=str(built_library()), PYTHONPATH=str(PACKAGE.parent))
    source = SET_UP + textwrap.dedent(program) + "print('ready')\n"
    try:
        ended = subprocess.run(
            [sys.executable, "-c", source], env=environment, capture_output=True, text=True, timeout=EXIT_BOUND
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{scenario}: the interpreter did not exit within {EXIT_BOUND} s")
    errors = ended.stderr.strip().splitlines()
    assert (ended.returncode, errors[-1] if errors else None) == (status, last_error), ended.stderr
    assert ended.stdout == ("ready\n" if status == 0 else "")
