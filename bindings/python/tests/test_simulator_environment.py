"""MERLOX_SIMULATOR: a program runs against simulated cards without a change to its
code. Each case is a fresh process, as the variable counts when the package loads
the library."""

import json
import os
import subprocess
import sys
from typing import Iterator, Optional

import pytest

# merloxsim, for the shared simulator; the suite's ctest names it.
MERLOXSIM = os.environ.get("MERLOXSIM_PROGRAM")

CHILD = """
import json
import merlox
try:
    cards = [[c.number, c.product_id, c.serial_number] for c in merlox.cards()]
    print(json.dumps({"cards": cards}))
except merlox.MerloxError as error:
    print(json.dumps({"error": type(error).__name__, "status": error.status,
                      "message": str(error)}))
"""


def _run(simulator: Optional[str], child_code: str = CHILD) -> dict[str, object]:
    environment = dict(os.environ)
    environment.pop("MERLOX_SIMULATOR", None)
    if simulator is not None:
        environment["MERLOX_SIMULATOR"] = simulator
    child = subprocess.run([sys.executable, "-c", child_code], env=environment,
                           capture_output=True, text=True, timeout=60, check=True)
    result: dict[str, object] = json.loads(child.stdout)
    return result


SERVE_CARDS = [[0, 0x8080, 0x0000004D584F0001], [1, 0x8080, 0x0000004D584F0002]]


@pytest.mark.parametrize("simulator, cards", [
    (None, []),  # real cards: none on this machine
    ("", []),
    ("1", SERVE_CARDS),  # this process's own, as merloxsim serve starts
])
def test_the_variable_chooses_the_cards_the_library_finds(
        simulator: Optional[str], cards: list[list[int]]) -> None:
    assert _run(simulator) == {"cards": cards}


# A program that plugs a card of its own before anything else: the flat simulator
# functions (plug) or the simulator's C functions (MERLOXSIM_Plug, as C# calls them).
PLUGS_FIRST = """
import json
import merlox
from merlox import sim
{plug}
print(json.dumps({{"cards": [[c.number, c.serial_number] for c in merlox.cards()]}}))
"""


@pytest.mark.parametrize("plug", ["sim.plug(0x8080)", "sim.library().MERLOXSIM_Plug(0x8080)"])
def test_rehearsal_cards_keep_their_serial_numbers_when_a_program_plugs_first(
        plug: str) -> None:
    cards = _run("1", PLUGS_FIRST.format(plug=plug))["cards"]
    assert isinstance(cards, list) and len(cards) == 3
    serials = [serial for _, serial in cards]
    assert 0x0000004D584F0001 in serials and 0x0000004D584F0002 in serials
    assert len(set(serials)) == 3, "the program's card shares no serial number"


def test_a_missing_card_says_what_to_try_next() -> None:
    # A Card names its number without asking the card; the first operation asks.
    child = """
import json
import merlox
try:
    merlox.wdg_pet(0)
except merlox.CardNotFound as error:
    print(json.dumps({"message": str(error), "text": error.text}))
"""
    missing = _run(None, child)
    message = missing["message"]
    assert isinstance(message, str)
    assert missing["text"] == "no open card with this number", "text stays the status's"
    assert message.startswith("no open card with this number; ")
    assert "merlox.cards()" in message
    if sys.platform != "win32":
        assert "only simulated cards" in message and "MERLOX_SIMULATOR=1" in message
        assert "merlox.sim.plug()" in message
    with_simulator = _run("1", child.replace("wdg_pet(0)", "wdg_pet(5)"))["message"]
    assert isinstance(with_simulator, str)
    assert "MERLOX_SIMULATOR=1 gives" in with_simulator and "only simulated" not in with_simulator


@pytest.fixture
def shared_simulator() -> Iterator[str]:
    """A merloxsim serve of its own name, with three cards."""
    if MERLOXSIM is None:
        pytest.skip("MERLOXSIM_PROGRAM does not name merloxsim")
    name = f"python-test-{os.getpid()}"
    server = subprocess.Popen([MERLOXSIM, "serve", "--name", name, "--cards", "3"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        assert "serving 3 simulated cards" in server.stdout.readline()
        yield name
    finally:
        server.terminate()
        server.communicate(timeout=10)


def test_a_name_points_the_process_at_that_shared_simulator(shared_simulator: str) -> None:
    cards = _run(shared_simulator)["cards"]
    assert isinstance(cards, list)
    assert cards == SERVE_CARDS + [[2, 0x8080, 0x0000004D584F0003]]


@pytest.mark.parametrize("simulator, status, shown", [
    (f"nobody-serves-{os.getpid()}", 2, f"MERLOX_SIMULATOR=nobody-serves-{os.getpid()}, but"),
    ("no such/name", 87, 'MERLOX_SIMULATOR="no such/name" names no simulator'),
    ("x" * 65, 87, f"MERLOX_SIMULATOR={'x' * 65} names no simulator"),
    ("na\u00efve", 87, 'MERLOX_SIMULATOR="na\u00efve" names no simulator'),
    ("2", 2, "MERLOX_SIMULATOR=2, but"),  # a name like any other: no simulator runs under it
])
def test_a_simulator_that_cannot_be_used_is_named_in_the_error(
        simulator: str, status: int, shown: str) -> None:
    result = _run(simulator)
    assert (result.get("error"), result.get("status")) == ("SimError", status)
    assert str(result["message"]).startswith(shown)
