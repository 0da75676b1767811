#!/usr/bin/env python3
"""merloxd fails safe, as whole processes against a shared simulator: each test injects
the fault an operator met (a check that hangs after a repair, one that answers late,
the card unplugged or stopped by another program, an application that starts late or
never, a pause, a stalled journal and a full output pipe, a damaged state file, a
restart asked for, an operator stepping in after the guard acted, a dry run) and
reads what the guard did from the simulated card, its log, the guard's status and
its journal.

Usage: failsafe_test.py PATH/TO/merloxd PATH/TO/merloxctl PATH/TO/merloxsim
"""
import calendar
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import merloxd_test as harness  # noqa: E402
from merloxd_test import Guard, ctl, ctl_json  # noqa: E402
from running_process import until  # noqa: E402

SERIAL = harness.SERIAL

# The card's timeout is the shortest it takes (whole seconds); the guard steps five
# times a second. startup_grace is set where a test does not test it: its default
# (5 min) would hold every action back.
WATCHDOG = """[watchdog]
card = "serial:%s"
timeout = "2s"
interval = "200ms"
startup_grace = "0s"
""" % SERIAL


def sim_log(kind):
    return [event for event in ctl_json("sim", "log")["events"] if event["event"] == kind]


def plugged_card():
    """The guard's card as the simulator sees it, or None while it is unplugged."""
    cards = [card for card in ctl_json("sim", "state")["cards"]
             if card["plugged"] and card["serial"] == SERIAL]
    return cards[0] if cards else None


def journal(guard, event=None):
    """The guard's journal entries (of one kind)."""
    try:
        with open(os.path.join(guard.state, "journal.jsonl")) as file:
            entries = [json.loads(line) for line in file if line.strip()]
    except FileNotFoundError:
        return []
    return [entry for entry in entries if event is None or entry["event"] == event]


def read_text(path):
    try:
        with open(path) as file:
            return file.read()
    except FileNotFoundError:
        return ""


def release(fifo):
    """Lets a reader waiting to open the FIFO go on, as a writer that writes nothing."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass  # nobody is waiting right now


def state_file(guard):
    with open(os.path.join(guard.state, "state.json")) as file:
        return json.load(file)


def write_text(path, text):
    with open(path, "w") as file:
        file.write(text)


def fill_pipe(fd):
    """Writes into the pipe until it holds no more: a reader that stopped reading."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    try:
        os.write(fd, b"x")
    except BlockingIOError:
        pass
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)


class GuardWithOutput:
    """merloxd run as Guard starts it, its standard output going where the test says,
    nobody reading it."""

    def __init__(self, folder, config, stdout):
        self.config = os.path.join(folder, "guard.toml")
        write_text(self.config, config)
        self.state = os.path.join(folder, "state")
        self.control = os.path.join(self.state, "control.sock")
        self.popen = subprocess.Popen(
            [harness.MERLOXD, "run", "--config", self.config, "--state-dir", self.state,
             "--simulate=" + harness.NAME], stdout=stdout, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL, start_new_session=True)
        # For the assertions' messages, as Guard's.
        self.process = types.SimpleNamespace(lines=["(its output is not read)"])

    def status(self):
        return ctl_json("guard", "status", control=self.control)

    def stop(self, signal_number=signal.SIGKILL):
        if self.popen.poll() is None:
            os.killpg(self.popen.pid, signal_number)
        try:
            return self.popen.wait(timeout=10), ""
        except subprocess.TimeoutExpired:
            # One that did not stop leaves the next test alone.
            os.killpg(self.popen.pid, signal.SIGKILL)
            return self.popen.wait(timeout=60), ""


def unix(iso):
    """Seconds since 1970 of the guard's times (2026-12-13T11:17:46Z)."""
    return calendar.timegm(time.strptime(iso, "%Y-%m-%dT%H:%M:%SZ"))


def check_config(name, kind, **keys):
    """A [[check]] table; values are written as TOML strings unless they are ints."""
    lines = ['[[check]]', 'name = "%s"' % name, 'type = "%s"' % kind]
    if kind == "heartbeat":
        lines.append("any_client = true")  # who may hold it is merloxd_test.py's matter
    for key, value in keys.items():
        lines.append('%s = %s' % (key, value if isinstance(value, int) else json.dumps(value)))
    return "\n".join(lines) + "\n"


class FailsafeTest(harness.ServedSimulator, unittest.TestCase):
    folder_prefix = "merloxd-failsafe-"

    def setUp(self):
        super().setUp()
        self.resets = len(sim_log("host_reset"))

    def tearDown(self):
        for guard in self.guards:
            # A clean stop: it ends the commands the guard started, which a kill leaves
            # holding its output open.
            guard.stop(signal.SIGTERM)
        # A test that left the card unplugged plugs it in again for the next one.
        for card in ctl_json("sim", "state")["cards"]:
            if card["serial"] == SERIAL and not card["plugged"] and plugged_card() is None:
                ctl("sim", "replug", str(card["card"]))
        # Whatever a test left armed must not reset the host in the next one.
        ctl("wdg", "stop", "-s", SERIAL)
        shutil.rmtree(self.folder, ignore_errors=True)

    def guard(self, config, folder=None):
        guard = Guard(folder or self.folder, config)
        self.guards.append(guard)
        return guard

    def subfolder(self, name):
        folder = os.path.join(self.folder, name)
        os.mkdir(folder)
        return folder

    def watched_check(self, **keys):
        return check_config("watched", "file", path=self.watched, max_age="1h", **keys)

    def flap_watched(self, times, pause):
        """The watched file goes and comes back `times` times, `pause` seconds each way:
        a check that fails and recovers, lines for the journal and the output."""
        for _ in range(times):
            os.remove(self.watched)
            time.sleep(pause)
            write_text(self.watched, "x")
            time.sleep(pause)

    def armed_and_fed(self, guard, pets=2):
        self.assertTrue(until(lambda: (plugged_card() or {}).get("watchdog_running") and
                              plugged_card()["pets"] >= pets), guard.process.lines)

    def assertFedThrough(self, seconds, guard):
        """For this long (more than the card's timeout) the card is fed and never resets
        the host."""
        before = plugged_card()["pets"]
        time.sleep(seconds)
        self.assertEqual(len(sim_log("host_reset")), self.resets,
                         "the card reset the host: %s" % guard.process.lines)
        card = plugged_card()
        self.assertTrue(card["watchdog_running"], card)
        self.assertGreater(card["pets"], before + 3, guard.process.lines)

    def test_after_a_repair_a_check_that_hangs_is_judged_within_its_interval_and_timeout(self):
        fifo = os.path.join(self.folder, "pid.fifo")
        os.mkfifo(fifo)
        hanging = {
            # Opened, a FIFO nobody writes would wait for ever: refused as no file.
            "a pidfile that is a FIFO": (check_config("app", "process", pidfile=fifo),
                                         "is not a file"),
            "a command that hangs": (check_config("app", "command", command="sleep 60",
                                                  timeout="300ms"),
                                     "300 ms"),
        }
        for what, (check, detail) in hanging.items():
            with self.subTest(hanging=what):
                folder = self.subfolder(what.replace(" ", "-"))
                marker = os.path.join(folder, "repaired")
                guard = self.guard(WATCHDOG + 'grace = "400ms"\n[repair]\ncommand = "touch %s"\n'
                                   'maximum = 1\n' % marker + check, folder)
                self.assertTrue(guard.wait_for(r"repair ended", 10), guard.process.lines)
                repaired = time.monotonic()
                self.assertTrue(guard.wait_for(r"acting: app failing past its grace after 1 "
                                               r"repair(?!s)", 5), guard.process.lines)
                # Its interval (the guard's) + its timeout is 0.5 s, and a step more: not
                # for ever, nor long after.
                self.assertLess(time.monotonic() - repaired, 3.0, guard.process.lines)
                self.assertTrue(os.path.exists(marker))
                status = guard.status()
                self.assertEqual(status["acted"]["action"], "reset")
                self.assertIn(detail, status["checks"][0]["detail"])
                events = [entry["event"] for entry in journal(guard)]
                self.assertLess(events.index("repair_ended"), events.index("acted"))
                # A clean stop kills the command it hangs in, and leaves the card armed.
                self.assertEqual(guard.stop()[0], 0)
                ctl("wdg", "stop", "-s", SERIAL)

    def test_a_check_that_always_answers_late_is_failing_and_acted_on_after_its_grace(self):
        guard = self.guard(WATCHDOG + check_config("slow", "command", command="sleep 0.3; exit 0",
                                                   timeout="200ms", grace="2s"))
        self.armed_and_fed(guard)
        self.assertTrue(until(lambda: guard.status()["checks"][0]["state"] == "failing"),
                        guard.process.lines)
        since = guard.status()["checks"][0]["failing_since"]
        self.assertTrue(guard.wait_for(r"acting: slow failing past its grace", 5),
                        guard.process.lines)
        status = guard.status()
        check = status["checks"][0]
        # Every late answer is a failure; none ends the failure or moves its start.
        self.assertEqual(check["failing_since"], since)
        self.assertGreaterEqual(check["failures"], 3, check)
        self.assertEqual(status["acted"]["action"], "reset")
        # Whole seconds: 2 s or more apart once the grace of 2 s has passed.
        self.assertGreaterEqual(unix(status["acted"]["at"]) - unix(since), 2, status)

    def test_without_the_card_the_repair_runs_and_the_guard_acts(self):
        for action in ("reboot", "reset"):
            with self.subTest(on_failure=action):
                write_text(self.watched, "x")
                folder = self.subfolder(action)
                marker = os.path.join(folder, "repaired")
                guard = self.guard(WATCHDOG + 'on_failure = "%s"\nreboot_backstop = "3s"\n'
                                   'grace = "400ms"\n[repair]\ncommand = "touch %s"\n'
                                   'maximum = 1\n' % (action, marker) + self.watched_check(),
                                   folder)
                self.armed_and_fed(guard)
                card = plugged_card()["card"]
                shutdowns = len(sim_log("shutdown"))
                self.assertEqual(ctl("sim", "unplug", str(card)).returncode, 0)
                self.assertTrue(guard.wait_for(r"looking for it every interval"),
                                guard.process.lines)
                os.remove(self.watched)

                self.assertTrue(until(lambda: os.path.exists(marker), 5), guard.process.lines)
                self.assertTrue(guard.wait_for(r"acting: watched failing past its grace", 5),
                                guard.process.lines)
                status = guard.status()
                self.assertFalse(status["card_present"])
                self.assertEqual(status["acted"]["action"], action)
                if action == "reboot":
                    self.assertTrue(until(lambda: len(sim_log("shutdown")) == shutdowns + 1, 5))
                self.assertIsNone(plugged_card(), "all of it while the card was missing")
                self.assertEqual(len(sim_log("shutdown")), shutdowns + (action == "reboot"))

                # Found again, it is armed (at the backstop once a restart was asked
                # for), and left unfed: the card ends what the guard decided.
                resets = len(sim_log("host_reset"))
                self.assertEqual(ctl("sim", "replug", str(card)).returncode, 0)
                self.assertTrue(until(lambda: (plugged_card() or {}).get("watchdog_running")),
                                guard.process.lines)
                self.assertEqual(plugged_card()["timeout_s"], 3 if action == "reboot" else 2)
                self.assertTrue(until(lambda: len(sim_log("host_reset")) == resets + 1, 6),
                                guard.process.lines)
                self.assertEqual(guard.status()["feeds"], status["feeds"], "never fed again")
                self.assertEqual(guard.stop()[0], 0)
                ctl("wdg", "stop", "-s", SERIAL)

    def test_a_watchdog_stopped_by_another_program_is_armed_again_and_reported(self):
        guard = self.guard(WATCHDOG + self.watched_check())
        self.armed_and_fed(guard)
        self.assertEqual(guard.status()["watchdog_tampered"], 0)
        for count in (1, 2):
            stopped = ctl("wdg", "stop", "-s", SERIAL)
            self.assertEqual(stopped.returncode, 0, stopped.stderr)
            # Read back at the next step, armed again at once: an interval or two.
            self.assertTrue(until(lambda: plugged_card()["watchdog_running"], 2.0),
                            guard.process.lines)
            self.assertTrue(until(lambda: guard.status()["watchdog_tampered"] == count))
        self.assertEqual(len(journal(guard, "watchdog_tampered")), 2, guard.process.lines)
        status = guard.status()
        self.assertTrue(status["armed"])
        self.assertTrue(status["feeding"])
        self.assertIsNone(status["acted"])
        self.assertFedThrough(2.5, guard)

    def test_by_default_an_application_that_registers_late_is_not_acted_on(self):
        # Neither grace nor startup_grace given.
        guard = self.guard('[watchdog]\ncard = "serial:%s"\ntimeout = "2s"\ninterval = "200ms"\n'
                           % SERIAL + check_config("app", "heartbeat"))
        self.armed_and_fed(guard)
        time.sleep(2)
        self.assertEqual(guard.status()["decision"], "app failing, within the startup grace")
        registered = ctl("notify", "app", "--timeout", "1s", control=guard.control)
        self.assertEqual(registered.returncode, 0, registered.stderr)
        pets = plugged_card()["pets"]
        for _ in range(15):  # 3 s: longer than the card's timeout
            time.sleep(0.2)
            self.assertEqual(ctl("notify", "app", control=guard.control).returncode, 0)
        status = guard.status()
        self.assertEqual(status["checks"][0]["state"], "healthy", status)
        self.assertIsNone(status["acted"])
        self.assertEqual(status["actions"], {})
        self.assertTrue(status["feeding"])
        self.assertGreater(plugged_card()["pets"], pets + 5)
        self.assertEqual(len(sim_log("host_reset")), self.resets)

    def test_by_default_a_fault_at_every_boot_ends_in_safe_mode_on_the_fourth_run(self):
        # No [boot_loop]: on by default, 3 runs in 1 h. The application never starts.
        config = ('[watchdog]\ncard = "serial:%s"\ntimeout = "2s"\ninterval = "200ms"\n'
                  'startup_grace = "500ms"\n' % SERIAL + check_config("app", "heartbeat"))
        for boot in (1, 2, 3):
            resets = len(sim_log("host_reset"))
            guard = self.guard(config)
            self.assertTrue(guard.wait_for(r"acting: app failing past its grace", 10),
                            (boot, guard.process.lines))
            self.assertFalse(guard.status()["safe_mode"])
            # The card resets the host, which ends the guard with it.
            self.assertTrue(until(lambda: len(sim_log("host_reset")) == resets + 1, 5))
            guard.stop(signal.SIGKILL)
            ctl("wdg", "stop", "-s", SERIAL)

        guard = self.guard(config)
        self.assertTrue(guard.wait_for(r"SAFE MODE: 3 runs", 10), guard.process.lines)
        self.armed_and_fed(guard)
        self.resets = len(sim_log("host_reset"))
        self.assertFedThrough(3, guard)
        status = guard.status()
        self.assertTrue(status["safe_mode"])
        self.assertFalse(status["previous_run_clean"])
        self.assertEqual(status["checks"][0]["state"], "failing")
        self.assertIsNone(status["acted"])
        self.assertEqual(len(journal(guard, "safe_mode")), 1)

    def test_a_card_check_cannot_say_while_the_card_is_away_and_the_card_found_again_is_fed(self):
        # grace 0 s: a single failure of the check would be acted on.
        guard = self.guard(WATCHDOG + check_config("cabinet", "temperature", max=60,
                                                   grace="0s"))
        for away in (0, 1.5):  # USB enumerating the card again; the card pulled for a while
            with self.subTest(away=away):
                self.armed_and_fed(guard)
                card = plugged_card()["card"]
                if away:
                    self.assertEqual(ctl("sim", "unplug", str(card)).returncode, 0)
                    self.assertTrue(until(lambda: guard.status()["checks"][0]["state"] ==
                                          "unknown", 3), guard.status())
                    time.sleep(away)
                    status = guard.status()
                    self.assertFalse(status["card_present"])
                    self.assertEqual(status["checks"][0]["state"], "unknown", status)
                    self.assertEqual(status["checks"][0]["failing_since"], None)
                replugged = ctl_json("sim", "replug", str(card))["new_card"]
                self.assertTrue(until(lambda: plugged_card()["card"] == replugged and
                                      plugged_card()["watchdog_running"] and
                                      plugged_card()["pets"] >= 3), guard.process.lines)
                self.assertTrue(until(lambda: guard.status()["checks"][0]["state"] == "healthy"))
                status = guard.status()
                self.assertIsNone(status["acted"], status)
                self.assertEqual(status["actions"], {})
                self.assertTrue(status["feeding"])
                self.assertFedThrough(2.5, guard)

    def test_failures_from_a_pause_count_from_its_end_and_wait_for_the_check_to_answer_again(self):
        with self.subTest("the grace counts from the end of the pause"):
            guard = self.guard(WATCHDOG + self.watched_check(grace="1s"),
                               self.subfolder("grace"))
            self.armed_and_fed(guard)
            asked = time.monotonic()
            self.assertEqual(ctl("guard", "pause", "2s", control=guard.control).returncode, 0)
            os.remove(self.watched)
            self.assertTrue(guard.wait_for(r"acting: watched failing past its grace", 6),
                            guard.process.lines)
            # The pause ends 2 s after it was asked for at the earliest, the grace 1 s later.
            self.assertGreaterEqual(time.monotonic() - asked, 3.0, guard.process.lines)
            self.assertEqual(guard.stop()[0], 0)
            ctl("wdg", "stop", "-s", SERIAL)

        with self.subTest("the check answers again before it is judged"):
            runs = os.path.join(self.folder, "runs")
            ok = os.path.join(self.folder, "ok")
            write_text(ok, "")
            # Every 3 s; it writes when it answered, in seconds since 1970.
            command = 'test -e %s; r=$?; date +%%s.%%N >> %s; exit $r' % (ok, runs)
            guard = self.guard(WATCHDOG + check_config("slow", "command", command=command,
                                                       interval="3s", timeout="1s", grace="0s"),
                               self.subfolder("recheck"))
            self.armed_and_fed(guard)
            answered = lambda: read_text(runs).split()
            first = len(answered())
            self.assertTrue(until(lambda: len(answered()) > first, 5))
            # Just after an answer: the next (failing) one comes during the pause, the
            # one after it 2 s after the pause.
            asked = time.time()
            self.assertEqual(ctl("guard", "pause", "4s", control=guard.control).returncode, 0)
            os.remove(ok)
            self.assertTrue(guard.wait_for(r"acting: slow failing past its grace", 10),
                            guard.process.lines)
            acted = time.time()
            after_pause = [float(t) for t in answered() if asked + 4 <= float(t) <= acted]
            self.assertTrue(after_pause, "acted before the check answered after the pause: %s"
                            % guard.process.lines)

    def test_the_card_is_fed_while_the_journal_and_the_output_stall(self):
        cases = [("the journal a FIFO nobody reads", True, False),
                 ("the output a full pipe", False, True),
                 ("both", True, True)]
        for what, fifo, full in cases:
            with self.subTest(what):
                folder = self.subfolder(what.replace(" ", "-"))
                os.makedirs(os.path.join(folder, "state"))
                if fifo:
                    os.mkfifo(os.path.join(folder, "state", "journal.jsonl"))
                reader, writer = os.pipe()
                try:
                    guard = GuardWithOutput(folder, WATCHDOG + self.watched_check(
                        interval="100ms", grace="1h"), writer)
                    self.guards.append(guard)
                    self.armed_and_fed(guard)
                    if full:
                        fill_pipe(writer)
                    # Something to record: the check flips, the guard is paused and resumed.
                    self.flap_watched(5, 0.15)
                    self.assertEqual(ctl("guard", "pause", "1m", control=guard.control)
                                     .returncode, 0)
                    self.assertEqual(ctl("guard", "resume", control=guard.control).returncode, 0)
                    self.assertFedThrough(3, guard)
                    status = guard.status()
                    self.assertTrue(status["feeding"], status)
                    self.assertEqual(status["checks"][0]["state"], "healthy")
                    self.assertGreater(status["checks"][0]["failures"], 0)
                    guard.stop()
                    ctl("wdg", "stop", "-s", SERIAL)
                finally:
                    os.close(reader)
                    os.close(writer)

    def test_a_guard_started_with_its_output_full_takes_over_the_feeding(self):
        # The first guard dies with the card armed; the service manager starts another
        # whose output nobody reads any more (a stalled log collector, a terminal
        # stopped with Ctrl+S).
        config = WATCHDOG + self.watched_check()
        first = self.guard(config)
        self.armed_and_fed(first)
        first.stop(signal.SIGKILL)
        reader, writer = os.pipe()
        try:
            fill_pipe(writer)
            second = GuardWithOutput(self.folder, config, writer)
            self.guards.append(second)
            self.assertFedThrough(3, second)
        finally:
            os.close(reader)
            os.close(writer)

    def test_a_guard_whose_output_is_full_stops_cleanly_at_once(self):
        # SIGTERM while nobody reads the output and the guard has lines for it: the card
        # is disarmed, the clean stop is on the disk and the process ends, rather than
        # waiting on the pipe until it is killed.
        reader, writer = os.pipe()
        try:
            guard = GuardWithOutput(self.folder, WATCHDOG + self.watched_check(
                interval="100ms", grace="1h"), writer)
            self.guards.append(guard)
            self.armed_and_fed(guard)
            fill_pipe(writer)
            self.flap_watched(3, 0.3)
            self.assertTrue(journal(guard, "check_recovered"))
            os.killpg(guard.popen.pid, signal.SIGTERM)
            self.assertEqual(guard.popen.wait(timeout=5), 0)
            self.assertFalse(plugged_card()["watchdog_running"])
            self.assertEqual(journal(guard, "stopped")[-1]["armed"], False)
            self.assertTrue(state_file(guard)["clean_stop"])
        finally:
            os.close(reader)
            os.close(writer)

    def test_a_damaged_state_file_counts_as_a_run_that_ended_badly(self):
        now = int(time.time())
        # The backup: a run that stopped cleanly, after two that ended badly.
        backup = {"armed": False, "clean_stop": True, "started": now - 60,
                  "bad_runs": [now - 600, now - 300], "last_feed": now - 61, "acted": None}
        damaged = {
            "corrupt": lambda path: write_text(path, '{"armed": tr'),
            "empty": lambda path: write_text(path, ""),
            "unreadable (a folder)": os.mkdir,
        }
        for what, damage in damaged.items():
            with self.subTest(state_file=what):
                folder = self.subfolder(what.split()[0])
                state = os.path.join(folder, "state")
                os.mkdir(state)
                damage(os.path.join(state, "state.json"))
                write_text(os.path.join(state, "state.json.1"), json.dumps(backup))
                guard = self.guard(WATCHDOG + "[boot_loop]\nmax_guard_boots = 3\n" +
                                   check_config("app", "heartbeat", grace="400ms"), folder)
                self.assertTrue(guard.wait_for(r"the state file is replaced: .*state\.json"),
                                guard.process.lines)
                self.assertTrue(guard.wait_for(r"SAFE MODE: 3 runs"), guard.process.lines)
                self.armed_and_fed(guard)
                self.assertFedThrough(2.5, guard)
                status = guard.status()
                self.assertTrue(status["safe_mode"])
                self.assertFalse(status["previous_run_clean"])
                self.assertIsNone(status["acted"])
                self.assertEqual(len(journal(guard, "state_file_replaced")), 1)
                self.assertEqual(guard.stop()[0], 0)

    def test_a_restart_is_asked_for_only_once_the_action_is_on_the_disk(self):
        # The journal is a FIFO the test reads: fast at first, then an entry every
        # 0.6 s, so that what the guard hands to its recording thread (the state file
        # after the journal's entries) lands on the disk late enough to see whether the
        # restart waited for it.
        state = os.path.join(self.folder, "state")
        os.mkdir(state)
        fifo = os.path.join(state, "journal.jsonl")
        os.mkfifo(fifo)
        slow, done = threading.Event(), threading.Event()

        def read_journal():
            while not done.is_set():
                with open(fifo, "rb") as file:  # until the guard appends an entry
                    file.readline()
                if slow.is_set():
                    time.sleep(0.6)

        reader = threading.Thread(target=read_journal, daemon=True)
        reader.start()
        guard = self.guard(WATCHDOG + 'on_failure = "reboot"\nreboot_backstop = "10s"\n'
                           'grace = "400ms"\n' + self.watched_check())
        try:
            self.armed_and_fed(guard)
            shutdowns = len(sim_log("shutdown"))
            slow.set()
            os.remove(self.watched)
            self.assertTrue(until(lambda: len(sim_log("shutdown")) == shutdowns + 1, 10, 0.01),
                            guard.process.lines)
            acted = state_file(guard)["acted"]
            self.assertEqual(acted, "watched failing past its grace", guard.process.lines)
        finally:
            done.set()
            guard.stop(signal.SIGKILL)
            # A reader waiting for the next entry is let go.
            until(lambda: release(fifo) or not reader.is_alive(), 5)

    def test_an_operator_pause_takes_back_a_reset_but_not_a_restart(self):
        with self.subTest(on_failure="reset"):
            guard = self.guard(WATCHDOG.replace('"2s"', '"3s"') + 'grace = "400ms"\n' +
                               self.watched_check(), self.subfolder("reset"))
            self.armed_and_fed(guard)
            os.remove(self.watched)
            self.assertTrue(guard.wait_for(r"acting: watched failing past its grace", 5),
                            guard.process.lines)
            status = guard.status()
            self.assertTrue(status["armed"], "read back from the card")
            self.assertFalse(status["feeding"])
            self.assertIsNotNone(status["reset_deadline"])
            self.assertEqual(status["acted"]["action"], "reset")
            self.assertIn("watched failing past its grace", status["acted"]["why"])
            self.assertIsNotNone(status["acted"]["at"])

            paused = ctl("guard", "pause", "1m", "--reason", "looking into it",
                         control=guard.control)
            self.assertEqual(paused.returncode, 0, paused.stderr)
            self.assertTrue(until(lambda: journal(guard, "taken_back")), guard.process.lines)
            self.assertFedThrough(4, guard)
            status = guard.status()
            self.assertTrue(status["feeding"], status)
            self.assertIsNone(status["acted"])
            self.assertEqual(status["checks"][0]["state"], "failing")
            self.assertEqual(guard.stop()[0], 0)

        with self.subTest(on_failure="reboot"):
            write_text(self.watched, "x")
            shutdowns = len(sim_log("shutdown"))
            guard = self.guard(WATCHDOG + 'grace = "400ms"\non_failure = "reboot"\n'
                               'reboot_backstop = "10s"\n' + self.watched_check(),
                               self.subfolder("reboot"))
            self.armed_and_fed(guard)
            os.remove(self.watched)
            self.assertTrue(until(lambda: len(sim_log("shutdown")) == shutdowns + 1, 5),
                            guard.process.lines)
            refused = ctl("guard", "pause", "1m", control=guard.control)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("asked Windows to restart", refused.stderr)
            self.assertIn("a pause cannot take that back", refused.stderr)
            status = guard.status()
            self.assertFalse(status["paused"])
            self.assertFalse(status["feeding"])
            self.assertEqual(status["acted"]["action"], "reboot")
            self.assertEqual(journal(guard, "taken_back"), [])

    def test_a_reload_applies_without_disarming_and_a_bad_file_leaves_the_guard_as_it_was(self):
        guard = self.guard(WATCHDOG + self.watched_check())
        self.armed_and_fed(guard)
        self.assertEqual(plugged_card()["timeout_s"], 2)
        write_text(guard.config, WATCHDOG.replace('timeout = "2s"', 'timeout = "3s"') +
                   self.watched_check() + check_config("disk", "disk", path="/", min_free="1B"))
        reloaded = ctl("guard", "reload", control=guard.control)
        self.assertEqual(reloaded.returncode, 0, reloaded.stderr)
        self.assertTrue(until(lambda: plugged_card()["timeout_s"] == 3), plugged_card())
        self.assertTrue(until(lambda: [c["name"] for c in guard.status()["checks"]] ==
                              ["watched", "disk"]), guard.status())
        self.assertEqual(journal(guard, "reloaded")[0]["changes"],
                         "timeout 2 s -> 3 s; checks added: disk")

        # The same through merloxd itself, given the guard's state directory.
        write_text(guard.config, "[watchdog]\ncard = 0\ntimeout = 60\n")
        refused = subprocess.run([harness.MERLOXD, "reload", "--state-dir", guard.state],
                                 capture_output=True, text=True, timeout=60,
                                 stdin=subprocess.DEVNULL)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("guard.toml:3:11: [watchdog]: timeout must be a duration in quotes",
                      refused.stderr)
        self.assertEqual(len(journal(guard, "reload_refused")), 1)
        self.assertEqual([c["name"] for c in guard.status()["checks"]], ["watched", "disk"])
        self.assertFedThrough(3, guard)
        self.assertEqual(plugged_card()["timeout_s"], 3)

    def drill(self, *args):
        return subprocess.run(
            [harness.MERLOXD, "drill", "--config", os.path.join(self.folder, "guard.toml"),
             "--state-dir", os.path.join(self.folder, "state"), "--simulate=" + harness.NAME,
             *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_a_fire_drill_rehearsed_on_the_shared_simulator_is_recorded_at_the_next_start(self):
        write_text(os.path.join(self.folder, "guard.toml"), WATCHDOG + self.watched_check())
        for args, says in ((["--timeout", "5s"], "run it again with --yes"),
                           (["--timeout", "3s", "--yes"], "whole seconds from 5 s to 10 min"),
                           (["--timeout", "5500ms", "--yes"], "whole seconds")):
            refused = self.drill(*args)
            self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
            self.assertIn(says, refused.stdout + refused.stderr)
            self.assertFalse(plugged_card()["watchdog_running"], "nothing done: %s" % args)

        drilled = self.drill("--timeout", "5s", "--yes")
        self.assertEqual(drilled.returncode, 0, drilled.stdout + drilled.stderr)
        self.assertIn("fire drill: the card is armed with a timeout of 5 s", drilled.stdout)
        self.assertEqual(len(sim_log("host_reset")), self.resets + 1, "the card reset the host")

        guard = self.guard(WATCHDOG + self.watched_check())
        self.armed_and_fed(guard)
        passed = journal(guard, "drill_passed")
        self.assertEqual(len(passed), 1, guard.process.lines)
        self.assertIn("the simulated card reset the host", passed[0]["why"])
        lifetime = guard.status()["lifetime"]
        self.assertEqual((lifetime["drills_passed"], lifetime["drills_failed"]), (1, 0))
        self.assertTrue(guard.status()["previous_run_clean"])

    def test_a_dry_run_says_what_it_would_do_for_each_failure_and_keeps_judging(self):
        pets = plugged_card()["pets"]
        guard = self.guard(WATCHDOG + 'dry_run = true\ngrace = "400ms"\n' + self.watched_check())
        self.assertTrue(guard.wait_for(r"feed: all healthy"), guard.process.lines)
        for failure in (1, 2):
            os.remove(self.watched)
            self.assertTrue(until(lambda: len(journal(guard, "would_act")) == failure, 5),
                            guard.process.lines)
            time.sleep(1)  # a failure that goes on is said once
            self.assertEqual(len(journal(guard, "would_act")), failure)
            write_text(self.watched, "x")
            self.assertTrue(until(lambda: guard.status()["checks"][0]["state"] == "healthy"))
        status = guard.status()
        self.assertIsNone(status["acted"])
        self.assertEqual(status["actions"], {})
        self.assertFalse(plugged_card()["watchdog_running"], "a dry run never arms the card")
        self.assertEqual(plugged_card()["pets"], pets)


def part_of_the_tests(part):
    """`--part N/M`: every M-th test from the N-th, by name, so that the suite runs the
    tests in M processes side by side (they mostly wait on the card's seconds)."""
    number, parts = (int(word) for word in part.split("/"))
    names = sorted(unittest.TestLoader().getTestCaseNames(FailsafeTest))
    return ["FailsafeTest." + name for name in names[number - 1::parts]]


if __name__ == "__main__":
    harness.MERLOXD, harness.MERLOXCTL, harness.MERLOXSIM = sys.argv[1:4]
    harness.NAME = "merloxd-failsafe-%d" % os.getpid()
    chosen = sys.argv[4:]
    if chosen[:1] == ["--part"]:
        chosen = part_of_the_tests(chosen[1]) + chosen[2:]
    unittest.main(argv=[sys.argv[0], "-v"] + chosen)
