#!/usr/bin/env python3
"""The status page in headless Chromium: merloxd on a shared simulator serves it,
Chromium runs its script against /status.json, and the rendered page names the
machine, shows the card's values, a failing check as failing and counts with their
noun in agreement; once the guard acted, it says in red what the
guard did, why and when, that it stopped feeding and when the card resets the host.
Screenshots (wide and narrow, and of a guard that acted) are kept in ARTIFACTS.

Usage: status_page_test.py MERLOXSIM MERLOXD MERLOXCTL ARTIFACTS
"""
import html.parser
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest
from typing import Dict, List, Optional, Tuple

from guard_under_test import SERIAL_A, SERIAL_B, GuardOnSimulator, until

MERLOXSIM = MERLOXD = MERLOXCTL = ARTIFACTS = ""
# A check that fails from the start (its file never exists); it only alerts, so the
# guard never acts on it.
MISSING = """
[[check]]
name = "missing"
type = "file"
path = "/nonexistent/merloxd-status-page-test"
max_age = "1h"
interval = "200ms"
on_failure = "alert"
"""


def fails_once(folder: str) -> str:
    """A command check whose first answer fails and every later one is healthy: it
    has one failure for good. Its timeout is generous, so that a shell slow to start
    on a loaded machine is not a failure of its own."""
    marker = os.path.join(folder, "failed-once")
    return f"""
[[check]]
name = "once"
type = "command"
command = "test -e {marker} || {{ touch {marker}; exit 1; }}"
interval = "200ms"
timeout = "10s"
"""


# A heartbeat check nobody feeds, with a short grace of its own and no startup grace:
# the guard acts on it (reset) a few seconds after it started feeding. A temperature check of the second
# card, which is then unplugged: it cannot say.
ACTS = f"""
[[check]]
name = "app"
type = "heartbeat"
any_client = true
grace = "2s"

[[check]]
name = "cabinet"
type = "temperature"
card = "serial:{SERIAL_B}"
max = 80
interval = "200ms"
"""


def chromium(profile: str, *args: str) -> "subprocess.CompletedProcess[str]":
    # As root (CI) Chromium runs only without its sandbox; its profile and home are the
    # test's own; the budget lets the page's script fetch /status.json and draw before
    # the DOM or the picture is taken.
    return subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                           "--no-first-run", "--disable-dev-shm-usage",
                           "--user-data-dir=" + profile, "--virtual-time-budget=5000", *args],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                          env={**os.environ, "HOME": profile})


class Elements(html.parser.HTMLParser):
    """Every element with the attributes of its own and the text inside it, by the
    data-card, data-check and data-field attributes the page sets."""

    def __init__(self) -> None:
        super().__init__()
        self.open: List[Tuple[str, Dict[str, Optional[str]], List[str]]] = []
        self.found: List[Tuple[str, Dict[str, Optional[str]], str]] = []

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, Optional[str]]]) -> None:
        if tag in ("meta", "br", "img", "input", "link"):  # HTML's elements without an end
            return
        self.open.append((tag, dict(attrs), []))

    def handle_endtag(self, tag: str) -> None:
        while self.open:
            name, attrs, text = self.open.pop()
            joined = "".join(text)
            self.found.append((name, attrs, joined))
            if self.open:
                self.open[-1][2].append(joined)
            if name == tag:
                return

    def handle_data(self, data: str) -> None:
        if self.open:
            self.open[-1][2].append(data)

    def text(self, **attribute: str) -> Tuple[str, List[str]]:
        """The element's text and its classes."""
        attrs, text = self.one(**attribute)
        return text, (attrs.get("class") or "").split()

    def one(self, **attribute: str) -> Tuple[Dict[str, Optional[str]], str]:
        (key, value), = attribute.items()
        matches = [(attrs, text) for _, attrs, text in self.found
                   if attrs.get(key.replace("_", "-")) == value]
        assert len(matches) == 1, "%s=%s: %d elements" % (key, value, len(matches))
        return matches[0]


class StatusPageTest(unittest.TestCase):
    def test_the_rendered_page_shows_cards_and_checks(self) -> None:
        folder = tempfile.TemporaryDirectory(prefix="merloxd-status-page-")
        self.addCleanup(folder.cleanup)
        with GuardOnSimulator(MERLOXSIM, MERLOXD, MERLOXCTL, folder.name,
                              MISSING + fails_once(folder.name)) as guard:
            guard.sim("sensors", "0", "27", "61")
            guard.sim("inputs", "0", "0x05")

            def check(name: str) -> Dict[str, object]:
                return next(c for c in guard.guard_status()["checks"] if c["name"] == name)

            self.assertTrue(until(lambda: not check("missing")["healthy"], 15))
            self.assertTrue(until(lambda: check("once")["state"] == "healthy", 15))
            self.assertEqual(check("once")["failures"], 1)
            # The cache lets the readings be a second old.
            self.assertTrue(until(lambda: bool(guard.status()["cards"][0]["inputs"][2] == 1), 15))
            profile = os.path.join(folder.name, "profile")
            page = chromium(profile, "--dump-dom", guard.url + "/")
            self.assertEqual(page.returncode, 0, page.stderr)
            elements = Elements()
            elements.feed(page.stdout)

            card, text = elements.one(data_card=SERIAL_A)
            self.assertEqual(card["class"], "up")
            for shown in ("Card 0", "0x8080", "27.00 °C", "61.0 %", "0.0 · 0.0 · 0.0 · 0.0 mV",
                          "last 10 minutes"):
                self.assertIn(shown, text)
            other, text = elements.one(data_card=SERIAL_B)
            self.assertEqual(other["class"], "up")
            for shown in ("Card 1", "22.50 °C", "45.0 %", "250.0 · 500.0 · 750.0 · 1000.0 mV"):
                self.assertIn(shown, text)
            # The plot: a line each for temperature and humidity, on each card.
            lines = [attrs for name, attrs, _ in elements.found if name == "polyline"]
            self.assertEqual(len(lines), 4)
            self.assertTrue(all(attrs["points"] for attrs in lines))
            lit = [attrs["data-channel"] for _, attrs, _ in elements.found
                   if attrs.get("class") == "bit on"]
            self.assertEqual(lit[:2], ["0", "2"], "inputs 0 and 2 of the first card")

            # The page names the machine, as the system gives its name.
            host = socket.gethostname()
            titles = [text for name, _, text in elements.found if name == "title"]
            self.assertEqual(titles, ["merloxd on " + host])
            heading = [text for name, _, text in elements.found if name == "h1"]
            self.assertEqual(len(heading), 1)
            self.assertRegex(heading[0], "^merloxd on %s: .*%s" % (re.escape(host), SERIAL_A))

            failing, text = elements.one(data_check="missing")
            self.assertEqual(failing["class"], "failing")
            self.assertEqual(failing["data-on-failure"], "alert")
            self.assertIn("missing (file, alert only)failing since", text)
            # Counts agree with their noun.
            self.assertRegex(text, r" · ([2-9]|\d{2,}) failures$")
            self.assertTrue(elements.one(data_check="once")[1].endswith("exit code 0 · 1 failure"),
                            elements.one(data_check="once")[1])
            healthy, text = elements.one(data_check="flag")
            self.assertEqual(healthy["class"], "healthy")
            self.assertIn("healthy", text)
            self.assertEqual(elements.text(id="armed"), ("armed", ["ok"]))
            self.assertEqual(elements.text(id="feeding"), ("yes", ["ok"]))
            self.assertRegex(elements.one(id="reset-deadline")[1],
                             r"^at .+ \(in \d+ s\) unless fed again$")
            self.assertIn("hidden", elements.one(id="acted")[0], "the guard has not acted")
            self.assertEqual(elements.one(id="safe-mode")[1], "no")
            self.assertEqual(elements.one(id="paused")[1], "no")
            self.assertEqual(elements.text(id="ran-out"), ("never failed", []))
            self.assertEqual(elements.text(id="drill"), (
                "none yet: merloxd drill proves that the card resets this machine", ["warn"]))

            os.makedirs(ARTIFACTS, exist_ok=True)
            for name, size in (("status-page.png", "1100,900"),
                               ("status-page-narrow.png", "390,1400")):
                path = os.path.join(ARTIFACTS, name)
                if os.path.exists(path):
                    os.remove(path)
                shot = chromium(profile, "--hide-scrollbars", "--window-size=" + size,
                                "--screenshot=" + path, guard.url + "/")
                self.assertEqual(shot.returncode, 0, shot.stderr)
                with open(path, "rb") as picture:
                    self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")

    def test_after_acting_the_page_says_in_red_that_feeding_stopped_and_when_the_host_resets(
            self) -> None:
        folder = tempfile.TemporaryDirectory(prefix="merloxd-status-page-")
        self.addCleanup(folder.cleanup)
        # A timeout long enough that the card is still counting when the page is drawn.
        with GuardOnSimulator(MERLOXSIM, MERLOXD, MERLOXCTL, folder.name, ACTS,
                              timeout="120s", watchdog='startup_grace = "0s"\n') as guard:
            guard.sim("unplug", "1")
            self.assertTrue(until(lambda: guard.guard_status()["acted"] is not None, 20),
                            guard.guard.lines)

            def state(name: str) -> str:
                return next(str(c["state"]) for c in guard.guard_status()["checks"]
                            if c["name"] == name)

            self.assertTrue(until(lambda: state("cabinet") == "unknown", 15))
            status = guard.guard_status()
            self.assertEqual((status["armed"], status["feeding"]), (True, False), status)
            self.assertIsNotNone(status["reset_deadline"])

            profile = os.path.join(folder.name, "profile")
            page = chromium(profile, "--dump-dom", guard.url + "/")
            self.assertEqual(page.returncode, 0, page.stderr)
            elements = Elements()
            elements.feed(page.stdout)
            in_time = r"\(in (\d+ min )?\d+ s\)"

            attrs, acted = elements.one(id="acted")
            self.assertNotIn("hidden", attrs)
            self.assertIn("bad", (attrs["class"] or "").split(), "in red")
            self.assertRegex(acted, r"^The guard acted: reset at .+ \(\d+ s ago\): app ")
            self.assertRegex(acted, "It stopped feeding: the card resets the host at .+ " +
                             in_time + r"\.$")
            self.assertEqual(elements.text(id="armed"), ("armed", ["bad"]))
            self.assertEqual(elements.text(id="feeding"), ("no: the guard acted", ["bad"]))
            deadline, classes = elements.text(id="reset-deadline")
            self.assertRegex(deadline, "^at .+ " + in_time + ": nothing feeds the card$")
            self.assertEqual(classes, ["bad"])
            self.assertEqual(elements.one(data_check="app")[0]["class"], "failing")
            self.assertEqual(elements.one(data_check="app")[0]["data-on-failure"], "act")
            unknown, text = elements.one(data_check="cabinet")
            self.assertEqual(unknown["class"], "unknown")
            self.assertNotIn("failing", text)
            # No duration in raw milliseconds anywhere a person reads.
            self.assertNotRegex(page.stdout, r"\d{4,} ms")

            os.makedirs(ARTIFACTS, exist_ok=True)
            path = os.path.join(ARTIFACTS, "status-page-acted.png")
            if os.path.exists(path):
                os.remove(path)
            shot = chromium(profile, "--hide-scrollbars", "--window-size=1100,900",
                            "--screenshot=" + path, guard.url + "/")
            self.assertEqual(shot.returncode, 0, shot.stderr)


    def test_a_rehearsals_reset_shows_as_the_reset_the_guard_decided(self) -> None:
        folder = tempfile.TemporaryDirectory(prefix="merloxd-status-page-")
        self.addCleanup(folder.cleanup)
        # A short timeout: after acting, the simulated card runs out by the clock as a
        # real one does, and says it reset the simulated host.
        with GuardOnSimulator(MERLOXSIM, MERLOXD, MERLOXCTL, folder.name, ACTS,
                              timeout="3s", watchdog='startup_grace = "0s"\n') as guard:
            self.assertTrue(until(lambda: guard.guard_status()["simulated_resets"] >= 1, 30),
                            guard.guard.lines)
            page = chromium(os.path.join(folder.name, "profile"), "--dump-dom", guard.url + "/")
            self.assertEqual(page.returncode, 0, page.stderr)
            elements = Elements()
            elements.feed(page.stdout)
            text, classes = elements.text(id="ran-out")
            self.assertRegex(text, r"^rehearsal: the simulated card reset the simulated host "
                                   r"\d+ times?$")
            self.assertEqual(classes, ["warn"])
            self.assertEqual(guard.guard_status()["watchdog_ran_out"], 0,
                             "a rehearsal's reset is never a failed one")


if __name__ == "__main__":
    MERLOXSIM, MERLOXD, MERLOXCTL, ARTIFACTS = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v"])
