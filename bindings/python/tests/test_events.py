"""Waits through the event pump: timeouts, Ctrl+C, unplug and close, and the same
events as an iterator, as callbacks and for asyncio."""

import asyncio
import gc
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Callable, Iterator

import pytest

import merlox
from merlox import sim


@pytest.fixture
def opened(card: int) -> Iterator[merlox.Card]:
    with merlox.Card(0) as opened:
        yield opened


def _pump_threads() -> list[str]:
    return [thread.name for thread in threading.enumerate() if thread.name.startswith("merlox")]


def _change_later(card: int, inputs: int, delay: float) -> threading.Timer:
    timer = threading.Timer(delay, sim.set_inputs, (card, inputs))
    timer.start()
    return timer


def _wait_in_thread(wait: Callable[[], object]) -> tuple[threading.Thread, list[BaseException]]:
    """A thread that waits once; the list receives the error that ends its wait."""
    outcome: list[BaseException] = []

    def run() -> None:
        try:
            wait()
        except merlox.MerloxError as error:
            outcome.append(error)

    waiter = threading.Thread(target=run)
    waiter.start()
    return waiter, outcome


def test_a_wait_that_times_out_raises_on_time_and_the_next_wait_gets_the_next_change(
        card: int, opened: merlox.Card) -> None:
    began = time.monotonic()
    with pytest.raises(merlox.WaitTimeout) as raised:
        opened.wait_for_change(timeout=0.2)
    assert 0.2 <= time.monotonic() - began < 0.5
    assert isinstance(raised.value, TimeoutError)

    _change_later(card, 0x21, 0.05).join()
    change = opened.wait_for_change(timeout=5)
    assert (change.inputs, change.changed, change.went_high) == (0x21, 0x21, 0x21)
    # A change that came while nobody waited is kept for the next wait.
    sim.set_inputs(card, 0x20)
    time.sleep(0.1)
    assert opened.wait_for_change(timeout=0).inputs == 0x20


def test_a_change_within_the_timeout_ends_the_wait_at_once(card: int, opened: merlox.Card) -> None:
    _change_later(card, 0x01, 0.05)
    began = time.monotonic()
    assert opened.wait_for_change(timeout=5).inputs == 0x01
    assert time.monotonic() - began < 1


def test_an_unplugged_card_ends_every_wait_with_card_removed(
        card: int, opened: merlox.Card) -> None:
    waiter, outcome = _wait_in_thread(opened.wait_for_change)
    sim.wait_for_pending_reads(1, card)
    sim.unplug(card)
    waiter.join(5)
    assert not waiter.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], merlox.CardRemoved)
    with pytest.raises(merlox.CardRemoved):  # and every later wait, at once
        opened.wait_for_change(timeout=5)


def test_closing_the_card_ends_a_wait_in_another_thread_and_its_reader_thread(
        card: int) -> None:
    opened = merlox.Card(0).__enter__()
    waiter, outcome = _wait_in_thread(opened.wait_for_watchdog_event)
    sim.wait_for_pending_reads(1, card)
    opened.close()
    waiter.join(5)
    assert len(outcome) == 1 and isinstance(outcome[0], merlox.CardNotFound)
    assert _pump_threads() == []
    assert sim.pending_reads(card) == 0


def test_an_abort_from_elsewhere_reaches_the_waiter_and_the_pump_goes_on(
        card: int, opened: merlox.Card) -> None:
    with pytest.raises(merlox.WaitTimeout):
        opened.wait_for_change(timeout=0.05)  # the reader waits in the library now
    sim.wait_for_pending_reads(1, card)
    merlox.di_abort_cos_request(0)
    with pytest.raises(merlox.Aborted):
        opened.wait_for_change(timeout=5)
    _change_later(card, 0x04, 0.05)
    assert opened.wait_for_change(timeout=5).inputs == 0x04


def test_watchdog_events_come_through_their_own_pump(card: int, opened: merlox.Card) -> None:
    with pytest.raises(merlox.WaitTimeout):
        opened.wait_for_watchdog_event(timeout=0.1)
    sim.send_packet(card, 0x82, b"\xE0\x01\x03\x00\x00")
    assert opened.wait_for_watchdog_event(timeout=5) == merlox.WatchdogEvent(0)


def test_the_iterator_yields_the_changes_in_order(card: int, opened: merlox.Card) -> None:
    changes = opened.changes(timeout=5)
    for inputs in (0x01, 0x03, 0x07):
        sim.set_inputs(card, inputs)
        assert next(changes).inputs == inputs


def _queued(card: int, inputs: int) -> None:
    """The card's inputs change, and the pump has taken the change and waits again.

    The simulator hands the packet to the reader's pending read at once; the reader
    then delivers it and waits in the library again."""
    sim.set_inputs(card, inputs)
    sim.wait_for_pending_reads(1, card)


def _start_pump(opened: merlox.Card) -> None:
    with pytest.raises(merlox.WaitTimeout):
        opened.wait_for_change(timeout=0)


def test_callbacks_take_every_change_in_order_in_the_pumps_thread_and_nothing_is_queued(
        card: int, opened: merlox.Card) -> None:
    seen: dict[str, list[tuple[int, str]]] = {"first": [], "second": []}
    arrived = threading.Event()

    def record(which: str) -> Callable[[merlox.ChangeOfState], None]:
        def callback(change: merlox.ChangeOfState) -> None:
            seen[which].append((change.inputs, threading.current_thread().name))
            if len(seen["second"]) == 2:
                arrived.set()
        return callback

    removers = [opened.on_change(record("first")), opened.on_change(record("second"))]
    gc.collect()  # the card keeps its callbacks
    _queued(card, 0x10)
    _queued(card, 0x30)
    assert arrived.wait(5)
    expected = [(0x10, "merlox card 0 changes"), (0x30, "merlox card 0 changes")]
    assert seen == {"first": expected, "second": expected}
    # The callbacks took them: a later wait does not get them again.
    with pytest.raises(merlox.WaitTimeout):
        opened.wait_for_change(timeout=0.1)

    for remove in removers:
        remove()
    _queued(card, 0x70)
    assert opened.wait_for_change(timeout=5).inputs == 0x70
    assert len(seen["first"]) == 2


def test_a_callback_that_raises_is_logged_and_the_pump_goes_on(
        card: int, opened: merlox.Card, caplog: pytest.LogCaptureFixture) -> None:
    seen: list[int] = []
    arrived = threading.Event()

    def failing(change: merlox.ChangeOfState) -> None:
        raise RuntimeError(f"cannot handle {change.inputs:#x}")

    def recording(change: merlox.ChangeOfState) -> None:
        seen.append(change.inputs)
        if len(seen) == 2:
            arrived.set()

    opened.on_change(failing)
    opened.on_change(recording)
    for inputs in (0x01, 0x03):
        _queued(card, inputs)
    assert arrived.wait(5)
    assert seen == [0x01, 0x03]
    failures = [record for record in caplog.records if record.name == "merlox"]
    assert [str(record.exc_info[1]) for record in failures if record.exc_info] == [
        "cannot handle 0x1", "cannot handle 0x3"]


def test_a_callback_that_hangs_does_not_hang_the_close(card: int) -> None:
    opened = merlox.Card(0).__enter__()
    entered, release = threading.Event(), threading.Event()

    def hanging(change: merlox.ChangeOfState) -> None:
        entered.set()
        release.wait()

    opened.on_change(hanging)
    sim.set_inputs(card, 0x01)
    assert entered.wait(5)
    closer = threading.Thread(target=opened.close)
    closer.start()
    closer.join(5)
    try:
        assert not closer.is_alive()  # closed while the callback still runs
        with pytest.raises(merlox.CardNotFound):
            merlox.close_card(0)
    finally:
        release.set()
        closer.join()
    for thread in threading.enumerate():
        if thread.name.startswith("merlox card 0"):
            thread.join(5)
    assert _pump_threads() == []  # the reader ended after the callback, reading no more
    assert sim.pending_reads(card) == 0


def test_the_changes_queued_before_an_unplug_come_before_card_removed(
        card: int, opened: merlox.Card) -> None:
    _start_pump(opened)
    _queued(card, 0x01)
    sim.unplug(card)
    changes = opened.changes(timeout=5)
    assert next(changes).inputs == 0x01
    with pytest.raises(merlox.CardRemoved):
        next(changes)


@pytest.mark.parametrize("consume", [
    pytest.param(lambda opened: opened.wait_for_change(timeout=5), id="wait"),
    pytest.param(lambda opened: next(opened.changes(timeout=5)), id="iterator"),
    pytest.param(lambda opened: asyncio.run(_first_async(opened)), id="async"),
])
def test_a_change_queued_before_a_consumer_started_is_delivered_to_it(
        card: int, opened: merlox.Card,
        consume: Callable[[merlox.Card], merlox.ChangeOfState]) -> None:
    _start_pump(opened)
    _queued(card, 0x05)
    assert consume(opened).inputs == 0x05


async def _first_async(opened: merlox.Card) -> merlox.ChangeOfState:
    async def first() -> merlox.ChangeOfState:
        async for change in opened.changes_async():
            return change
        raise AssertionError("the iteration ended")

    return await asyncio.wait_for(first(), 5)


def test_two_consumers_of_the_queue_never_get_the_same_change(
        card: int, opened: merlox.Card) -> None:
    sent = list(range(1, 41))
    taken_by_thread: list[int] = []
    taken_async: list[int] = []

    def wait_in_thread() -> None:
        try:
            while True:
                taken_by_thread.append(opened.wait_for_change(timeout=0.5).inputs)
        except merlox.WaitTimeout:
            pass

    async def take_async() -> None:
        changes = opened.changes_async()
        try:
            while True:
                taken_async.append((await asyncio.wait_for(changes.__anext__(), 0.5)).inputs)
        except asyncio.TimeoutError:
            pass

    async def both() -> None:
        waiter = threading.Thread(target=wait_in_thread)
        waiter.start()
        def send() -> None:
            for inputs in sent:
                _queued(card, inputs)

        sender = threading.Thread(target=send)
        sender.start()
        await take_async()
        await asyncio.get_running_loop().run_in_executor(None, waiter.join)
        sender.join()

    _start_pump(opened)
    asyncio.run(both())
    assert sorted(taken_by_thread + taken_async) == sent
    assert taken_by_thread == sorted(taken_by_thread) and taken_async == sorted(taken_async)


def test_a_full_queue_drops_the_oldest_changes_and_counts_them(
        card: int, opened: merlox.Card) -> None:
    _start_pump(opened)
    sim.set_request_log(False)
    for count in range(1, 1024 + 6 + 1):  # 1030 changes: 6 more than the queue holds
        _queued(card, count & 1)
    assert opened.dropped_changes == 6
    # Changes 7..1030 are left, the oldest first; changes alternate the inputs
    # between 1 and 0, so the packet counter tells them apart.
    first = opened.wait_for_change(timeout=0)
    assert (first.inputs, first.packet_count) == (7 & 1, 7 & 0xFF)
    for _ in range(1022):
        opened.wait_for_change(timeout=0)
    last = opened.wait_for_change(timeout=0)
    assert (last.inputs, last.packet_count) == (1030 & 1, 1030 & 0xFF)
    with pytest.raises(merlox.WaitTimeout):
        opened.wait_for_change(timeout=0)


def test_async_for_receives_the_changes(card: int, opened: merlox.Card) -> None:
    async def first_two() -> list[int]:
        loop = asyncio.get_running_loop()
        loop.call_later(0.05, sim.set_inputs, card, 0x40)
        loop.call_later(0.10, sim.set_inputs, card, 0xC0)
        received = []
        async for change in opened.changes_async():
            received.append(change.inputs)
            if len(received) == 2:
                break
        return received

    assert asyncio.run(asyncio.wait_for(first_two(), 5)) == [0x40, 0xC0]


CHILD = """
import sys
import merlox
from merlox import sim
sim.attach()
card = sim.plug(0x8080)
try:
    with merlox.Card(0) as opened:
        opened.set_timeout(30)
        opened.start()
        print("waiting", flush=True)
        opened.wait_for_change()
except KeyboardInterrupt:
    print("interrupted; watchdog running:", sim.watchdog(card).running, flush=True)
    sys.exit(3)
"""


def test_ctrl_c_ends_a_wait_without_timeout_within_a_second() -> None:
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.2)  # well inside the wait
        child.send_signal(signal.SIGINT)
        began = time.monotonic()
        output, errors = child.communicate(timeout=5)
        assert time.monotonic() - began < 1
    finally:
        child.kill()
    assert child.returncode == 3, errors
    assert output == "interrupted; watchdog running: False\n"
