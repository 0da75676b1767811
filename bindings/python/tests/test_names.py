"""What the package's values are called and how they show: the reactions by the
names merlox.h and merloxctl use, reprs that say what a value means, and public
classes named where a program finds them."""

import inspect
import os
import pickle
import re
import traceback

import pytest

import merlox
from merlox import sim


@pytest.mark.parametrize("reaction, value", [
    (merlox.Reaction.IGNORE, 0),
    (merlox.Reaction.STOP, 1),
    (merlox.Reaction.RESTART, 2),
    (merlox.Reaction.STOP | merlox.Reaction.RESTART, 3),
    (merlox.Reaction.FORCE_RESTART, 4),
    (merlox.Reaction.STOP | merlox.Reaction.FORCE_RESTART, 5),
    # The old names, kept for the programs that use them.
    (merlox.Reaction.EXIT, 2),
    (merlox.Reaction.FORCE_EXIT, 4),
])
def test_the_reactions_have_the_values_of_wdg_handle_event(
        reaction: merlox.Reaction, value: int) -> None:
    assert reaction == value


HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "..", "include", "merlox.h")


def test_the_reactions_are_named_as_the_header_names_them() -> None:
    with open(HEADER, encoding="ascii") as header:
        constants = dict(re.findall(r"#define MERLOX_REACT_(\w+) (\d+)u", header.read()))
    reactions = {name: str(int(member))
                 for name, member in merlox.Reaction.__members__.items() if member.name == name}
    assert constants == reactions


def test_the_old_reaction_names_are_the_new_ones() -> None:
    assert merlox.Reaction["EXIT"] is merlox.Reaction.RESTART
    assert merlox.Reaction["FORCE_EXIT"] is merlox.Reaction.FORCE_RESTART
    assert merlox.Reaction(2).name == "RESTART"


_SENSORS = merlox.TSensorRecord(22.5, 45.0, (250.0, 500.0, 750.0, 1000.0))


@pytest.mark.parametrize("value, shown", [
    (merlox.CardInfo(0x8080, 16, "MERLOX-8"),
     "CardInfo(product_id=0x8080, base=16, name='MERLOX-8')"),
    (merlox.CardSummary(1, 0x8080, "MERLOX-8", 0x4D584F0002),
     "CardSummary(number=1, product_id=0x8080, name='MERLOX-8', "
     "serial_number=0x0000004D584F0002)"),
    (merlox.CardSummary(0, 0x8080, "MERLOX-8", None),
     "CardSummary(number=0, product_id=0x8080, name='MERLOX-8', serial_number=None)"),
    (merlox.Latches(0x81, 0x00), "Latches(rising=0x81 [0, 7], falling=0x00 [])"),
    (merlox.ChangeOfState(1234, bytes([0x0F, 0x3C, 2, 0x0A, 0xAF, 0xA0, 0xAA]), _SENSORS),
     "ChangeOfState(timestamp=1234, inputs=0x0F [0, 1, 2, 3], changed=0xAA [1, 3, 5, 7], "
     "went_high=0x0A [1, 3], outputs=0x3C [2, 3, 4, 5], packet_count=2, "
     "sensors=TSensorRecord(Temperature=22.50 C, Humidity=45.00 %, "
     "Analog=[250.000, 500.000, 750.000, 1000.000] mV))"),
    # A packet cut short shows the bytes it has.
    (merlox.ChangeOfState(7, b"\x01\x02", _SENSORS),
     "ChangeOfState(timestamp=7, data=b'\\x01\\x02')"),
])
def test_reprs_show_what_the_values_mean(value: object, shown: str) -> None:
    assert repr(value) == shown


def test_every_public_class_is_named_merlox_x() -> None:
    classes = [value for name in merlox.__all__
               if inspect.isclass(value := getattr(merlox, name))]
    assert classes
    assert [c.__qualname__ for c in classes if c.__module__ != "merlox"] == []
    try:
        raise merlox.CardNotFound(2)
    except merlox.CardNotFound as error:
        shown = traceback.format_exception_only(type(error), error)
    assert shown[-1].startswith("merlox.CardNotFound: ")


def test_sim_exports_each_of_its_public_names() -> None:
    public = {name for name, value in vars(sim).items()
              if not name.startswith("_") and getattr(value, "__module__", None) == "merlox.sim"}
    assert public - {"SimError", "WatchdogState", "Request", "CardState", "BulkOut",
                     "Shutdown"}, "the functions are there"
    assert sorted(public - set(sim.__all__)) == []
    assert all(hasattr(sim, name) for name in sim.__all__)


@pytest.mark.parametrize("error", [
    merlox.CardNotFound(2),
    merlox.WaitTimeout(),
    merlox.EventsHandedToLibrary("card 0's watchdog events go to the reaction"),
    sim.SimError(87, "unknown card id or invalid argument"),
])
def test_errors_cross_pickling_as_they_were(error: merlox.MerloxError) -> None:
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.status, copy.text, str(copy)) == (
        type(error), error.status, error.text, str(error))
