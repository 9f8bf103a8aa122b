from __future__ import annotations

from typing import Iterator

import pytest

import galvor
import galvor.sim
from galvor import _board


@pytest.fixture(autouse=True)
def nothing_left_behind() -> Iterator[None]:
    """Each test closes what it opened: no board open, no machine installed."""
    yield
    left = [f"board {number}" for number in _board._open_boards]
    if galvor.sim._installed is not None:
        left.append(repr(galvor.sim._installed))
        galvor.sim._installed.close()
    _board.close_open_boards()
    assert not left, f"left open: {', '.join(left)}"


@pytest.fixture
def machine() -> Iterator[galvor.sim.Machine]:
    """Two demo boards, raised only when a test raises them."""
    with galvor.sim.Machine(boards=2) as machine:
        yield machine
