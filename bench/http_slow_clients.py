#!/usr/bin/env python3
"""merloxd's monitoring endpoint while slow clients hold connections to it.

Slow clients connect to the endpoint and never finish a request: each sends half a
header and then one byte a second, and connects again at once whenever the guard
closes it (at its header deadline, or to make room for another). Meanwhile a scraper
asks for /metrics every 100 ms, each time on a new connection (the harder case: a
kept-alive one is already in), and times it from the connect to the last byte of the
answer. Goal: with 16 slow clients, every scrape answered within 50 ms. With more
than the endpoint's 64 places (100), every scrape answered; its time is shown.

For a benchmark that combines it with other load (a flooding control client), the
parts are importable:

    from http_slow_clients import SlowClients, scrape_times, summary
    with SlowClients(port, 16) as slow:
        times = scrape_times(port, seconds=20)   # None for each scrape that failed
    figures = summary(times, slow)

Usage: http_slow_clients.py BUILD_DIR [--quick]   starts merloxd (cards simulated in
                                                  its own process) and measures
       http_slow_clients.py --port PORT [--quick] against an endpoint already running
                                                  on 127.0.0.1:PORT
"""
import os
import selectors
import socket
import sys
import tempfile
import threading
import time

SCRAPE_GOAL_MS = 50.0
SCRAPE_PERIOD_S = 0.1
# The endpoint's places (HttpLimits::connections): beyond them each new connection
# closes the one that waited longest.
ENDPOINT_PLACES = 64
HALF_A_HEADER = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


class SlowClients:
    """count connections to 127.0.0.1:port that never finish their request, kept open
    (connected again when closed) on a thread of their own while the block runs."""

    def __init__(self, port: int, count: int) -> None:
        self.port = port
        self.count = count
        self.closed = 0  # times the guard closed one of them
        self.refused = 0  # connections that could not be made at all
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.selector = selectors.DefaultSelector()

    def connect(self) -> None:
        try:
            connection = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            connection.sendall(HALF_A_HEADER)
            connection.setblocking(False)
        except OSError:
            self.refused += 1
            return
        self.selector.register(connection, selectors.EVENT_READ)

    def drop(self, connection: socket.socket) -> None:
        self.selector.unregister(connection)
        connection.close()

    def run(self) -> None:
        for _ in range(self.count):
            self.connect()
        next_byte = time.monotonic() + 1
        while not self.done.is_set():
            for key, _ in self.selector.select(timeout=0.05):
                connection = key.fileobj
                try:
                    said = connection.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    said = b""
                if not said:  # closed by the guard: another takes its place at once
                    self.closed += 1
                    self.drop(connection)
            if time.monotonic() >= next_byte:
                next_byte += 1
                for key in list(self.selector.get_map().values()):
                    try:
                        key.fileobj.send(b"a")
                    except OSError:
                        pass  # closed meanwhile: its read says so
            for _ in range(self.count - len(self.selector.get_map())):
                self.connect()
        for key in list(self.selector.get_map().values()):
            self.drop(key.fileobj)

    def __enter__(self) -> "SlowClients":
        self.thread.start()
        # Every slow client holds its place before the first scrape.
        deadline = time.monotonic() + 10
        while len(self.selector.get_map()) < self.count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self

    def __exit__(self, *_) -> None:
        self.done.set()
        self.thread.join()


def scrape(port: int) -> float:
    """One GET /metrics on a new connection: milliseconds from the connect to the last
    byte of a 200 answer, or None when it failed or took over 10 s."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
            connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Connection: close\r\n\r\n")
            answer = b""
            while True:
                part = connection.recv(65536)
                if not part:
                    break
                answer += part
    except OSError:
        return None
    if not answer.startswith(b"HTTP/1.1 200 ") or b"merlox_guard_feeding" not in answer:
        return None
    return (time.monotonic() - began) * 1000


def scrape_times(port: int, seconds: float) -> list:
    """A scrape every SCRAPE_PERIOD_S for the seconds: their times, None for a failure."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(scrape(port))
        time.sleep(SCRAPE_PERIOD_S)
    return times


def summary(times: list, slow: SlowClients) -> dict:
    answered = sorted(t for t in times if t is not None)
    return {
        "clients": slow.count,
        "scrapes": len(times),
        "failed": len(times) - len(answered),
        "p50": answered[len(answered) // 2] if answered else None,
        "max": answered[-1] if answered else None,
        "closed": slow.closed,
        "refused": slow.refused,
    }


def measure(port: int, clients: int, seconds: float) -> dict:
    with SlowClients(port, clients) as slow:
        times = scrape_times(port, seconds)
    return summary(times, slow)


def report(figures: dict, seconds: float) -> None:
    """The goal is for slow clients within the endpoint's places. Beyond them, clients
    that connect again at once are a flood of connections: each one closes another,
    which connects again; every scrape must still be answered, and its time is shown."""
    answered = figures["failed"] == 0 and figures["max"] is not None
    within = figures["clients"] <= ENDPOINT_PLACES
    met = answered and (not within or figures["max"] < SCRAPE_GOAL_MS)
    title = "/metrics, %d slow clients for %g s, %d scrapes" % (
        figures["clients"], seconds, figures["scrapes"])
    measured = ("%d failed" % figures["failed"] if figures["failed"] else
                "p50 %.2f ms, max %.2f ms" % (figures["p50"], figures["max"]))
    goal = "< %g ms all" % SCRAPE_GOAL_MS if within else "all answered"
    print(f"{title:60} {measured:>28}   {goal:14} {'PASS' if met else 'FAIL'}")
    print("  (slow clients closed by the guard meanwhile: %d, connections refused: %d)" % (
        figures["closed"], figures["refused"]))


def run(port: int, quick: bool) -> None:
    seconds = 5 if quick else 30
    print("== merloxd's monitoring endpoint with slow clients (one scrape every %g s)" %
          SCRAPE_PERIOD_S)
    for clients in (16, ENDPOINT_PLACES + 36):
        report(measure(port, clients, seconds), seconds)


def main(arguments: list) -> None:
    quick = "--quick" in arguments
    arguments = [argument for argument in arguments if argument != "--quick"]
    if arguments[0] == "--port":
        run(int(arguments[1]), quick)
        return
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from merloxd_bench import WATCHDOG, Guard, free_port  # noqa: E402
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="merloxd-http-bench-") as folder:
        guard = Guard(arguments[0], folder, "", WATCHDOG % ("60s", "1s") +
                      '[http]\nlisten = "127.0.0.1:%d"\n' % port)
        try:
            deadline = time.monotonic() + 20
            while scrape(port) is None and time.monotonic() < deadline:
                time.sleep(0.1)
            run(port, quick)
        finally:
            assert guard.stop(), "merloxd did not stop on SIGTERM"


if __name__ == "__main__":
    main(sys.argv[1:])
