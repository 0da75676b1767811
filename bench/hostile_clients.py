#!/usr/bin/env python3
"""merloxd's feeds and its monitoring while local clients do their worst at once.

For the whole run (60 s; 10 s with --quick):
- one client floods the control channel: heartbeat triggers, each with a reason of its
  own (so that none is a repeat the guard may count instead of writing), pipelined on
  one connection as fast as the guard answers, connecting again whenever it is closed;
- 16 slow HTTP clients hold connections to the monitoring endpoint that never finish
  their request (bench/http_slow_clients.py);
- a scraper asks for /metrics every 100 ms on a new connection.

The guard feeds its card (simulated in its own process) every 100 ms. Goals: the feeds'
lateness p99 < 2 ms and none later than a tenth of the interval (10 ms), from the
guard's own record of its last feeds; every scrape answered within 50 ms; the journal
holds at most the clients' budget of entries a minute however many triggers came.

Every figure with a goal is printed beside it with PASS or FAIL; a missed goal does not
fail the script (the rest of scripts/bench.sh still runs), a harness that cannot run does.

Usage: hostile_clients.py BUILD_DIR [--quick]
"""
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_slow_clients import SCRAPE_GOAL_MS, SlowClients, scrape, scrape_times, summary  # noqa: E402
from merloxd_bench import WATCHDOG, Guard, free_port, row  # noqa: E402

INTERVAL_MS = 100
LATENESS_P99_GOAL_MS = 2.0
LATENESS_MAX_GOAL_MS = INTERVAL_MS / 10
SLOW_CLIENTS = 16
# What heartbeat clients may make the guard write in a minute (records/RecordBudget.h).
CLIENT_ENTRIES_PER_MINUTE = 20


class Flood:
    """Trigger requests sent as fast as the guard answers them, on a thread of their own,
    while the block runs."""

    def __init__(self, control: str) -> None:
        self.control = control
        self.sent = 0
        self.answered = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connection(self) -> socket.socket:
        client = socket.socket(socket.AF_UNIX)
        client.settimeout(5)
        client.connect(self.control)
        client.sendall(b'{"op":"register","name":"noisy","timeout_ms":60000}\n')
        return client

    def run(self) -> None:
        batch = 200
        while not self.done.is_set():
            try:
                with self.connection() as client:
                    pending = b""
                    while not self.done.is_set():
                        lines = b"".join(b'{"op":"trigger","name":"noisy","reason":"flood %d"}\n'
                                         % (self.sent + n) for n in range(batch))
                        client.sendall(lines)
                        self.sent += batch
                        # Read the answers of this batch before the next: the guard's
                        # answers must not pile up unread, or it closes the connection.
                        waiting = batch + (1 if self.answered == 0 else 0)
                        while waiting > 0:
                            part = client.recv(65536)
                            if not part:
                                raise OSError("closed")
                            pending += part
                            count = pending.count(b"\n")
                            self.answered += count
                            waiting -= count
                            pending = pending[pending.rfind(b"\n") + 1:]
            except OSError:
                time.sleep(0.01)  # closed by the guard: connect again

    def __enter__(self) -> "Flood":
        self.thread.start()
        return self

    def __exit__(self, *_) -> None:
        self.done.set()
        self.thread.join(timeout=10)


def journal_count(state: str, event: str) -> int:
    count = 0
    for name in ("journal.jsonl.1", "journal.jsonl"):
        path = os.path.join(state, name)
        if os.path.exists(path):
            with open(path) as file:
                count += sum(1 for line in file if json.loads(line).get("event") == event)
    return count


def main(build: str, quick: bool) -> None:
    seconds = 10 if quick else 60
    port = free_port()
    config = (WATCHDOG % ("60s", "%dms" % INTERVAL_MS) +
              'startup_grace = "1h"\n[http]\nlisten = "127.0.0.1:%d"\n' % port +
              '[[check]]\nname = "noisy"\ntype = "heartbeat"\nany_client = true\n'
              'on_failure = "alert"\n')
    with tempfile.TemporaryDirectory(prefix="merloxd-hostile-bench-") as folder:
        guard = Guard(build, folder, "", config)
        try:
            deadline = time.monotonic() + 20
            while scrape(port) is None and time.monotonic() < deadline:
                time.sleep(0.1)
            feeds_before = guard.status()["feeds"]
            with Flood(guard.control) as flood, SlowClients(port, SLOW_CLIENTS) as slow:
                times = scrape_times(port, seconds)
            status = guard.status()
            triggers = journal_count(guard.state, "heartbeat_triggered")
        finally:
            assert guard.stop(), "merloxd did not stop on SIGTERM"
    scraped = summary(times, slow)
    lateness = status["feed_lateness_ms"]
    feeds = status["feeds"] - feeds_before
    expected = seconds * 1000 // INTERVAL_MS
    print("== merloxd with a flooding control client and %d slow HTTP clients for %d s"
          % (SLOW_CLIENTS, seconds))
    print(f"{'figure':60} {'measured':>18}   goal")
    row("control requests answered (triggers, %.0f a second)" % (flood.answered / seconds),
        str(flood.answered))
    row("feeds meanwhile, at %d ms" % INTERVAL_MS, str(feeds), ">= %d" % (expected * 9 // 10),
        feeds >= expected * 9 // 10)
    row("  lateness, p99 (last %d feeds)" % lateness["samples"], "%.2f ms" % lateness["p99"],
        "< %g ms" % LATENESS_P99_GOAL_MS, lateness["p99"] < LATENESS_P99_GOAL_MS)
    row("  lateness, max", "%.2f ms" % lateness["max"], "< %g ms" % LATENESS_MAX_GOAL_MS,
        lateness["max"] < LATENESS_MAX_GOAL_MS)
    answered = scraped["failed"] == 0 and scraped["max"] is not None
    row("/metrics scrapes, %d, max" % scraped["scrapes"],
        "%d failed" % scraped["failed"] if not answered else "%.2f ms" % scraped["max"],
        "< %g ms" % SCRAPE_GOAL_MS, answered and scraped["max"] < SCRAPE_GOAL_MS)
    budget = CLIENT_ENTRIES_PER_MINUTE * (seconds // 60 + 1)
    row("journal entries of those triggers", str(triggers), "<= %d" % budget, triggers <= budget)


if __name__ == "__main__":
    main(sys.argv[1], "--quick" in sys.argv[2:])
