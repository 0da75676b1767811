#!/usr/bin/env python3
"""The shipped alerts end to end, with the real parts: merloxd on a shared simulator,
scraped by a Prometheus server loaded with monitoring/alerts.yaml and rules.yaml,
which sends its alerts to an Alertmanager (Debian's prometheus-alertmanager, started
here on 127.0.0.1), which posts them to a webhook receiver of the test's own.

The run: a check the guard acts on fails past its grace, so the guard resets the
machine; the card's watchdog runs out at its timeout (the simulated host "resets"),
and the guard, left running as no host restarts here, finds that the card did not
reset it and arms it again, unfed; the card's
sensors read too hot and too humid; an alert-only check fails. The receiver gets
each alert firing with its labels, summary and runbook. Then the checks and the
sensors recover and the receiver gets those alerts resolved; merloxd is stopped (the
guard is down) and started again on the same state, as after the machine's restart,
and the receiver gets the guard down, then resolved; started once more with dry_run
left on, the guard arms nothing, and the receiver gets the card disarmed, resolved
when a guard arms it again. The alerts that last their
window (the reset, the card's failed reset) stay firing, and no alert fires that the
run gives no cause for (the watchdog stopped by the card's own timeout is no
tampering).

Every expression of the Grafana dashboards (monitoring/dashboards/) is then
evaluated through Prometheus's query API over that run, with the dashboards'
variables set as Grafana would, and must return data.

The rules are loaded as shipped, except that each `for:` is cut to a few seconds and
Prometheus evaluates every second: how long each alert waits is what the promtool
tests (monitoring/tests/) check, at their boundaries; here the point is that the
labels, the annotations and the route through Alertmanager are right for what a
real guard reports.

Usage: alerting_test.py MERLOXSIM MERLOXD MERLOXCTL
"""
import datetime
import glob
import http.server
import json
import os
import re
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from typing import Any, Dict, List, Optional, Tuple

from guard_under_test import (SERIAL_A, SERIAL_B, GuardOnSimulator, Prometheus, free_port,
                              get, stop_process)
from running_process import RunningProcess, until

MERLOXSIM = MERLOXD = MERLOXCTL = ""
MONITORING = os.path.join(os.path.dirname(__file__), "..", "..", "monitoring")
FOR_SECONDS = 3  # each alert's `for:` in the copy the server loads
# Where an operator serves monitoring/runbooks.md, given to the server as
# monitoring/README.md says: the one setting every runbook_url is made from.
RUNBOOKS = "https://runbooks.example.org/merlox/runbooks.md"
WAIT_SECONDS = 30  # for what Prometheus, then Alertmanager, make of a change

# The flag check (see guard_under_test) with a grace of 2 s, that the guard acts on;
# an alert-only check whose file is created when the run recovers. No startup grace:
# the guard judges from its first step. It feeds every second: three intervals without
# a feed (MerloxFeedingStalled) are then 3 s, which a test machine busy with other
# tests does not starve the guard of.
EXTRA_CONFIG = """grace = "2s"

[[check]]
name = "report"
type = "file"
path = "{folder}/report"
max_age = "1h"
interval = "200ms"
on_failure = "alert"
"""

# What the run gives cause for, and the labels each alert carries besides alertname,
# severity, instance and job. MerloxWatchdogDisarmed is in neither list: after the
# guard acted the card's watchdog stops only for the moment between running out and
# the guard arming it again, shorter than a scrape or two; a dry run shows it at the
# end of the run. MerloxFeedLate neither: it depends on how loaded the machine
# running the test is.
FIRED_AND_RESOLVED = {
    "MerloxCheckFailing": ("warning", {"check": "flag"}),
    "MerloxAlertCheckFailing": ("warning", {"check": "report"}),
    "MerloxTemperatureOutOfRange": ("warning", {"card": SERIAL_A}),
    "MerloxHumidityOutOfRange": ("warning", {"card": SERIAL_A}),
}
FIRING_TO_THE_END = {  # their window (15 and 10 minutes) outlasts the run
    "MerloxMachineResetByGuard": ("warning", {"action": "reset", "check": "flag"}),
}
# MerloxResetFailed never: the run is a rehearsal on simulated cards, whose reset after
# the guard acted is the reset it decided, not a card that failed to reset the machine
# (its expression is tested in monitoring/tests/guard.yaml).
NEVER = ("MerloxSafeMode", "MerloxCardMissing", "MerloxFeedingStalled", "MerloxPausedTooLong",
         "MerloxFleetResets", "MerloxWatchdogTampered", "MerloxResetFailed")


def rules_with_short_waits(folder: str) -> List[str]:
    """Copies of the shipped rule files in folder, each `for:` cut to FOR_SECONDS."""
    copies = []
    for name in ("alerts.yaml", "rules.yaml"):
        with open(os.path.join(MONITORING, name), encoding="utf-8") as shipped:
            text = shipped.read()
        text, cut = re.subn(r"^(\s+for:\s*)\S+", r"\g<1>%ds" % FOR_SECONDS, text, flags=re.M)
        assert cut or name != "alerts.yaml", "no for: in alerts.yaml"
        copy = os.path.join(folder, name)
        with open(copy, "w", encoding="utf-8") as file:
            file.write(text)
        copies.append(copy)
    return copies


class Receiver:
    """A webhook receiver on 127.0.0.1: every alert of every notification, with the time
    it arrived."""

    def __init__(self) -> None:
        self.received: List[Tuple[float, Dict[str, Any]]] = []
        received = self.received

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers["Content-Length"]))
                now = time.time()
                received.extend((now, alert) for alert in json.loads(body)["alerts"])
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args: Any) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def times(self, name: str, status: str, since: float = 0) -> List[float]:
        """When the receiver got the alert name with that status, since then."""
        return [at for at, alert in list(self.received) if at > since and
                alert["labels"]["alertname"] == name and alert["status"] == status]

    def alert(self, name: str, since: float = 0) -> Optional[Dict[str, Any]]:
        """The first notification of the alert name firing, since then."""
        return next((alert for at, alert in list(self.received) if at > since and
                     alert["labels"]["alertname"] == name and alert["status"] == "firing"),
                    None)

    def has(self, names: List[str], status: str, since: float = 0) -> bool:
        return all(self.times(name, status, since) for name in names)


class Alertmanager:
    """An Alertmanager of the test's own, alone (no cluster), that sends each alert in a
    notification of its own at once, and again when it is resolved, to the receiver."""

    def __init__(self, folder: str, receiver: str) -> None:
        config = os.path.join(folder, "alertmanager.yml")
        with open(config, "w", encoding="utf-8") as file:
            file.write(f"""route:
  receiver: test
  group_by: ["..."]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: test
    webhook_configs:
      - url: "{receiver}"
        send_resolved: true
""")
        self.address = "127.0.0.1:%d" % free_port()
        self.process = RunningProcess(
            "prometheus-alertmanager", "--config.file=" + config,
            "--storage.path=" + os.path.join(folder, "alertmanager"),
            "--web.listen-address=" + self.address, "--cluster.listen-address=",
            "--log.level=warn")

    def ready(self) -> bool:
        try:
            return get("http://%s/-/ready" % self.address, timeout=1)[0] == 200
        except OSError:
            return False


def fired_at(alert: Dict[str, Any]) -> float:
    """When Prometheus found the alert firing, as it told Alertmanager."""
    return datetime.datetime.fromisoformat(alert["startsAt"]).timestamp()


def dashboard_queries() -> List[Tuple[str, str, str]]:
    """Every query of the dashboards: (dashboard, panel title, expression)."""
    queries = []
    for path in sorted(glob.glob(os.path.join(MONITORING, "dashboards", "*.json"))):
        with open(path, encoding="utf-8") as file:
            board = json.load(file)
        for panel in board["panels"]:
            queries += [(board["uid"], panel["title"], target["expr"])
                        for target in panel.get("targets", [])]
    return queries


class AlertingTest(unittest.TestCase):
    receiver: Receiver
    guard: GuardOnSimulator
    server: Prometheus
    instance: str
    folder: str
    started = recovered = stopped = restarted = ended = 0.0

    @classmethod
    def setUpClass(cls) -> None:
        folder = tempfile.TemporaryDirectory(prefix="merloxd-alerting-")
        cls.addClassCleanup(folder.cleanup)
        cls.folder = folder.name
        cls.receiver = Receiver()
        cls.addClassCleanup(cls.receiver.server.shutdown)
        manager = Alertmanager(folder.name, cls.receiver.url)
        cls.addClassCleanup(stop_process, manager.process)
        cls.guard = GuardOnSimulator(MERLOXSIM, MERLOXD, MERLOXCTL, folder.name,
                                     EXTRA_CONFIG.format(folder=folder.name), timeout="10s",
                                     watchdog='startup_grace = "0s"\n', interval="1s")
        cls.addClassCleanup(cls.guard.stop)
        cls.instance = cls.guard.url[len("http://"):]
        cls.server = Prometheus(folder.name, cls.instance, rules_with_short_waits(folder.name),
                                manager.address, external_labels={"merlox_runbooks": RUNBOOKS})
        cls.addClassCleanup(stop_process, cls.server.process)
        assert until(manager.ready, 20), manager.process.lines
        assert until(cls.server.ready, 20), cls.server.process.lines
        assert until(lambda: cls.server.value('up{job="merloxd"}') == 1, 20)
        cls.started = time.time()
        cls.run_the_guard_into_trouble_and_out()
        cls.ended = time.time()

    @classmethod
    def run_the_guard_into_trouble_and_out(cls) -> None:
        """What the tests then look at; each step waits for what it should cause, at most
        WAIT_SECONDS, and goes on regardless (the tests say what did not come)."""
        guard, receiver, server = cls.guard, cls.receiver, cls.server
        guard.sim("sensors", "0", "50", "90")
        os.remove(os.path.join(cls.folder, "flag"))
        until(lambda: guard.guard_status()["acted"] is not None, WAIT_SECONDS)
        # The card runs out at its timeout after the last feed, by the clock as a real
        # card does, and resets the (simulated) host: the rehearsal's reset.
        until(lambda: guard.guard_status()["simulated_resets"] == 1, 20)
        until(lambda: receiver.has([*FIRED_AND_RESOLVED, *FIRING_TO_THE_END], "firing"),
              WAIT_SECONDS)

        cls.recovered = time.time()
        for name in ("flag", "report"):
            open(os.path.join(cls.folder, name), "w").close()
        guard.sim("sensors", "0", "22", "45")
        until(lambda: receiver.has(list(FIRED_AND_RESOLVED), "resolved"), WAIT_SECONDS)

        cls.stopped = time.time()
        stop_process(guard.guard)
        until(lambda: receiver.has(["MerloxGuardDown"], "firing", cls.stopped), WAIT_SECONDS)
        cls.restarted = time.time()
        guard.start_guard()
        until(lambda: receiver.has(["MerloxGuardDown"], "resolved", cls.restarted), WAIT_SECONDS)
        # Prometheus has seen the restarted guard armed and feeding.
        until(lambda: server.value("merlox_guard_feeding") == 1 and
              server.value('merlox_watchdog_armed{card="%s"}' % SERIAL_A) == 1, WAIT_SECONDS)

        # Started again with dry_run left on, the guard arms nothing: the card stays
        # disarmed while it runs. A guard that arms it again resolves that.
        cls.dry_run = time.time()
        stop_process(guard.guard)
        guard.start_guard(dry_run=True)
        until(lambda: receiver.has(["MerloxWatchdogDisarmed"], "firing", cls.dry_run),
              WAIT_SECONDS)
        cls.armed_again = time.time()
        stop_process(guard.guard)
        guard.start_guard()
        until(lambda: receiver.has(["MerloxWatchdogDisarmed"], "resolved", cls.armed_again),
              WAIT_SECONDS)

    def assertArrivedAsShipped(self, name: str, severity: str, labels: Dict[str, str],
                               since: float = 0) -> None:
        """The alert (its first firing since then) has exactly these labels, a summary
        that names the machine (and the card, where it is about one), and as its runbook
        the absolute address of its own section of the runbooks."""
        alert = self.receiver.alert(name, since)
        assert alert is not None, "%s never fired; the receiver got %s" % (
            name, sorted({a["labels"]["alertname"] for _, a in self.receiver.received}))
        # The server adds its external labels to every alert it sends.
        self.assertEqual(alert["labels"], {"alertname": name, "severity": severity,
                                           "instance": self.instance, "job": "merloxd",
                                           "merlox_runbooks": RUNBOOKS, **labels})
        annotations = alert["annotations"]
        self.assertIn(self.instance, annotations["summary"])
        if "card" in labels:
            self.assertIn(labels["card"], annotations["summary"])
        self.assertTrue(annotations["description"])
        runbook = urllib.parse.urlsplit(annotations["runbook_url"])
        self.assertEqual((runbook.scheme, runbook.netloc), ("https", "runbooks.example.org"),
                         annotations["runbook_url"])
        self.assertEqual(annotations["runbook_url"], RUNBOOKS + "#" + name.lower())

    def test_the_receiver_gets_the_alerts_of_the_run_and_their_recovery(self) -> None:
        for name, (severity, labels) in {**FIRED_AND_RESOLVED, **FIRING_TO_THE_END}.items():
            with self.subTest(name):
                self.assertArrivedAsShipped(name, severity, labels)
                fired = self.receiver.times(name, "firing")
                self.assertLess(min(fired), self.recovered, "fired only after the recovery")
                resolved = self.receiver.times(name, "resolved")
                if name in FIRED_AND_RESOLVED:
                    self.assertTrue(resolved, "never resolved")
                    self.assertGreater(min(resolved), self.recovered,
                                       "resolved before the recovery")
                    self.assertLess(min(resolved), self.stopped,
                                    "resolved only once the guard stopped (its series gone)")
                else:
                    self.assertEqual(resolved, [], "resolved within its window")

        # Before its first scrape the target is absent, which fires it too when the first
        # scrape is longer in coming than its shortened wait: only the stop counts here.
        with self.subTest("MerloxGuardDown"):
            self.assertArrivedAsShipped("MerloxGuardDown", "critical", {}, self.stopped)
            self.assertEqual([alert for _, alert in self.receiver.received
                              if alert["labels"]["alertname"] == "MerloxGuardDown" and
                              self.started < fired_at(alert) < self.stopped], [],
                             "down while merloxd ran")
            self.assertLess(min(self.receiver.times("MerloxGuardDown", "firing", self.stopped)),
                            self.restarted)
            self.assertTrue(self.receiver.times("MerloxGuardDown", "resolved", self.restarted),
                            "never resolved")

        # Only while a dry run left the card disarmed: never while the guard acted and
        # the card ran out (the guard arms it again within an interval).
        with self.subTest("MerloxWatchdogDisarmed"):
            self.assertArrivedAsShipped("MerloxWatchdogDisarmed", "critical", {"card": SERIAL_A},
                                        self.dry_run)
            self.assertEqual(self.receiver.times("MerloxWatchdogDisarmed", "firing")[:1],
                             self.receiver.times("MerloxWatchdogDisarmed", "firing",
                                                 self.dry_run)[:1], "disarmed before the dry run")
            self.assertTrue(self.receiver.times("MerloxWatchdogDisarmed", "resolved",
                                                self.armed_again), "never resolved")

        names = {alert["labels"]["alertname"] for _, alert in self.receiver.received}
        self.assertEqual(names & set(NEVER), set(), "alerts the run gives no cause for")
        self.assertEqual([alert for _, alert in self.receiver.received
                          if alert["labels"].get("card") == SERIAL_B], [],
                         "the second card is fine throughout")

    def test_every_dashboard_expression_returns_data_over_the_run(self) -> None:
        # Grafana's variables as it sets them: the machine chosen, the step, and the rate
        # interval it takes from the step and the scrape interval (at least four scrapes).
        variables = {"$instance": self.instance, "$__interval": "1s", "$__rate_interval": "4s",
                     "$__range": "%ds" % (self.ended - self.started + 1)}
        names = self.server.api("label/instance/values", **{"match[]": 'up{job="merloxd"}'})
        self.assertIn(self.instance, names, "the machine dashboard's choice of machine")
        queries = dashboard_queries()
        self.assertTrue(queries)
        for board, title, expression in queries:
            for variable, value in variables.items():
                expression = expression.replace(variable, value)
            with self.subTest(board=board, panel=title, expr=expression):
                self.assertNotIn("$", expression, "a variable the test does not set")
                result = self.server.api("query_range", query=expression,
                                         start="%.3f" % self.started, end="%.3f" % self.ended,
                                         step="1")["result"]
                self.assertTrue(any(series["values"] for series in result), "no data")


if __name__ == "__main__":
    MERLOXSIM, MERLOXD, MERLOXCTL = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"])
