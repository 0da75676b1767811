#!/usr/bin/env python3
"""merloxd scraped by a real Prometheus: a server on 127.0.0.1 scrapes merloxd on a
shared simulator every second and evaluates the rules monitoring/ ships (their own
tests are monitoring/tests); its query API shows the simulator's temperature, a
check made to fail within two scrapes, and a card unplugged as not up. promtool
accepts the endpoint's text.

Usage: prometheus_test.py MERLOXSIM MERLOXD MERLOXCTL
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from guard_under_test import (RULE_FILES, SERIAL_A, SERIAL_B, GuardOnSimulator, Prometheus,
                              get, stop_process, until)

MERLOXSIM = MERLOXD = MERLOXCTL = ""


class PrometheusTest(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory(prefix="merloxd-prometheus-")
        self.addCleanup(self.folder.cleanup)
        self.guard = GuardOnSimulator(MERLOXSIM, MERLOXD, MERLOXCTL, self.folder.name)
        self.addCleanup(self.guard.stop)

    def test_promtool_accepts_the_metrics(self) -> None:
        code, text, headers = get(self.guard.url + "/metrics")
        self.assertEqual(code, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        # The families promtool is to judge are in the text it is given.
        for family in ("merlox_analog_input_volts", "merlox_analog_input",
                       "merlox_guard_feed_lateness_seconds",
                       "merlox_guard_feed_lateness_max_seconds",
                       "merlox_guard_feed_lateness_limit_seconds", "merloxd_build_info"):
            self.assertIn("\n# TYPE %s gauge\n" % family, text)
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

    def test_a_prometheus_server_sees_the_cards_and_the_checks(self) -> None:
        self.guard.sim("sensors", "0", "31", "40")
        server = Prometheus(self.folder.name, self.guard.url[len("http://"):], RULE_FILES)
        self.addCleanup(stop_process, server.process)
        self.assertTrue(until(server.ready, 20), server.process.lines)
        up = 'merlox_up{card="%s"}' % SERIAL_A
        self.assertTrue(until(lambda: len(server.samples(up)) >= 2, 15), "two scrapes")

        reading = subprocess.run([MERLOXCTL, "--simulator", self.guard.name, "--json", "sensors",
                                  "-s", SERIAL_A], capture_output=True, text=True, timeout=30)
        expected = json.loads(reading.stdout)["temperature_c"]
        temperature = server.value('merlox_temperature_celsius{card="%s"}' % SERIAL_A)
        self.assertAlmostEqual(temperature, expected, delta=0.005)
        self.assertAlmostEqual(temperature, 31, delta=0.01)

        # The check fails: within two scrapes of that, Prometheus has it failing.
        healthy = 'merlox_guard_check_healthy{check="flag"}'
        self.assertEqual(server.value(healthy), 1)
        failed_at = time.time()
        os.remove(os.path.join(self.guard.folder, "flag"))
        self.assertTrue(until(lambda: server.value(healthy) == 0, 15), "never seen failing")
        after = [v for t, v in server.samples(healthy) if t > failed_at]
        self.assertLessEqual(after.index(0.0), 1, "scrapes still healthy after the failure: %s"
                             % after)

        # Unplugged, the card is not up; the other goes on.
        self.guard.sim("unplug", "1")
        gone = 'merlox_up{card="%s"}' % SERIAL_B
        self.assertTrue(until(lambda: server.value(gone) == 0, 15), server.samples(gone))
        self.assertEqual(server.value(up), 1)

        # Every rule shipped is loaded and evaluated without error.
        shipped = set()
        for path in RULE_FILES:
            with open(path, encoding="utf-8") as file:
                shipped |= set(re.findall(r"^\s*- (?:alert|record): (\S+)", file.read(), re.M))
        loaded = {rule["name"] for group in server.api("rules")["groups"]
                  for rule in group["rules"]}
        self.assertEqual(loaded, shipped)
        self.assertTrue(until(lambda: all(rule["health"] == "ok" for group in
                                          server.api("rules")["groups"]
                                          for rule in group["rules"]), 10))


if __name__ == "__main__":
    MERLOXSIM, MERLOXD, MERLOXCTL = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"])
