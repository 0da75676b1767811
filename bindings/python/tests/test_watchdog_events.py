"""A card's watchdog events have one reader in the process: the reaction that
handle_event arms in the library, or the package's waits, never both."""

import time
from typing import Iterator

import pytest

import merlox
from merlox import sim


@pytest.fixture
def armed(card: int) -> Iterator[merlox.Card]:
    """Card 0 with its watchdog running, 30 s."""
    with merlox.Card(0) as opened:
        opened.set_timeout(30)
        opened.start()
        yield opened


def _stopped_by_the_reaction(card: int) -> sim.WatchdogState:
    """The watchdog's state once the library's reaction has stopped it (5 s at most)."""
    deadline = time.monotonic() + 5
    while sim.watchdog(card).running and time.monotonic() < deadline:
        time.sleep(0.01)
    return sim.watchdog(card)


def test_after_handle_event_a_wait_is_refused_and_the_reaction_gets_the_expiry(
        card: int, armed: merlox.Card) -> None:
    armed.handle_event(merlox.Reaction.STOP)
    # Refused at once, also through another object of the same card, and by the
    # iterator and the callbacks that would read the same events.
    with merlox.Card(0) as same_card:
        with pytest.raises(merlox.EventsHandedToLibrary) as refused:
            same_card.wait_for_watchdog_event(timeout=5)
        with pytest.raises(merlox.EventsHandedToLibrary):
            next(armed.watchdog_events(timeout=5))
        with pytest.raises(merlox.EventsHandedToLibrary):
            armed.on_watchdog_event(lambda event: None)
        message = str(refused.value)
        assert "card 0" in message and "handle_event" in message
        assert "abort_event_request()" in message and "closed" in message
        assert isinstance(refused.value, merlox.MerloxError)

        sim.wait_for_pending_reads(1, card)  # the reaction waits for the event alone
        sim.expire_watchdog(card)
        state = _stopped_by_the_reaction(card)
        assert (state.running, state.events, state.host_resets) == (False, 1, 0)
        same_card.stop_on_exit = False  # leave the card to the outer block


def test_while_a_wait_has_the_events_handle_event_is_refused_until_an_abort_ends_it(
        card: int, armed: merlox.Card) -> None:
    with pytest.raises(merlox.WaitTimeout):
        armed.wait_for_watchdog_event(timeout=0)  # the package's reader waits from now on
    with pytest.raises(merlox.EventsHandedToLibrary, match="wait_for_watchdog_event"):
        armed.handle_event(merlox.Reaction.STOP)
    with pytest.raises(merlox.EventsHandedToLibrary, match="another Card object"):
        merlox.Card(0).wait_for_watchdog_event(timeout=5)  # a second reader of its own
    sim.wait_for_pending_reads(1, card)
    assert sim.pending_reads(card) == 1  # the refused calls armed nothing, read nothing

    armed.abort_event_request()
    with pytest.raises(merlox.Aborted):
        armed.wait_for_watchdog_event(timeout=5)
    armed.handle_event(merlox.Reaction.STOP)
    sim.wait_for_pending_reads(1, card)
    sim.expire_watchdog(card)
    assert _stopped_by_the_reaction(card).running is False


def test_once_a_reaction_has_the_events_no_wait_gets_one_received_before(
        card: int, armed: merlox.Card) -> None:
    with pytest.raises(merlox.WaitTimeout):
        armed.wait_for_watchdog_event(timeout=0)
    sim.send_packet(card, 0x82, b"\xE0\x01\x03\x00\x00")  # queued, unread
    sim.wait_for_pending_reads(1, card)
    armed.abort_event_request()  # ends the reader: the events are free again
    deadline = time.monotonic() + 5
    while True:  # the reaction may be armed as soon as the reader has let go
        try:
            armed.handle_event(merlox.Reaction.STOP)
            break
        except merlox.EventsHandedToLibrary:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    with pytest.raises(merlox.EventsHandedToLibrary):
        armed.wait_for_watchdog_event(timeout=5)


def test_an_abort_of_the_reaction_hands_the_events_back_to_the_waits(
        card: int, armed: merlox.Card) -> None:
    armed.handle_event(merlox.Reaction.STOP)
    sim.wait_for_pending_reads(1, card)
    armed.abort_event_request()
    sim.send_packet(card, 0x82, b"\xE0\x01\x03\x00\x00")
    assert armed.wait_for_watchdog_event(timeout=5) == merlox.WatchdogEvent(0)


def test_closing_the_card_frees_its_events_for_the_next_object(card: int) -> None:
    with merlox.Card(0) as opened:
        opened.handle_event(merlox.Reaction.STOP)
    with merlox.Card(0) as reopened:
        sim.send_packet(card, 0x82, b"\xE0\x01\x03\x00\x00")
        assert reopened.wait_for_watchdog_event(timeout=5) == merlox.WatchdogEvent(0)
        with pytest.raises(merlox.EventsHandedToLibrary):
            reopened.handle_event(merlox.Reaction.STOP)
    with merlox.Card(0) as third:
        third.handle_event(merlox.Reaction.STOP)  # the closed object's reader let go


def test_a_refused_reaction_leaves_the_events_to_nobody(card: int) -> None:
    # A handle_event the library refuses (the card has gone) claims nothing.
    with merlox.Card(0) as opened:
        sim.fail_request(5, card=card, io_control_code=sim.CONTROL_TRANSFER)
        with pytest.raises(merlox.MerloxError) as failed:
            opened.handle_event(merlox.Reaction.STOP)
        assert failed.value.status == 5
        sim.send_packet(card, 0x82, b"\xE0\x01\x03\x00\x00")
        assert opened.wait_for_watchdog_event(timeout=5) == merlox.WatchdogEvent(0)
