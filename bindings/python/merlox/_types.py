"""The records and flags the operations hand out."""

from __future__ import annotations

import ctypes
from enum import IntEnum, IntFlag
from typing import NamedTuple, Optional

from ctypes import c_double


class TSensorRecord(ctypes.Structure):
    """The six measurements of a card, laid out as merlox.h's TSensorRecord."""

    Temperature: float  #: degrees Celsius
    Humidity: float  #: relative humidity, percent (not clamped)
    Analog: "ctypes.Array[c_double]"  #: analog inputs 0..3, millivolts

    _fields_ = [
        ("Temperature", c_double),
        ("Humidity", c_double),
        ("Analog", c_double * 4),
    ]

    def values(self) -> tuple[float, ...]:
        """The six values in channel order (as AI_Read1 numbers them)."""
        return (self.Temperature, self.Humidity) + tuple(self.Analog)

    def __repr__(self) -> str:
        analog = ", ".join(f"{value:.3f}" for value in self.Analog)
        return (f"TSensorRecord(Temperature={self.Temperature:.2f} C, "
                f"Humidity={self.Humidity:.2f} %, Analog=[{analog}] mV)")


def bits(byte: int) -> str:
    """A byte of inputs or outputs as people read it: hex and the bits that are set."""
    return f"0x{byte:02X} {[k for k in range(8) if byte >> k & 1]}"


class CardInfo(NamedTuple):
    """A card's product id, base port address (card number x 16) and name."""

    product_id: int
    base: int
    name: str

    def __repr__(self) -> str:
        return f"CardInfo(product_id=0x{self.product_id:04X}, base={self.base}, name={self.name!r})"


class CardSummary(NamedTuple):
    """One card present, as ``merlox.cards()`` lists it (what ``merloxctl list`` shows)."""

    number: int  #: the card number, 0..31
    product_id: int
    name: str
    serial_number: Optional[int]  #: None when the card has none

    def __repr__(self) -> str:
        serial = "None" if self.serial_number is None else f"0x{self.serial_number:016X}"
        return (f"CardSummary(number={self.number}, product_id=0x{self.product_id:04X}, "
                f"name={self.name!r}, serial_number={serial})")


class Latches(NamedTuple):
    """The inputs that went to 1 and those that went to 0 since the last read."""

    rising: int
    falling: int

    def __repr__(self) -> str:
        return f"Latches(rising={bits(self.rising)}, falling={bits(self.falling)})"


CHANGE_OF_STATE_LENGTH = 7  # every byte the library hands out of a packet


class ChangeOfState(NamedTuple):
    """One change-of-state packet: the card's timestamp, the bytes the library hands
    out (see the properties) and the sensor values the packet carries."""

    timestamp: int
    data: bytes
    sensors: TSensorRecord

    @property
    def inputs(self) -> int:
        """The eight inputs after the change (bit k = input k)."""
        return self.data[0]

    @property
    def outputs(self) -> int:
        """The eight outputs."""
        return self.data[1]

    @property
    def packet_count(self) -> int:
        """The card's packet counter (one byte, wraps)."""
        return self.data[2]

    @property
    def went_high(self) -> int:
        """The inputs that went to 1 with this change."""
        return self.data[3]

    @property
    def latched_rising(self) -> int:
        """The inputs latched as having gone to 1."""
        return self.data[4]

    @property
    def latched_falling(self) -> int:
        """The inputs latched as having gone to 0."""
        return self.data[5]

    @property
    def changed(self) -> int:
        """The inputs that changed."""
        return self.data[6]

    def __repr__(self) -> str:
        # The bytes are shown by what they mean; a packet cut short shows its bytes.
        if len(self.data) < CHANGE_OF_STATE_LENGTH:
            return f"ChangeOfState(timestamp={self.timestamp}, data={self.data!r})"
        return (f"ChangeOfState(timestamp={self.timestamp}, inputs={bits(self.inputs)}, "
                f"changed={bits(self.changed)}, went_high={bits(self.went_high)}, "
                f"outputs={bits(self.outputs)}, packet_count={self.packet_count}, "
                f"sensors={self.sensors!r})")


class WatchdogEvent(NamedTuple):
    """A watchdog event the card sent: the watchdog ran out."""

    card: int  #: the card number it came from


class WatchdogStatus(IntFlag):
    """The watchdog status byte, decoded. ``NONE`` when no bit is set."""

    NONE = 0
    RUNNING = 1
    EVENTS_ENABLED = 2
    HAS_RESET_HOST = 4


class Reaction(IntFlag):
    """What the background thread armed by ``handle_event`` does at a watchdog event:
    the flags of WDG_HandleEvent, named as merlox.h (MERLOX_REACT_*) and merloxctl name
    them.

    STOP may be combined with RESTART or FORCE_RESTART. A restart without STOP first
    gives the card a 90 s timeout, so that the host is still reset if Windows hangs on
    the way down. EXIT and FORCE_EXIT are the old names of RESTART and FORCE_RESTART,
    deprecated; they are the same values.
    """

    IGNORE = 0  #: nothing
    STOP = 1  #: stop the watchdog
    RESTART = 2  #: ask Windows to restart
    FORCE_RESTART = 4  #: restart Windows by force
    EXIT = 2  #: deprecated: the old name of RESTART
    FORCE_EXIT = 4  #: deprecated: the old name of FORCE_RESTART


class Selector(IntEnum):
    """Card numbers that stand for an open card."""

    LOWEST_OPEN_CARD = -2  #: the open card with the lowest number
    ONLY_OPEN_CARD = -3  #: the only open card (AmbiguousCard if several are open)
