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


def _run(simulator: Optional[str]) -> dict[str, object]:
    environment = dict(os.environ)
    environment.pop("MERLOX_SIMULATOR", None)
    if simulator is not None:
        environment["MERLOX_SIMULATOR"] = simulator
    child = subprocess.run([sys.executable, "-c", CHILD], env=environment, capture_output=True,
                           text=True, timeout=60, check=True)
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
