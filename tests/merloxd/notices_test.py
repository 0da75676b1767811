#!/usr/bin/env python3
"""merloxd's notices, as whole processes against a shared simulator: a webhook that
answers gets each event as JSON; one that never answers delays no feed; one nobody
listens to is tried again a bounded number of times and then recorded as failed.

Usage: notices_test.py PATH/TO/merloxd PATH/TO/merloxctl PATH/TO/merloxsim
"""
import http.server
import json
import os
import shutil
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import merloxd_test as harness  # noqa: E402
from merloxd_test import Guard, ctl, ctl_json, guard_journal as journal  # noqa: E402
from running_process import until  # noqa: E402

# The card's shortest timeout; the check's grace is long: a failing check is noticed,
# never acted on.
WATCHDOG = """[watchdog]
card = "serial:%s"
timeout = "2s"
interval = "200ms"
startup_grace = "0s"
"""


class Listener:
    """A small HTTP server on 127.0.0.1 that keeps each POSTed JSON body; with
    `hang`, it reads the request and never answers."""

    def __init__(self, hang=False):
        self.bodies = []
        self.release = threading.Event()
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = json.loads(self.rfile.read(length))
                listener.bodies.append((self.path, self.headers.get("Content-Type"), body))
                if hang:
                    listener.release.wait(60)
                    return
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/merloxd/notice" % self.server.server_address[1]

    def events(self):
        return [body["event"] for _, _, body in self.bodies]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def closed_port():
    """A port on 127.0.0.1 that nobody listens on: connections are refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def notice(url, events, **keys):
    lines = ['[[notify]]', 'events = %s' % json.dumps(events), 'webhook = "%s"' % url]
    lines += ['%s = %s' % (key, json.dumps(value)) for key, value in keys.items()]
    return "\n".join(lines) + "\n"


class NoticesTest(harness.ServedSimulator, unittest.TestCase):
    folder_prefix = "merloxd-notices-"

    def setUp(self):
        super().setUp()
        self.listeners = []

    def tearDown(self):
        for guard in self.guards:
            guard.stop(signal.SIGTERM)
        for listener in self.listeners:
            listener.close()
        ctl("wdg", "stop", "-s", harness.SERIAL)
        shutil.rmtree(self.folder, ignore_errors=True)

    def listener(self, **keys):
        listener = Listener(**keys)
        self.listeners.append(listener)
        return listener

    def guard(self, notices):
        check = ('[[check]]\nname = "watched"\ntype = "file"\npath = "%s"\nmax_age = "1h"\n'
                 'interval = "200ms"\ngrace = "1h"\n' % self.watched)
        guard = Guard(self.folder, WATCHDOG % harness.SERIAL + check + notices)
        self.guards.append(guard)
        self.assertTrue(guard.wait_for(r"armed", 10), guard.process.lines)
        return guard

    def flap(self, times):
        """The watched file goes and comes back: a check that fails and recovers."""
        for _ in range(times):
            os.remove(self.watched)
            time.sleep(0.6)
            with open(self.watched, "w") as file:
                file.write("x")
            time.sleep(0.6)

    def card(self):
        return [card for card in ctl_json("sim", "state")["cards"]
                if card["serial"] == harness.SERIAL][0]

    def test_a_webhook_gets_each_event_it_asked_for_as_json(self):
        listener = self.listener()
        guard = self.guard(notice(listener.url, ["check_failing", "check_recovered"]))
        self.assertTrue(until(lambda: journal(guard, "check_healthy"), 10), guard.process.lines)
        time.sleep(0.5)
        # A check's first healthy answer is how it starts, no recovery: nothing is sent.
        self.assertEqual(listener.events(), [])
        before = len(listener.bodies)
        self.flap(1)
        self.assertTrue(until(lambda: len(listener.bodies) >= before + 2, 10),
                        guard.process.lines)
        self.assertEqual(listener.events()[before:], ["check_failing", "check_recovered"])
        path, kind, failing = listener.bodies[before]
        self.assertEqual(path, "/merloxd/notice")
        self.assertEqual(kind, "application/json")
        self.assertEqual(failing["check"], "watched")
        self.assertEqual(failing["host"], socket.gethostname())
        self.assertIn("check watched failing", failing["text"])
        self.assertRegex(failing["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
        # Only what it asked for: the start, the decisions, the pause never come.
        self.assertEqual(ctl("guard", "pause", "1m", control=guard.control).returncode, 0)
        time.sleep(1)
        self.assertEqual(set(listener.events()), {"check_failing", "check_recovered"})

    def test_a_webhook_that_never_answers_delays_no_feed(self):
        listener = self.listener(hang=True)
        guard = self.guard(notice(listener.url, ["check_failing", "check_recovered"],
                                  timeout="5m"))
        before = self.card()["pets"]
        resets = len([event for event in ctl_json("sim", "log")["events"]
                      if event["event"] == "host_reset"])
        # Longer than the card's timeout, with notices piling up behind the first.
        self.flap(3)
        self.assertGreaterEqual(len(listener.bodies), 1)
        card = self.card()
        self.assertTrue(card["watchdog_running"], card)
        # Fed every step: 3.6 s at 200 ms, with room for a slow machine.
        self.assertGreater(card["pets"], before + 12, guard.process.lines)
        self.assertEqual(len([event for event in ctl_json("sim", "log")["events"]
                              if event["event"] == "host_reset"]), resets)
        # A clean stop does not wait on the webhook's five minutes.
        started = time.monotonic()
        self.assertEqual(guard.stop(signal.SIGTERM)[0], 0)
        self.assertLess(time.monotonic() - started, 10)

    def test_a_webhook_nobody_listens_to_is_retried_then_recorded(self):
        url = "http://127.0.0.1:%d/hook" % closed_port()
        guard = self.guard(notice(url, ["check_failing"], retries=2, timeout="1s"))
        self.flap(1)
        # Three attempts, 1 s and 2 s apart.
        self.assertTrue(until(lambda: journal(guard, "notice_failed"), 15), guard.process.lines)
        failed = journal(guard, "notice_failed")[0]
        self.assertEqual(failed["notice_event"], "check_failing")
        self.assertEqual(failed["attempts"], 3)
        self.assertIn("connect", failed["why"])
        self.assertTrue(guard.wait_for(r"notice .* of check_failing not sent after 3 attempts",
                                       5), guard.process.lines)


if __name__ == "__main__":
    harness.MERLOXD, harness.MERLOXCTL, harness.MERLOXSIM = sys.argv[1:4]
    harness.NAME = "merloxd-notices-%d" % os.getpid()
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
