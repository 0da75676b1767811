"""What a Heartbeat sends the guard, against a stand-in that answers every line and
can drop the connection: the extend limit goes with every registration, a reconnect
registers again, and after a trigger nothing registers again behind the application's
back. The whole guard answers these in tests/merloxd/merloxd_test.py."""

import json
import os
import socket
import sys
import tempfile
import threading
from typing import Any, Iterator

import pytest

from merlox.guard import Heartbeat, _bounded_reason

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="a Unix socket stands in")


class StandIn:
    """Answers {"ok":true} to every line, records the requests, and drops the open
    connection when told to (as the guard does to one that idles)."""

    def __init__(self, folder: str) -> None:
        self.address = os.path.join(folder, "control.sock")
        self.requests: list[dict[str, Any]] = []
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.address)
        self._listener.listen()
        self._connections: list[socket.socket] = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self._connections.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        with connection.makefile("rwb", buffering=0) as stream:
            try:
                for line in stream:
                    self.requests.append(json.loads(line))
                    stream.write(b'{"ok":true}\n')
            except OSError:
                pass

    def drop(self) -> None:
        for connection in self._connections:
            connection.shutdown(socket.SHUT_RDWR)
        self._connections.clear()

    def ops(self) -> list[str]:
        return [request["op"] for request in self.requests]

    def close(self) -> None:
        self.drop()
        self._listener.close()


@pytest.fixture
def guard() -> Iterator[StandIn]:
    with tempfile.TemporaryDirectory() as folder:
        stand_in = StandIn(folder)
        yield stand_in
        stand_in.close()


def test_a_reconnect_registers_again_with_the_extend_limit(guard: StandIn) -> None:
    heartbeat = Heartbeat("app", 0.5, address=guard.address, extend_limit=60.0)
    heartbeat.extend(30.0)
    guard.drop()
    heartbeat.extend(20.0)
    assert guard.requests == [
        {"op": "register", "name": "app", "timeout_ms": 500, "extend_limit_ms": 60000},
        {"op": "extend", "name": "app", "timeout_ms": 30000},
        {"op": "register", "name": "app", "timeout_ms": 500, "extend_limit_ms": 60000},
        {"op": "extend", "name": "app", "timeout_ms": 20000},
    ]
    Heartbeat("plain", 1.0, address=guard.address)
    assert guard.requests[-1] == {"op": "register", "name": "plain", "timeout_ms": 1000}


def test_after_a_trigger_a_reconnect_does_not_register_again(guard: StandIn) -> None:
    heartbeat = Heartbeat("app", 0.5, address=guard.address)
    guard.drop()
    heartbeat.trigger("lost its database")  # the connection broke: registered again first
    guard.drop()
    heartbeat.ping()
    assert guard.ops() == ["register", "register", "trigger", "ping"]
    assert guard.requests[2]["reason"] == "lost its database"


@pytest.mark.parametrize("reason, sent", [
    ("out of memory", "out of memory"),
    ("x" * 300, "x" * 200),
    ("x" * 199 + "\u00e9", "x" * 199),  # two bytes: cut whole, not halved
    ("bad \ud800 surrogate", "bad ? surrogate"),
])
def test_a_reason_is_cut_to_what_the_guard_takes(reason: str, sent: str) -> None:
    assert _bounded_reason(reason) == sent


def test_limits_are_checked_before_anything_is_sent() -> None:
    with pytest.raises(ValueError, match="extend limit"):
        Heartbeat("app", 1.0, address="/nonexistent/control.sock", extend_limit=0.05)
