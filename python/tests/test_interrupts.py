"""Interrupts: handlers, wait_interrupt (from asyncio too), what handlers
raise, and what a closed board leaves behind."""

from __future__ import annotations

import asyncio
import threading
from collections import Counter
from typing import Callable, Iterator

import pytest

import galvor
import galvor.sim

from .support import eventually, holds_for, library_threads

ACKNOWLEDGE = galvor.sim.DEMO_ACKNOWLEDGE
NO_MORE = 0.2  # how long a test shows that no further interrupt comes


class Counted:
    """A handler that acknowledges its board and counts its calls."""

    def __init__(self, then: Callable[[galvor.Board, int], object] = lambda board, calls: None) -> None:
        self.calls = 0
        self.then = then

    def __call__(self, board: galvor.Board) -> None:
        board.write8(ACKNOWLEDGE, 1)
        self.calls += 1
        self.then(board, self.calls)


@pytest.fixture
def reported(monkeypatch: pytest.MonkeyPatch) -> Iterator[list[galvor.InterruptHookArgs]]:
    """What reaches galvor.interrupt_excepthook."""
    hooked: list[galvor.InterruptHookArgs] = []
    monkeypatch.setattr(galvor, "interrupt_excepthook", hooked.append)
    yield hooked


def raise_when_served(machine: galvor.sim.Machine, board: int, served: Callable[[], int], count: int) -> None:
    """Raises the board's input `count` times, each once the last one has
    been served and the library has enabled the bridge again: an input
    raised before then would wait for its drop."""
    for raised in range(count):
        eventually(lambda: served() == raised, f"board {board}'s interrupt {raised} served")
        eventually(lambda: machine.interrupt_enabled(board), f"board {board}'s bridge enabled again")
        machine.raise_input(board)


def test_every_interrupt_once_on_two_boards(machine: galvor.sim.Machine) -> None:
    count = 50
    handler = Counted()  # board 1 acknowledges in its handler
    waited = Counter[int]()
    with galvor.Board(1) as first, galvor.Board(2) as second:
        first.on_interrupt(handler)
        first.enable()
        second.enable()  # board 2 has no handler: its waiter acknowledges

        async def wait_all(board: galvor.Board) -> None:
            while waited[board.number] < count:
                assert await asyncio.to_thread(board.wait_interrupt, 10), f"board {board.number}: no interrupt"
                if board is second:
                    board.write8(ACKNOWLEDGE, 1)
                waited[board.number] += 1

        async def both() -> None:
            await asyncio.gather(wait_all(first), wait_all(second))

        raisers = [
            threading.Thread(target=raise_when_served, args=(machine, 1, lambda: handler.calls, count)),
            threading.Thread(target=raise_when_served, args=(machine, 2, lambda: waited[2], count)),
        ]
        for raiser in raisers:
            raiser.start()
        asyncio.run(both())
        for raiser in raisers:
            raiser.join()
        assert not first.wait_interrupt(NO_MORE), "board 1: an interrupt beyond those raised"
        assert not second.wait_interrupt(NO_MORE), "board 2: an interrupt beyond those raised"
        assert (handler.calls, waited[1], machine.raises(1)) == (count, count, count)
        assert (waited[2], machine.raises(2)) == (count, count)


@pytest.mark.parametrize("handled", [True, False], ids=["handler", "no handler"])
def test_enable_and_disable_alternate_on_two_boards(machine: galvor.sim.Machine, handled: bool) -> None:
    rounds = 3
    handlers = {1: Counted(), 2: Counted()}
    with galvor.Board(1) as first, galvor.Board(2) as second:
        boards = (first, second)
        if handled:
            for board in boards:
                board.on_interrupt(handlers[board.number])
        for round in range(1, rounds + 1):
            for board in boards:
                board.enable()
            assert machine.enabled_interrupts == 2, f"round {round}"
            for board in boards:
                machine.raise_input(board.number)
                assert board.wait_interrupt(10), f"round {round}: board {board.number}'s interrupt"
                if not handled:
                    board.write8(ACKNOWLEDGE, 1)
            for board in boards:
                board.disable()
            assert machine.enabled_interrupts == 0, f"round {round}"
    assert [machine.raises(number) for number in (1, 2)] == [rounds, rounds]
    assert [handlers[number].calls for number in (1, 2)] == ([rounds, rounds] if handled else [0, 0])


def test_a_handler_replaced_while_enabled_takes_the_next_interrupt(machine: galvor.sim.Machine) -> None:
    first, second = Counted(), Counted()
    with galvor.Board(1) as board:
        board.on_interrupt(first)
        board.enable()
        machine.raise_input(1)
        assert board.wait_interrupt(10)
        board.on_interrupt(second)
        eventually(lambda: machine.interrupt_enabled(1), "the bridge enabled again after the first interrupt")
        machine.raise_input(1)
        assert board.wait_interrupt(10), "an interrupt after the handler was replaced"
        assert (first.calls, second.calls) == (1, 1)
        with pytest.raises(RuntimeError, match="disable"):
            board.on_interrupt(first, mode="low")
        eventually(lambda: machine.interrupt_enabled(1), "the bridge still enabled after the refused mode")


@pytest.mark.parametrize("kind", [ValueError, SystemExit, KeyboardInterrupt])
def test_a_handler_that_raises_is_reported_and_the_board_stays_usable(
    machine: galvor.sim.Machine, reported: list[galvor.InterruptHookArgs], kind: type[BaseException]
) -> None:
    # SystemExit and KeyboardInterrupt too: on the library's thread there is
    # no interpreter to end or to interrupt.
    def fail_first(board: galvor.Board, calls: int) -> None:
        if calls == 1:
            raise kind("first interrupt")

    handler = Counted(fail_first)
    with galvor.Board(1) as board:
        board.on_interrupt(handler)
        board.enable()
        raise_when_served(machine, 1, lambda: handler.calls, 2)
        assert board.wait_interrupt(10) and board.wait_interrupt(10)
        assert [(args.board, args.exc_type, str(args.exc_value)) for args in reported] == [
            (1, kind, "first interrupt")
        ]
        assert reported[0].exc_traceback is not None
        assert machine.enabled_interrupts == 1
        board.write16(0x10, 0xCAFE)
        assert board.read16(0x10) == 0xCAFE


@pytest.mark.parametrize("stop", ["disable", "close"])
def test_stopping_its_own_board_from_a_handler_is_refused_and_reported(
    machine: galvor.sim.Machine, reported: list[galvor.InterruptHookArgs], stop: str
) -> None:
    # Either would wait for the very thread the handler runs on.
    handler = Counted(lambda board, calls: getattr(board, stop)())
    with galvor.Board(1) as board:
        board.on_interrupt(handler)
        board.enable()
        raise_when_served(machine, 1, lambda: handler.calls, 2)
        assert board.wait_interrupt(10) and board.wait_interrupt(10)
        assert [(args.exc_type, getattr(args.exc_value, "code", None)) for args in reported] == [
            (galvor.InterruptStopError, 23)
        ] * 2
        assert board.status and machine.enabled_interrupts == 1


def test_a_handler_does_not_wait_for_the_application_stopping_its_board(
    machine: galvor.sim.Machine, reported: list[galvor.InterruptHookArgs]
) -> None:
    # The application's disable waits for the handler; the handler's own
    # call must not wait for the application in turn.
    entered = threading.Event()

    def close_once_disabling(board: galvor.Board, calls: int) -> None:
        entered.set()
        eventually(lambda: machine.enabled_interrupts == 0, "the application's disable under way")
        board.close()

    with galvor.Board(1) as board:
        board.on_interrupt(Counted(close_once_disabling))
        board.enable()
        machine.raise_input(1)
        assert entered.wait(10), "the handler runs"
        board.disable()
        assert [args.exc_type for args in reported] == [galvor.InterruptStopError]


@pytest.mark.parametrize("hook_fails", [False, True])
def test_reports_reach_standard_error_by_default(
    machine: galvor.sim.Machine, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch, hook_fails: bool
) -> None:
    if hook_fails:

        def failing_hook(args: galvor.InterruptHookArgs) -> None:
            raise RuntimeError("the hook itself")

        monkeypatch.setattr(galvor, "interrupt_excepthook", failing_hook)

    def fail(board: galvor.Board, calls: int) -> None:
        raise ValueError("in the handler")

    handler = Counted(fail)
    with galvor.Board(2) as board:
        board.on_interrupt(handler)
        board.enable()
        machine.raise_input(2)
        assert board.wait_interrupt(10)
    shown = capsys.readouterr().err
    assert "Exception in the interrupt handler of board 2:" in shown
    assert "ValueError: in the handler" in shown
    assert ("RuntimeError: the hook itself" in shown) == hook_fails


def test_a_closed_board_leaves_nothing_registered_or_running() -> None:
    with galvor.sim.Machine(boards=1, rate=1000) as machine:
        galvor.boards()
        machine.clear_requests()  # what follows is the board's alone
        assert machine.requests() == []
        handler = Counted()
        with galvor.Board(1) as board:
            board.on_interrupt(handler, mode="high")
            board.enable()
            assert board.wait_interrupt(10), "the timer's first interrupt"
            assert library_threads() > 0
        # Left with its interrupt enabled: the close stops it first.
        calls = handler.calls
        assert (machine.registrations, machine.open_handles, machine.enabled_interrupts) == (0, 0, 0)
        assert not machine.device_thread_running
        sent = Counter(request.name for request in machine.requests())
        assert sent["CARD_REGISTER"] == sent["CARD_UNREGISTER"] == 1
        assert sent["INTERRUPT_ENABLE"] == sent["INTERRUPT_DISABLE"] == 1
        eventually(lambda: library_threads() == 0, "the library's threads ended")
        holds_for(lambda: handler.calls == calls, NO_MORE, "no handler runs after the close")


def test_the_input_is_a_level(machine: galvor.sim.Machine) -> None:
    with galvor.Board(1) as board:
        board.enable()
        machine.raise_input(1)
        assert board.wait_interrupt(10)
        machine.raise_input(1)  # still active: no new interrupt
        assert not board.wait_interrupt(NO_MORE), "an interrupt from an input that stayed active"
        machine.drop_input(1)
        eventually(lambda: machine.interrupt_enabled(1), "the bridge enabled again once the input dropped")
        machine.raise_input(1)
        assert board.wait_interrupt(10)
        assert machine.raises(1) == 2


def test_disable_wakes_a_waiter(machine: galvor.sim.Machine) -> None:
    with galvor.Board(1) as board:
        board.enable()
        woken: list[bool] = []
        waiter = threading.Thread(target=lambda: woken.append(board.wait_interrupt(None)))
        waiter.start()
        waiting = getattr(board._arrived, "_waiters")  # the threads blocked on it
        eventually(lambda: len(waiting) == 1, "the waiter blocks in wait_interrupt")
        board.disable()
        waiter.join(10)
        assert woken == [False]
        assert not board.wait_interrupt(None)  # not enabled: nothing can come
