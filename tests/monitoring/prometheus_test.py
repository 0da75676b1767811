#!/usr/bin/env python3
"""merloxd scraped by a real Prometheus: a server on 127.0.0.1 scrapes merloxd on a
shared simulator every second and evaluates docs/merloxd.md's alert rules; its query
API shows the simulator's temperature, a check made to fail within two scrapes, and
a card unplugged as not up. promtool accepts the endpoint's text and the rules, and
its rule tests show what the rules fire on: a watchdog the card reports stopped after
the guard acted, a failing check, and not a check that cannot say.

Usage: prometheus_test.py MERLOXSIM MERLOXD MERLOXCTL
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from guard_under_test import (SERIAL_A, SERIAL_B, GuardOnSimulator, Prometheus, alert_rules,
                              get, stop_process, until)

MERLOXSIM = MERLOXD = MERLOXCTL = ""


class PrometheusTest(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory(prefix="merloxd-prometheus-")
        self.addCleanup(self.folder.cleanup)
        self.guard = GuardOnSimulator(MERLOXSIM, MERLOXD, MERLOXCTL, self.folder.name)
        self.addCleanup(self.guard.stop)
        self.rules = os.path.join(self.folder.name, "merloxd-alerts.yml")
        with open(self.rules, "w", encoding="utf-8") as file:
            file.write(alert_rules())

    def assertRuleTestPasses(self, name: str, input_series: str, alert_rule_test: str) -> None:
        """promtool's unit test of the alert rules, one sample and one evaluation a
        minute: input_series and alert_rule_test are the test's two YAML lists, each
        line indented as it stands under them."""
        tests = os.path.join(self.folder.name, name)
        with open(tests, "w", encoding="utf-8") as file:
            file.write(f"""rule_files: ["{self.rules}"]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
{input_series}\
    alert_rule_test:
{alert_rule_test}""")
        result = subprocess.run(["promtool", "test", "rules", tests], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_promtool_accepts_the_metrics_and_the_alert_rules(self) -> None:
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
        rules = subprocess.run(["promtool", "check", "rules", self.rules], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(rules.returncode, 0, rules.stdout + rules.stderr)
        self.assertIn("SUCCESS: 4 rules found", rules.stdout)

    def test_the_alert_rules_fire_on_what_the_guard_reports(self) -> None:
        # One sample a minute. The guard acted at minute 2 and stopped feeding; from
        # minute 3 the card reports its watchdog stopped (it reset the host, or could
        # not). "app" fails throughout; "cabinet" cannot say, its card gone.
        labels = 'instance="host",job="merloxd"'
        card = 'card="%s",%s' % (SERIAL_A, labels)
        self.assertRuleTestPasses("alert-tests.yml", f"""\
      - series: 'merlox_watchdog_armed{{{card}}}'
        values: '1 1 1 0x10'
      - series: 'merlox_guard_check_healthy{{check="app",{labels}}}'
        values: '0x12'
      - series: 'merlox_guard_check_unknown{{check="app",{labels}}}'
        values: '0x12'
      - series: 'merlox_guard_check_healthy{{check="cabinet",{labels}}}'
        values: '0x12'
      - series: 'merlox_guard_check_unknown{{check="cabinet",{labels}}}'
        values: '1x12'
""", f"""\
      - eval_time: 4m
        alertname: MerloxWatchdogDisarmed
        exp_alerts: []
      - eval_time: 5m
        alertname: MerloxWatchdogDisarmed
        exp_alerts:
          - exp_labels: {{severity: critical, card: "{SERIAL_A}", instance: host, job: merloxd}}
            exp_annotations:
              summary: "merloxd on host has card {SERIAL_A} disarmed: nothing resets a hung machine"
      - eval_time: 6m
        alertname: MerloxCheckFailing
        exp_alerts:
          - exp_labels: {{severity: warning, check: app, instance: host, job: merloxd}}
            exp_annotations:
              summary: "check app on host has been failing for 5 minutes"
""")

    def test_the_feed_lateness_alert_fires_near_the_limit(self) -> None:
        # One sample a minute, a limit of 45 s on each machine. "spike": one feed 30 s
        # late at minute 2, seen by a scrape. "between": the latest feed always on
        # time, a new worst of 25 s at minute 3 that no scrape saw as the latest.
        # "old": a worst of 40 s from before minute 0, nothing since. "again": the same,
        # and a feed 30 s late at minute 2, no new worst. "punctual": 20 s late, under
        # half the limit.
        def machine(name: str, last: str, worst: str) -> str:
            labels = 'instance="%s",job="merloxd"' % name
            return f"""      - series: 'merlox_guard_feed_lateness_limit_seconds{{{labels}}}'
        values: '45x20'
      - series: 'merlox_guard_feed_lateness_seconds{{{labels}}}'
        values: '{last}'
      - series: 'merlox_guard_feed_lateness_max_seconds{{{labels}}}'
        values: '{worst}'
"""

        late = {"spike": 30, "between": 25, "again": 30}  # what the summary says of each

        def firing(*machines: str) -> str:
            if not machines:
                return "[]"
            summary = "merloxd on %s fed the card %d s late, over half of what its timeout allows"
            return "".join(
                "\n          - exp_labels: {severity: warning, instance: %s, job: merloxd}"
                "\n            exp_annotations:"
                '\n              summary: "%s"' % (name, summary % (name, late[name]))
                for name in machines)

        # Away from the ends of the 10 minute window, which Prometheus versions count
        # differently.
        checks = {"1m": [], "2m": ["spike", "again"], "3m": ["spike", "between", "again"],
                  "11m": ["spike", "between", "again"], "13m": [], "14m": []}
        self.assertRuleTestPasses(
            "lateness-tests.yml",
            machine("spike", "0.1 0.1 30 0.1x17", "0.1 0.1 30x18") +
            machine("between", "0.1x20", "0.1 0.1 0.1 25x17") +
            machine("old", "0.1x20", "40x20") +
            machine("again", "0.1 0.1 30 0.1x17", "40x20") +
            machine("punctual", "20x20", "20x20"),
            "".join(f"""      - eval_time: {at}
        alertname: MerloxFeedLate
        exp_alerts: {firing(*names)}
""" for at, names in checks.items()))

    def test_a_prometheus_server_sees_the_cards_and_the_checks(self) -> None:
        self.guard.sim("sensors", "0", "31", "40")
        server = Prometheus(self.folder.name, self.guard.url[len("http://"):], [self.rules])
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

        # The alert rules are loaded and evaluated without error.
        groups = server.api("rules")["groups"]
        rules = {rule["name"]: rule for group in groups for rule in group["rules"]}
        self.assertEqual(len(rules), 4, rules.keys())
        self.assertTrue(until(lambda: all(rule["health"] == "ok" for group in
                                          server.api("rules")["groups"]
                                          for rule in group["rules"]), 10))


if __name__ == "__main__":
    MERLOXSIM, MERLOXD, MERLOXCTL = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"])
