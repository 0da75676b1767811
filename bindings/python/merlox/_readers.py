"""Who reads a card's watchdog events, one reader per card number in the process.

The card sends each watchdog event once, on one pipe, and the library has two
readers of that pipe: the reaction ``WDG_HandleEvent`` arms, and ``WDG_WaitForEvent``
behind the package's waits. Only one of them would receive an event, and a guard
whose reaction lost the event to a wait would not react. So whichever comes first
holds the card's events until the card is closed or an abort ends it, and the other
is refused at once with EventsHandedToLibrary.
"""

from __future__ import annotations

import threading
from enum import Enum

from ._status import EventsHandedToLibrary


class Reader(Enum):
    LIBRARY = "the reaction armed with handle_event()"
    PACKAGE = "wait_for_watchdog_event() (the package's reader)"


# The library's reactions belong to the card number, whichever Card armed them; a
# package reader belongs to the pump that runs it, so that a reader ending late never
# releases the claim of the one that came after it.
LIBRARY_OWNER = object()

_lock = threading.Lock()
_holders: dict[int, tuple[Reader, object]] = {}


def _refusal(number: int, holder: Reader, reader: Reader) -> EventsHandedToLibrary:
    if holder is Reader.LIBRARY:
        return EventsHandedToLibrary(
            f"card {number}'s watchdog events go to {holder.value}: no wait receives them "
            "until the card is closed or abort_event_request() ends that reaction")
    if reader is Reader.PACKAGE:
        return EventsHandedToLibrary(
            f"card {number}'s watchdog events go to another Card object's "
            "wait_for_watchdog_event(): wait on that one, or close it first")
    return EventsHandedToLibrary(
        f"card {number}'s watchdog events go to {holder.value}: handle_event() cannot arm "
        "a reaction until the card is closed or abort_event_request() ends that reader")


def claim(number: int, reader: Reader, owner: object = LIBRARY_OWNER) -> bool:
    """Makes (reader, owner) the one reader of card number's watchdog events; True when
    it was not already. EventsHandedToLibrary when another reader holds them."""
    with _lock:
        holder = _holders.get(number)
        if holder is not None and holder != (reader, owner):
            raise _refusal(number, holder[0], reader)
        _holders[number] = (reader, owner)
    return holder is None


def check(number: int, reader: Reader, owner: object = LIBRARY_OWNER) -> None:
    """EventsHandedToLibrary when another reader holds card number's watchdog events."""
    with _lock:
        holder = _holders.get(number)
        if holder is not None and holder != (reader, owner):
            raise _refusal(number, holder[0], reader)


def release(number: int, reader: Reader, owner: object = LIBRARY_OWNER) -> None:
    """(reader, owner) no longer reads card number's watchdog events (nothing if it did
    not)."""
    with _lock:
        if _holders.get(number) == (reader, owner):
            del _holders[number]


def release_library(numbers: range) -> None:
    """The cards were closed: the library's reactions on them have ended. A package
    reader lets go itself, when its thread sees the close."""
    with _lock:
        for number in numbers:
            if number in _holders and _holders[number][0] is Reader.LIBRARY:
                del _holders[number]
