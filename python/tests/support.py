"""Waits that hold on a busy machine, and where the package's tests find
the repository and the built libraries."""

from __future__ import annotations

import os
import threading
import time
from pathlib import Path
from typing import Callable, TypeVar

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
PACKAGE = REPOSITORY / "python" / "galvor"

# Long enough for any load on the machine; a condition that takes longer
# is a fault.
BOUND = 10.0
POLL = 0.001

Result = TypeVar("Result")


def eventually(condition: Callable[[], bool], reason: str, bound: float = BOUND) -> None:
    """Waits until the condition holds; fails naming the reason after `bound` seconds."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"not within {bound} s: {reason}")
        time.sleep(POLL)


def holds_for(condition: Callable[[], bool], seconds: float, reason: str) -> None:
    """Shows that the condition keeps holding for `seconds`; fails naming the reason."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not condition():
            pytest.fail(f"did not hold for {seconds} s: {reason}")
        time.sleep(POLL)


def returns_soon(call: Callable[[], Result], reason: str) -> Result:
    """Calls `call` on a thread of its own and gives its result; fails
    naming the reason when it has not returned within the bound (the
    thread is a daemon: a call that never returns does not hold the
    tests up)."""
    results: list[Result] = []
    thread = threading.Thread(target=lambda: results.append(call()), daemon=True)
    thread.start()
    thread.join(BOUND)
    if thread.is_alive():
        pytest.fail(f"not within {BOUND} s: {reason}")
    assert results, f"{reason}: the call raised"
    return results[0]


def built_library() -> Path:
    """The library the suite runs against: the file GALVOR_LIBRARY names."""
    named = os.environ.get("GALVOR_LIBRARY")
    if not named:
        pytest.fail("set GALVOR_LIBRARY to the built library (bash scripts/test.sh does)")
    return Path(os.path.abspath(named))


# The name the library gives each of its threads.
LIBRARY_THREAD_NAME = "galvor"


def library_threads() -> int:
    """The library's threads in this process, counted by their name. Other
    threads come and go beside them (the test runner's, a previous test's
    still leaving the process) and must not move the count."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            name = Path("/proc/self/task", task, "comm").read_text().rstrip("\n")
        except OSError:  # the thread ended between the listing and the read
            continue
        count += name == LIBRARY_THREAD_NAME
    return count
