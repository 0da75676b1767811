#!/usr/bin/env python3
"""merloxd as a whole process, against a shared simulator (merloxsim serve) whose card
outlives it: heartbeats sent with merloxctl notify keep the card fed until they stop;
an application that declares itself failed is acted on at once, and one that extends
its deadline for a busy phase is not;
pause and resume; the guard killed, and the card resets the simulated host at its
timeout; clean stops; a second guard; bad configurations, with nothing armed; bad
messages on the control channel; the card unplugged and plugged in again; the
monitoring endpoint's port taken by another program, and slow HTTP clients.

Usage: merloxd_test.py PATH/TO/merloxd PATH/TO/merloxctl PATH/TO/merloxsim
                      PATH/TO/merloxd_heartbeat_client
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bindings", "python"))
from running_process import RunningProcess as Process, until  # noqa: E402
from merlox.guard import GuardNotRunning, GuardRefused, Heartbeat, status  # noqa: E402

MERLOXD = MERLOXCTL = MERLOXSIM = HEARTBEAT_CLIENT = ""
NAME = "merloxd-test-%d" % os.getpid()
SERIAL = "0x0000004D584F0001"  # the first card merloxsim serve plugs in
# The second of the cards a rehearsal starts with: only in the guard's own process,
# since the shared simulator here serves one card.
SECOND = "0x0000004D584F0002"



def ctl(*args, control=None):
    env = dict(os.environ)
    if control:
        env["MERLOXD_CONTROL"] = control
    return subprocess.run([MERLOXCTL, "--simulator", NAME, *args], capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL, env=env)


def ctl_json(*args, control=None):
    result = ctl("--json", *args, control=control)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def sim_card():
    """The card the guards watch, as the simulator sees it: the plugged one."""
    return next(card for card in ctl_json("sim", "state")["cards"] if card["plugged"])


def host_resets():
    return [event for event in ctl_json("sim", "log")["events"] if event["event"] == "host_reset"]


WATCHDOG = """[watchdog]
card = "serial:%s"
timeout = "2s"
interval = "200ms"
grace = "400ms"
""" % SERIAL


def processes_with(text):
    """The processes whose command line holds this text (a zombie's holds nothing)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as file:
                if entry.isdigit() and text.encode() in file.read():
                    found.append(int(entry))
        except OSError:
            pass  # not a process, or it ended meanwhile
    return found


class Guard:
    """merloxd run in a state directory of its own, with this configuration."""

    def __init__(self, folder, config, *extra):
        self.folder = folder
        self.config = os.path.join(folder, "guard.toml")
        with open(self.config, "w") as file:
            file.write(config)
        self.state = os.path.join(folder, "state")
        self.control = os.path.join(self.state, "control.sock")
        self.process = Process(MERLOXD, "run", "--config", self.config, "--state-dir",
                               self.state, "--simulate=" + NAME, *extra)

    def wait_for(self, pattern, seconds=10):
        return self.process.wait_for(pattern, seconds)

    def status(self):
        return ctl_json("guard", "status", control=self.control)

    def stop(self, signal_number=signal.SIGTERM):
        if self.process.process.poll() is not None:
            # It ended by itself: its output is read to the end, and its pipes closed.
            self.process.reader.join(timeout=10)
            self.process.process.stdout.close()
            self.process.process.stderr.close()
            return self.process.process.returncode, ""
        return self.process.stop(signal_number)


class ServedSimulator:
    """What a test of the whole guard stands on, here and in failsafe_test.py: the
    shared simulator served for the test class (its card outlives every guard), and
    for each test a folder of its own with the file its check watches. A mixin
    before unittest.TestCase, so that it is no test class of its own."""
    folder_prefix = "merloxd-test-"

    @classmethod
    def setUpClass(cls):
        cls.server = Process(MERLOXSIM, "serve", "--name", NAME, "--cards", "1")
        assert cls.server.wait_for(r"serving 1 simulated cards? as"), cls.server.lines

    @classmethod
    def tearDownClass(cls):
        code, errors = cls.server.stop(signal.SIGINT)
        assert code == 0, errors

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix=self.folder_prefix)
        self.guards = []
        self.watched = os.path.join(self.folder, "watched")
        with open(self.watched, "w") as file:
            file.write("x")


class MerloxdTest(ServedSimulator, unittest.TestCase):

    def tearDown(self):
        for guard in self.guards:
            guard.stop(signal.SIGKILL)
        # Whatever a test left armed must not reset the host in the next one.
        ctl("wdg", "stop", "-s", SERIAL)
        shutil.rmtree(self.folder, ignore_errors=True)

    def guard(self, config, *extra):
        guard = Guard(self.folder, config, *extra)
        self.guards.append(guard)
        return guard

    def file_check(self):
        return '[[check]]\nname = "watched"\ntype = "file"\npath = "%s"\nmax_age = "1h"\n' % (
            self.watched)

    def test_heartbeats_keep_the_card_fed_until_they_stop_then_the_host_resets(self):
        guard = self.guard(WATCHDOG + 'startup_grace = "0s"\n[[check]]\nname = "app"\ntype = "heartbeat"\nany_client = true\n'
                           'interval = "100ms"\n')
        self.assertTrue(guard.wait_for(r"armed card \d+ with a timeout of 2 s"), guard.process.lines)
        # A timeout well above the pings' 200 ms: on a busy machine starting merloxctl
        # for a ping, or for the status below, takes a few hundred ms of its own.
        registered = ctl("notify", "app", "--timeout", "1s", control=guard.control)
        self.assertEqual(registered.returncode, 0, registered.stderr)
        resets = len(host_resets())
        pets = sim_card()["pets"]
        for _ in range(15):  # 3 s: longer than the card's timeout
            time.sleep(0.2)
            self.assertEqual(ctl("notify", "app", control=guard.control).returncode, 0)
        self.assertGreater(sim_card()["pets"], pets + 8)
        self.assertEqual(len(host_resets()), resets, "fed while the application pinged")
        status = guard.status()
        self.assertTrue(status["armed"])
        self.assertEqual(status["checks"][0]["healthy"], True, status)
        self.assertNotIn("reset", status["actions"])

        self.assertTrue(guard.wait_for(r"acting: app failing past its grace", 5),
                        guard.process.lines)
        self.assertTrue(until(lambda: len(host_resets()) == resets + 1, 4))
        self.assertEqual(guard.status()["actions"], {"reset": 1})
        # A rehearsal's reset is the reset the guard decided, not a card that failed to
        # reset the machine: no alarm for the operator who rehearses.
        self.assertTrue(guard.wait_for(r"reset the simulated host .* as the guard decided", 5),
                        guard.process.lines)
        status = guard.status()
        self.assertEqual((status["simulated_resets"], status["watchdog_ran_out"]), (1, 0), status)
        code, errors = guard.stop()
        self.assertEqual(code, 0, errors)

    def test_reboot_asks_for_a_restart_and_the_backstop_resets_the_host_when_none_follows(self):
        events = lambda kind: [event for event in ctl_json("sim", "log")["events"]
                               if event["event"] == kind]
        shutdowns, resets = len(events("shutdown")), len(events("host_reset"))
        guard = self.guard(WATCHDOG.replace('timeout = "2s"', 'timeout = "30s"') +
                           'startup_grace = "0s"\n' +
                           'on_failure = "reboot"\nreboot_backstop = "2s"\n'
                           '[[check]]\nname = "app"\ntype = "heartbeat"\nany_client = true\n')
        self.assertTrue(until(lambda: len(events("shutdown")) == shutdowns + 1), guard.process.lines)
        self.assertEqual(events("shutdown")[-1]["flags"], 6, "a forced restart")
        asked = time.monotonic()
        self.assertEqual(sim_card()["timeout_s"], 2, "the backstop, not the 30 s timeout")
        # The simulated Windows does not restart: the card ends it at the backstop.
        self.assertTrue(until(lambda: len(events("host_reset")) == resets + 1, 5))
        self.assertGreater(time.monotonic() - asked, 1.0)

    def test_python_heartbeat_unregisters_on_a_clean_exit_and_not_on_an_exception(self):
        config = WATCHDOG + ('startup_grace = "1s"\n[[check]]\nname = "app"\ntype = "heartbeat"\nany_client = true\n'
                             'interval = "100ms"\n')
        guard = self.guard(config)
        self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
        with self.assertRaises(GuardNotRunning):
            Heartbeat("app", 1.0, address=os.path.join(self.folder, "none.sock"))
        with self.assertRaisesRegex(GuardRefused, 'no heartbeat check is named "other"'):
            Heartbeat("other", 1.0, address=guard.control)
        with self.assertRaises(ValueError):
            Heartbeat("app", 0.05, address=guard.control)

        with Heartbeat("app", 0.5, address=guard.control) as heartbeat:
            for _ in range(12):
                time.sleep(0.2)
                heartbeat.ping()
            self.assertTrue(status(guard.control)["checks"][0]["healthy"])
        time.sleep(1.5)  # past the timeout and the grace: unregistered, not watched
        check = status(guard.control)["checks"][0]
        self.assertTrue(check["healthy"], check)
        self.assertIn("unregistered", check["detail"])
        self.assertEqual(status(guard.control)["actions"], {})

        # The guard restarts and forgets the name: the next ping registers it again.
        heartbeat = Heartbeat("app", 0.5, address=guard.control)
        self.assertEqual(guard.stop(signal.SIGINT)[0], 0)
        restarted = self.guard(config)
        self.assertTrue(until(lambda: os.path.exists(restarted.control)), restarted.process.lines)
        heartbeat.ping()
        self.assertTrue(until(lambda: "last ping" in
                              status(restarted.control)["checks"][0]["detail"], 3))

        class Failure(Exception):
            pass

        with self.assertRaises(Failure):
            with heartbeat:
                raise Failure()
        self.assertTrue(restarted.wait_for(r"acting: app failing past its grace", 5),
                        "an application that failed is not unregistered")

    def test_a_pause_feeds_whatever_the_checks_say_until_resume(self):
        guard = self.guard(WATCHDOG + 'startup_grace = "3s"\n[[check]]\nname = "app"\n'
                           'type = "heartbeat"\nany_client = true\n')
        self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
        paused = ctl("guard", "pause", "1m", "--reason", "new disk", control=guard.control)
        self.assertEqual(paused.returncode, 0, paused.stderr)
        time.sleep(4)  # past the startup grace and the grace
        status = guard.status()
        self.assertTrue(status["paused"])
        self.assertEqual(status["pause_reason"], "new disk")
        self.assertEqual(status["decision"], "paused")
        self.assertEqual(status["actions"], {})
        text = ctl("guard", "status", control=guard.control).stdout
        self.assertIn("PAUSED until", text)
        self.assertIn("app (heartbeat): FAILING since", text)
        self.assertEqual(ctl("guard", "resume", control=guard.control).returncode, 0)
        self.assertTrue(guard.wait_for(r"acting: app failing past its grace", 3),
                        guard.process.lines)

    def test_a_guard_killed_leaves_the_card_to_reset_the_host_at_its_timeout(self):
        guard = self.guard(WATCHDOG + self.file_check())
        self.assertTrue(until(lambda: sim_card()["pets"] >= 3 and sim_card()["watchdog_running"]))
        resets = len(host_resets())
        guard.stop(signal.SIGKILL)
        killed = time.monotonic()
        self.assertTrue(until(lambda: len(host_resets()) == resets + 1, 5))
        self.assertGreater(time.monotonic() - killed, 1.0, "not before its timeout")
        time.sleep(1)
        self.assertEqual(len(host_resets()), resets + 1, "exactly once")

        again = self.guard(WATCHDOG + self.file_check())
        self.assertTrue(again.wait_for(r"ended with the card armed and no clean stop"),
                        again.process.lines)

    def test_a_clean_stop_disarms_unless_told_not_to(self):
        for disarm in (True, False):
            with self.subTest(stop_disarms=disarm):
                config = WATCHDOG + ("" if disarm else "stop_disarms = false\n")
                guard = self.guard(config + self.file_check())
                self.assertTrue(until(lambda: sim_card()["pets"] >= 2 and
                                      sim_card()["watchdog_running"]))
                code, errors = guard.stop(signal.SIGINT)
                self.assertEqual(code, 0, errors)
                self.assertEqual(sim_card()["watchdog_running"], not disarm)
                ctl("wdg", "stop", "-s", SERIAL)

    def test_a_handover_leaves_the_card_armed_for_the_next_guard_which_takes_it_over(self):
        first = self.guard(WATCHDOG + 'upgrade_timeout = "1m"\n' + self.file_check())
        self.assertTrue(until(lambda: sim_card()["pets"] >= 2 and sim_card()["watchdog_running"]))
        stops = sim_card()["watchdog_stops"]
        handover = subprocess.run([MERLOXD, "handover", "--state-dir", first.state],
                                  capture_output=True, text=True, timeout=90,
                                  stdin=subprocess.DEVNULL)
        self.assertEqual(handover.returncode, 0, handover.stderr)
        self.assertIn("handed the card over and ended", handover.stdout)
        self.assertTrue(until(lambda: first.process.process.poll() is not None, 10))
        self.assertEqual(first.stop()[0], 0)
        card = sim_card()
        self.assertTrue(card["watchdog_running"], card)
        self.assertEqual(card["timeout_s"], 60)

        # The next guard (an upgrade's new program) takes it over: its own timeout, fed,
        # and the card never stopped in between.
        second = self.guard(WATCHDOG + 'startup_grace = "0s"\n' + self.file_check())
        self.assertTrue(second.wait_for(r"took over the card \d+ s after it was handed over"),
                        second.process.lines)
        pets = sim_card()["pets"]
        self.assertTrue(until(lambda: sim_card()["timeout_s"] == 2 and
                              sim_card()["pets"] >= pets + 3))
        self.assertEqual(sim_card()["watchdog_stops"], stops, "never disarmed")
        self.assertLess(sim_card()["longest_unfed_ms"], 10000)

        # A guard that acted keeps the card as it left it: no handover, it runs on.
        os.remove(self.watched)
        self.assertTrue(second.wait_for(r"acting: watched failing past its grace"),
                        second.process.lines)
        refused = subprocess.run([MERLOXD, "handover", "--state-dir", second.state],
                                 capture_output=True, text=True, timeout=90,
                                 stdin=subprocess.DEVNULL)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("the guard has acted (reset: ", refused.stderr)
        self.assertIsNone(second.process.process.poll(), "it runs on")

    def test_a_stop_disarms_at_once_and_abandons_a_check_or_a_repair_that_hangs(self):
        # A length of sleep of this test's own finds the processes the guard started.
        hang = "61.%d" % os.getpid()
        hanging = {
            "a check": '[[check]]\nname = "stuck"\ntype = "command"\ncommand = "sleep %s"\n'
                       'timeout = "30s"\n' % hang,
            "the repair": 'startup_grace = "0s"\n[repair]\ncommand = "sleep %s"\ntimeout = "1h"\n'
                          '[[check]]\nname = "broken"\ntype = "command"\ncommand = "false"\n' % hang,
        }
        resets = len(host_resets())
        # SIGHUP: the terminal the guard ran in closed.
        for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for what, config in hanging.items():
                with self.subTest(signal=signal_number.name, hanging=what):
                    folder = os.path.join(self.folder, "%s-%s" % (signal_number.name, what[-5:]))
                    os.mkdir(folder)
                    guard = Guard(folder, WATCHDOG + config)
                    try:
                        self.stop_while_it_hangs(guard, signal_number, hang)
                    finally:
                        guard.stop(signal.SIGKILL)  # one that did not stop leaves the next alone
                        ctl("wdg", "stop", "-s", SERIAL)
        time.sleep(2.5)  # past the card's timeout: a card left armed has reset the host
        self.assertEqual(len(host_resets()), resets)

    def stop_while_it_hangs(self, guard, signal_number, hang):
        self.assertTrue(until(lambda: processes_with(hang) and sim_card()["watchdog_running"]),
                        guard.process.lines)
        # To the guard alone: what it started is its own to end.
        os.kill(guard.process.process.pid, signal_number)
        self.assertTrue(until(lambda: not sim_card()["watchdog_running"], 1.0),
                        "disarmed within a second")
        self.assertTrue(until(lambda: guard.process.process.poll() is not None, 5),
                        "the guard exits")
        self.assertEqual(guard.process.process.returncode, 0, guard.process.lines)
        self.assertTrue(until(lambda: not processes_with(hang), 3),
                        "left running: %s" % processes_with(hang))

    def test_a_guard_whose_output_is_gone_guards_on(self):
        # Its output a pipe whose reader ended: a `| tee` gone with its terminal, an ssh
        # session without a terminal that dropped. A check that flips every second makes
        # the guard write on.
        config = os.path.join(self.folder, "guard.toml")
        with open(config, "w") as file:
            file.write(WATCHDOG.replace('grace = "400ms"', 'grace = "1h"') +
                       '[[check]]\nname = "flip"\ntype = "command"\n'
                       'command = "test $(( $(date +%s) % 2 )) = 0"\n')
        guard = subprocess.Popen([MERLOXD, "run", "--config", config, "--state-dir",
                                  os.path.join(self.folder, "state"), "--simulate=" + NAME],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        try:
            self.assertTrue(until(lambda: sim_card()["watchdog_running"]))
            guard.stdout.close()
            pets = sim_card()["pets"]
            time.sleep(3)  # the check flipped, and the guard said so, twice at least
            self.assertIsNone(guard.poll(), "the guard ended")
            self.assertGreater(sim_card()["pets"], pets + 5)
            guard.send_signal(signal.SIGTERM)
            self.assertEqual(guard.wait(timeout=10), 0)
            self.assertFalse(sim_card()["watchdog_running"])
        finally:
            if guard.poll() is None:
                guard.kill()
                guard.wait()

    def test_a_second_guard_on_the_same_state_directory_is_refused(self):
        first = self.guard(WATCHDOG + self.file_check())
        self.assertTrue(first.wait_for(r"control channel on"), first.process.lines)
        second = subprocess.run([MERLOXD, "run", "--config", first.config, "--state-dir",
                                 first.state, "--simulate=" + NAME], capture_output=True,
                                text=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 1)
        self.assertIn("another merloxd uses the state directory " + first.state, second.stdout)
        self.assertEqual(first.status()["checks"][0]["name"], "watched", "the first serves on")

    def test_bad_configurations_are_refused_with_their_line_and_nothing_armed(self):
        card = '[watchdog]\ncard = "serial:%s"\n' % SERIAL
        cases = [
            (card + 'timeout = "0s"\n',
             'guard.toml:3:11: [watchdog]: timeout "0s" is outside 1 s to 18 h 12 min 15 s'),
            (card + 'timeout = "3s"\ninterval = "2s"\n',
             "guard.toml:4:12: [watchdog]: interval 2 s is too long for a timeout of 3 s"),
            (card + 'on_failure = "explode"\n',
             'guard.toml:3:14: [watchdog]: on_failure "explode" is neither "reboot" nor "reset"'),
            (card + 'colour = "red"\n', "guard.toml:3:10: [watchdog]: unknown key colour"),
            (card + '[[check]]\nname = "x"\ntype = "heartbeat"\nany_client = true\nport = 5\n',
             'guard.toml:7:8: [[check]] "x": unknown key port'),
            (card + '[[check]]\nname = "x"\ntype = "heartbeat"\n',
             'guard.toml:3:1: [[check]] "x": say who may hold this heartbeat'),
            (card + '[[check]]\nname = "x"\ntype = "heartbeat"\nusers = ["no-such-user-here"]\n',
             'guard.toml:3:1: [[check]] "x": users: there is no user named "no-such-user-here"'),
            ('[watchdog]\ntimeout = "3s"\n', "guard.toml:1:1: [watchdog]: card is missing"),
        ]
        pets = sim_card()["pets"]
        path = os.path.join(self.folder, "guard.toml")
        for config, message in cases:
            with open(path, "w") as file:
                file.write(config)
            for command in ("run", "check"):
                with self.subTest(config=config, command=command):
                    result = subprocess.run([MERLOXD, command, "--config", path,
                                             "--simulate=" + NAME], capture_output=True,
                                            text=True, timeout=30, stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
        self.assertFalse(sim_card()["watchdog_running"])
        self.assertEqual(sim_card()["pets"], pets)

    def test_the_documented_example_finds_its_card_shared_or_in_the_guards_process(self):
        docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                            "merloxd.md")
        with open(docs) as file:
            text = file.read()
        example = text.split("### An example", 1)[1].split("```toml\n", 1)[1].split("```", 1)[0]
        # The account its application runs as is not on this machine; root is.
        self.assertIn('users = ["billing"]', example)
        example = example.replace('users = ["billing"]', 'users = ["root"]')
        path = os.path.join(self.folder, "example.toml")
        with open(path, "w") as file:
            file.write(example)
        env = {k: v for k, v in os.environ.items() if k != "MERLOX_SIMULATOR"}
        # The card the docs name is the first of the shared simulator's and of the
        # cards --simulate alone plugs into the guard's own process.
        for simulate, said in (("--simulate=" + NAME, 'the shared simulator "%s"\n' % NAME),
                               ("--simulate", "two in this process\n")):
            with self.subTest(simulate=simulate):
                result = subprocess.run([MERLOXD, "check", "--config", path, simulate],
                                        capture_output=True, text=True, timeout=60, env=env)
                # Its service, database and D: drive are not on this machine (exit 1).
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("merloxd: simulated cards: " + said, result.stdout)
                self.assertIn("card: serial:%s found as card" % SERIAL, result.stdout)
                self.assertIn("cabinet (temperature): healthy: 22.50 C", result.stdout)
                self.assertIn("billing (heartbeat): fed by an application's pings",
                              result.stdout)

    def test_no_simulator_of_that_name(self):
        result = subprocess.run([MERLOXD, "check", "--config", "unused.toml",
                                 "--simulate=nobody-%d" % os.getpid()], capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("no shared simulator \"nobody-%d\" runs" % os.getpid(), result.stderr)

    def test_merlox_simulator_chooses_the_cards_when_the_command_line_does_not(self):
        missing = "nobody-%d" % os.getpid()
        shared = 'merloxd: simulated cards: the shared simulator "%s"' % NAME
        absent = "0x0000004D584F0009"
        # (MERLOX_SIMULATOR, extra arguments, the card asked for, exit code, said where)
        cases = [
            # A card not found says where it was looked for, and what to try.
            (None, [], SERIAL, 1,
             "card: serial:%s is not there: FAILED; on Linux there are only simulated cards: "
             "add --simulate for the rehearsal's" % SERIAL),
            ("1", [], absent, 1, "it was looked for among the rehearsal's simulated cards in "
             "this process (serial numbers 0x0000004D584F0001 and 0x0000004D584F0002); "
             "merloxctl --simulate list lists them"),
            (NAME, [], absent, 1, 'it was looked for among the cards of the shared simulator '
             '"%s"; merloxctl --simulator %s list lists them' % (NAME, NAME)),
            (NAME, [], SERIAL, 0, shared + " (MERLOX_SIMULATOR=%s)\n" % NAME),
            ("1", [], SECOND, 0,
             "merloxd: simulated cards: two in this process (MERLOX_SIMULATOR=1)\n"),
            ("bad name!", [], SERIAL, 2, 'MERLOX_SIMULATOR="bad name!" names no simulator'),
            (missing, [], SERIAL, 2,
             'MERLOX_SIMULATOR=%s, but no shared simulator named "%s" runs' % (missing, missing)),
            ("bad name!", ["--simulate=" + NAME], SERIAL, 0, shared + "\n"),
            (NAME, ["--simulate"], SECOND, 0, "merloxd: simulated cards: two in this process\n"),
        ]
        for variable, extra, serial, code, said in cases:
            with self.subTest(variable=variable, extra=extra):
                path = os.path.join(self.folder, "check.toml")
                with open(path, "w") as file:
                    file.write(WATCHDOG.replace(SERIAL, serial) + self.file_check())
                env = {k: v for k, v in os.environ.items() if k != "MERLOX_SIMULATOR"}
                if variable is not None:
                    env["MERLOX_SIMULATOR"] = variable
                result = subprocess.run([MERLOXD, "check", "--config", path, *extra],
                                        capture_output=True, text=True, timeout=30, env=env)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(said, result.stdout + result.stderr)
                if code == 0:
                    self.assertIn("card: serial:%s found as card" % serial, result.stdout)
                if variable is None:
                    self.assertNotIn("merloxd: simulated cards", result.stdout)
                if code == 1:
                    # The fire drill, which needs the card, says the same.
                    drill = subprocess.run(
                        [MERLOXD, "drill", "--yes", "--config", path, "--state-dir",
                         os.path.join(self.folder, "drill-state"), *extra],
                        capture_output=True, text=True, timeout=30, env=env)
                    self.assertEqual(drill.returncode, 1, drill.stdout + drill.stderr)
                    self.assertIn("the drill needs the guard's card, and it is not there; " +
                                  said.split("FAILED; ")[-1], drill.stdout)

    def test_bad_messages_on_the_control_channel_are_answered_and_the_feeding_goes_on(self):
        guard = self.guard(WATCHDOG + self.file_check())
        self.assertTrue(until(lambda: os.path.exists(guard.control)))
        with socket.socket(socket.AF_UNIX) as client:
            client.connect(guard.control)
            stream = client.makefile("rwb")
            for message in (b"hello", b"{}", b'{"op":"halt"}', b'\xff\xfe{"op":"status"}',
                            b'{"op":"ping","name":"watched"}'):
                stream.write(message + b"\n")
                stream.flush()
                answer = json.loads(stream.readline())
                self.assertFalse(answer["ok"], message)
                self.assertTrue(answer["error"])
        pets = sim_card()["pets"]
        self.assertTrue(until(lambda: sim_card()["pets"] >= pets + 3))

    def test_a_card_plugged_in_again_is_found_by_its_serial_number_and_armed_again(self):
        guard = self.guard(WATCHDOG + self.file_check())
        self.assertTrue(until(lambda: sim_card()["pets"] >= 2 and sim_card()["watchdog_running"]))
        old = sim_card()["card"]
        self.assertEqual(ctl("sim", "replug", str(old)).returncode, 0)
        self.assertTrue(guard.wait_for(r"did not take the feed"), guard.process.lines)
        self.assertTrue(until(lambda: sim_card()["card"] != old and
                              sim_card()["watchdog_running"] and sim_card()["pets"] >= 2))
        self.assertEqual(guard.status()["serial"], SERIAL)

    def test_a_c_program_pings_on_through_a_restart_of_the_guard_doing_nothing_for_it(self):
        config = (WATCHDOG + 'startup_grace = "30s"\n[[check]]\nname = "app"\n'
                  'type = "heartbeat"\nany_client = true\ninterval = "100ms"\n')
        guard = self.guard(config)
        self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
        client = Process(HEARTBEAT_CLIENT, guard.control, "app", "1000", "100")
        try:
            self.assertTrue(client.wait_for(r"^ping ok$", 10), client.lines)
            # The check sees the ping at its next run, the status at the guard's next step.
            self.assertTrue(until(lambda: "last ping" in guard.status()["checks"][0]["detail"], 5),
                            guard.status())
            # The guard dies, and the service manager starts it again.
            guard.stop(signal.SIGKILL)
            self.assertTrue(client.wait_for(r"^ping failed", 10), client.lines)
            down = len(client.lines)
            restarted = self.guard(config)
            self.assertTrue(until(lambda: "ping ok" in client.lines[down:], 15),
                            client.lines[-5:] + restarted.process.lines)
            self.assertTrue(until(lambda: "last ping" in restarted.status()["checks"][0]["detail"],
                                  5), restarted.status())
            self.assertTrue(restarted.status()["checks"][0]["healthy"])
        finally:
            client.stop(signal.SIGKILL)

    def test_a_c_program_that_declares_itself_failed_is_acted_on_at_once_with_its_reason(self):
        # Neither the startup grace nor the check's hour of grace is waited out.
        guard = self.guard(WATCHDOG + 'startup_grace = "30s"\n[[check]]\nname = "app"\n'
                           'type = "heartbeat"\nany_client = true\ninterval = "100ms"\ngrace = "1h"\n')
        self.assertTrue(guard.wait_for(r"armed card \d+ with a timeout of 2 s"), guard.process.lines)
        resets = len(host_resets())
        client = Process(HEARTBEAT_CLIENT, guard.control, "app", "1000", "100", "3",
                         "lost its \"database\"")
        try:
            self.assertTrue(client.wait_for(r"^trigger ok$", 10), client.lines)
            # Its words are kept to plain characters: they may reach a notice's shell.
            self.assertTrue(guard.wait_for(r'check app failing: the application declared itself '
                                           r'failed: lost its _database_', 5), guard.process.lines)
            self.assertTrue(guard.wait_for(r'check app: its application declared itself failed: '
                                           r'lost its _database_', 1), guard.process.lines)
            self.assertTrue(guard.wait_for(r"acting: app declared failed by its application", 5),
                            guard.process.lines)
            self.assertTrue(until(lambda: len(host_resets()) == resets + 1, 4))
            self.assertIn("ping ok", client.lines[client.lines.index("trigger ok"):],
                          "it pinged on, and the guard acted all the same")
        finally:
            client.stop(signal.SIGKILL)

    def test_python_and_merloxctl_extend_a_busy_phase_and_trigger(self):
        guard = self.guard(WATCHDOG + 'startup_grace = "30s"\n[[check]]\nname = "app"\n'
                           'type = "heartbeat"\nany_client = true\nmax_extend = "1h"\n'
                           'interval = "100ms"\ngrace = "1h"\n')
        self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
        check = lambda: status(guard.control)["checks"][0]

        heartbeat = Heartbeat("app", 0.5, address=guard.control, extend_limit=5.0)
        heartbeat.extend(3.0)
        time.sleep(1.5)  # three times its timeout: within the extension
        self.assertTrue(until(lambda: "extended phase" in check()["detail"], 2), check())
        self.assertTrue(check()["healthy"], check())
        heartbeat.ping()
        self.assertTrue(until(lambda: "last ping" in check()["detail"], 2), check())
        with self.assertRaisesRegex(GuardRefused, "may extend by 100 ms to 5 s"):
            heartbeat.extend(6.0)
        heartbeat.close()

        # A script, through merloxctl: registered for its user with a limit, then extended.
        registered = ctl("notify", "app", "--timeout", "500ms", "--extend-limit", "10s",
                         control=guard.control)
        self.assertEqual(registered.returncode, 0, registered.stderr)
        extended = ctl("--json", "notify", "app", "--extend", "3s", control=guard.control)
        self.assertEqual(extended.returncode, 0, extended.stderr)
        self.assertEqual(json.loads(extended.stdout), {"heartbeat": "app", "extended_ms": 3000})
        time.sleep(1.5)
        self.assertTrue(check()["healthy"], check())
        refused = ctl("notify", "app", "--extend", "11s", control=guard.control)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("may extend by 100 ms to 10 s", refused.stderr)
        triggered = ctl("notify", "app", "--trigger", "--reason", "failed by hand",
                        control=guard.control)
        self.assertEqual(triggered.returncode, 0, triggered.stderr)
        self.assertIn("heartbeat app: declared failed", triggered.stdout)
        self.assertTrue(guard.wait_for(r"check app failing: the application declared itself "
                                       r"failed: failed by hand", 5), guard.process.lines)
        self.assertTrue(guard.wait_for(r"acting: app declared failed by its application", 5),
                        guard.process.lines)

    def test_a_dry_run_ends_as_the_installed_configuration_says(self):
        # Its step 5: "set dry_run = false, then: merloxctl guard reload".
        config = WATCHDOG + "dry_run = true\n" + self.file_check()
        guard = self.guard(config)
        self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
        self.assertTrue(until(lambda: guard.status()["checks"][0]["healthy"], 5), guard.status())
        self.assertFalse(sim_card()["watchdog_running"], "a dry run arms nothing")
        with open(guard.config, "w") as file:
            file.write(config.replace("dry_run = true", "dry_run = false"))
        reloaded = ctl("guard", "reload", control=guard.control)
        self.assertEqual(reloaded.returncode, 0, reloaded.stdout + reloaded.stderr)
        self.assertTrue(until(lambda: sim_card()["watchdog_running"], 5), guard.process.lines)
        pets = sim_card()["pets"]
        self.assertTrue(until(lambda: sim_card()["pets"] >= pets + 3, 5), "and fed")
        self.assertTrue(guard.wait_for(r"dry run ended by a reload", 5), guard.process.lines)
        self.assertFalse(guard.status()["dry_run"])

    def test_the_commissioning_steps_and_the_rehearsed_fire_drill_as_written(self):
        # docs/merloxd.md, "Commissioning", each step as an operator types it, rehearsed
        # against a shared simulator as the docs say, then the rehearsed fire drill.
        config = WATCHDOG + 'startup_grace = "0s"\ndry_run = true\n' + self.file_check()
        path = os.path.join(self.folder, "guard.toml")
        with open(path, "w") as file:
            file.write(config)
        merloxd = lambda *args: subprocess.run(  # noqa: E731
            [MERLOXD, *args], capture_output=True, text=True, timeout=60,
            stdin=subprocess.DEVNULL, cwd=self.folder)
        # 1. merloxd check --config guard.toml
        checked = merloxd("check", "--config", "guard.toml", "--simulate=" + NAME)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("all healthy; nothing was armed", checked.stdout)
        # 2. dry_run = true and merloxd run: would_act shows what it would have done.
        guard = self.guard(config)
        self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
        os.remove(self.watched)
        self.assertTrue(guard.wait_for(r"dry run: would stop feeding: watched failing", 5),
                        guard.process.lines)
        self.assertFalse(sim_card()["watchdog_running"], "a dry run arms nothing")
        with open(self.watched, "w") as file:
            file.write("x")
        # 3. merloxctl guard pause 2h --reason "db upgrade", then merloxctl guard resume.
        paused = ctl("guard", "pause", "2h", "--reason", "db upgrade", control=guard.control)
        self.assertEqual(paused.returncode, 0, paused.stderr)
        self.assertEqual((guard.status()["paused"], guard.status()["pause_reason"]),
                         (True, "db upgrade"))
        resumed = ctl("guard", "resume", control=guard.control)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertFalse(guard.status()["paused"])
        # 4. dry_run = false: the guard arms the card; merloxctl guard status shows it
        # armed and feeding.
        with open(guard.config, "w") as file:
            file.write(config.replace("dry_run = true", "dry_run = false"))
        reloaded = ctl("guard", "reload", control=guard.control)
        self.assertEqual(reloaded.returncode, 0, reloaded.stdout + reloaded.stderr)
        self.assertTrue(until(lambda: guard.status()["feeding"], 5), guard.status())
        shown = ctl("guard", "status", control=guard.control)
        self.assertIn("watchdog: armed (as read back from the card)", shown.stdout)
        self.assertIn("feeding: yes\n", shown.stdout)
        self.assertIn("fire drill: none yet", shown.stdout)
        # The fire drill, rehearsed: the guard stopped, the drill, the guard again, which
        # records the verdict and shows it.
        code, errors = guard.stop()
        self.assertEqual(code, 0, errors)
        drill = merloxd("drill", "--config", "guard.toml", "--state-dir", guard.state,
                        "--simulate=" + NAME, "--timeout", "5s", "--yes")
        self.assertEqual(drill.returncode, 0, drill.stdout + drill.stderr)
        self.assertIn("the simulated card reset the host", drill.stdout)
        again = self.guard(config.replace("dry_run = true", "dry_run = false"))
        self.assertTrue(again.wait_for(r"fire drill passed", 10), again.process.lines)
        self.assertTrue(until(lambda: os.path.exists(again.control)), again.process.lines)
        shown = ctl("guard", "status", control=again.control)
        self.assertIn("last fire drill: passed, begun ", shown.stdout)

    def as_user(self, uid, gid, groups, *command):
        """A command run as another user of this machine: the suite runs as root."""
        ids = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid]
        ids.append("--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups")
        env = {k: v for k, v in os.environ.items() if k != "MERLOX_SIMULATOR"}
        return subprocess.run(ids + list(command), capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL, env=env)

    def test_a_heartbeat_answers_only_to_the_accounts_its_check_names(self):
        if os.geteuid() != 0:
            self.skipTest("acting as other users needs root")
        # The heartbeat group is nogroup; its application runs as daemon (uid 1), a member;
        # nobody (uid 65534, nogroup) is a member too, and tries what a hostile one would.
        os.chmod(self.folder, 0o755)
        os.makedirs(os.path.join(self.folder, "state"), mode=0o755)
        guard = self.guard(WATCHDOG + 'startup_grace = "30s"\n[control]\nheartbeat_group = '
                           '"nogroup"\n[[check]]\nname = "app"\ntype = "heartbeat"\n'
                           'users = ["daemon"]\ninterval = "100ms"\ngrace = "1h"\n')
        self.assertTrue(guard.wait_for(r"armed card \d+ with a timeout of 2 s"), guard.process.lines)
        resets = len(host_resets())
        checked = subprocess.run([MERLOXD, "check", "--config", guard.config, "--simulate=" + NAME],
                                 capture_output=True, text=True, timeout=60,
                                 stdin=subprocess.DEVNULL)
        self.assertIn("app (heartbeat): fed by an application's pings while the guard runs; not "
                      "checked here; held by users daemon (1); timeout up to 10 min, no "
                      "extensions", checked.stdout)

        def notify(uid, gid, *args):
            command = [MERLOXCTL, "notify", "app", *args]
            return self.as_user(uid, gid, [65534], "env", "MERLOXD_CONTROL=" + guard.control,
                                *command)

        attempts = (("--timeout", "5s"), ("--trigger", "--reason", "forged"), ())
        for held in (False, True):
            for args in attempts:
                with self.subTest(held=held, args=args):
                    tried = notify(65534, 65534, *args)
                    self.assertEqual(tried.returncode, 1, tried.stdout + tried.stderr)
                    self.assertIn("answers only to the accounts its check names", tried.stderr)
            if not held:
                registered = notify(1, 1, "--timeout", "5s")
                self.assertEqual(registered.returncode, 0, registered.stderr)
        self.assertEqual(notify(1, 1).returncode, 0, "its application pings it")
        self.assertTrue(until(lambda: "last ping" in guard.status()["checks"][0]["detail"], 5),
                        guard.status())
        time.sleep(0.5)  # a forged trigger would have been acted on by now
        self.assertEqual(len(host_resets()), resets)
        self.assertTrue(guard.status()["checks"][0]["healthy"], guard.status())
        with open(os.path.join(guard.state, "journal.jsonl")) as journal:
            self.assertNotIn("heartbeat_triggered", journal.read())

    def test_a_flood_of_requests_leaves_the_record_and_the_feeding_whole(self):
        config = (WATCHDOG + 'startup_grace = "30s"\n[[check]]\nname = "app"\ntype = "heartbeat"\n'
                  'any_client = true\ninterval = "100ms"\ngrace = "1h"\n[[check]]\nname = "noisy"\n'
                  'type = "heartbeat"\nany_client = true\non_failure = "alert"\n')
        first = self.guard(config)
        self.assertTrue(first.wait_for(r"armed card \d+ with a timeout of 2 s"), first.process.lines)
        resets = len(host_resets())
        for args in (("--timeout", "10s"), ("--trigger", "--reason", "the first run acts")):
            done = ctl("notify", "app", *args, control=first.control)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(until(lambda: len(host_resets()) == resets + 1, 6), first.process.lines)
        first.stop(signal.SIGKILL)  # the machine restarted

        second = self.guard(config)
        self.assertTrue(second.wait_for(r"armed card \d+ with a timeout of 2 s"),
                        second.process.lines)
        pets = sim_card()["pets"]
        client = socket.socket(socket.AF_UNIX)
        client.connect(second.control)
        requests = 100000
        lines = [b'{"op":"register","name":"noisy","timeout_ms":60000}\n']
        lines += [b'{"op":"trigger","name":"noisy","reason":"flood %d"}\n' % n
                  for n in range(requests - 1)]
        sender = threading.Thread(target=client.sendall, args=(b"".join(lines),))
        sender.start()
        answers, said = 0, b""
        client.settimeout(60)
        while answers < requests:
            chunk = client.recv(1 << 16)
            self.assertTrue(chunk, "the guard closed the connection after %d answers" % answers)
            answers += chunk.count(b"\n")
            said = chunk
        sender.join()
        client.close()
        self.assertIn(b'{"ok":true}', said)

        status = second.status()
        self.assertTrue(status["armed"], status)
        self.assertEqual(len(host_resets()), resets + 1, "the alert-only flood reset nothing")
        self.assertGreater(sim_card()["pets"], pets, "fed throughout")
        self.assertLess(status["feed_lateness_ms"]["max"], 1000, status["feed_lateness_ms"])
        journal = ""
        for name in ("journal.jsonl.1", "journal.jsonl"):
            path = os.path.join(second.state, name)
            if os.path.exists(path):
                with open(path) as file:
                    journal += file.read()
        entries = [json.loads(line) for line in journal.splitlines()]
        events = [entry["event"] for entry in entries]
        self.assertLessEqual(events.count("heartbeat_triggered"), 1 + 20, "within the budget")
        self.assertEqual(events.count("started"), 2, "both runs' starts are in the journal")
        with open(os.path.join(second.state, "state.json")) as file:
            milestones = json.load(file)["milestones"]
        self.assertEqual(milestones["acted"][-1]["check"], "app", milestones["acted"])
        self.assertIn("declared failed by its application", milestones["acted"][-1]["why"])
        self.assertEqual(len(milestones["started"]), 2, milestones)
        self.assertIn("started_after_reset", milestones)

    def test_idle_connections_do_not_lock_the_channel(self):
        guard = self.guard(WATCHDOG + 'startup_grace = "30s"\n[[check]]\nname = "app"\n'
                           'type = "heartbeat"\nany_client = true\n')
        self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
        heartbeat = Heartbeat("app", 60.0, address=guard.control)
        idle = []
        for _ in range(40):
            connection = socket.socket(socket.AF_UNIX)
            connection.connect(guard.control)
            idle.append(connection)
        opened = time.monotonic()
        # The guard's idle limit is 5 s; each user has 8 connections at most.
        self.assertTrue(until(lambda: ctl("guard", "status", control=guard.control).returncode == 0,
                              8), guard.process.lines)
        heartbeat.ping()  # its connection idled out too: it connects and registers again
        self.assertTrue(until(lambda: "last ping" in guard.status()["checks"][0]["detail"], 5),
                        guard.status())
        heartbeat.close()
        refused = 0
        for connection in idle:
            connection.settimeout(max(0.1, opened + 8 - time.monotonic()))
            said = b""
            while True:
                chunk = connection.recv(4096)  # raises when the guard kept it open
                if not chunk:
                    break
                said += chunk
            connection.close()
            refused += b"this user has 8 connections open already" in said
        self.assertGreaterEqual(refused, 32)

    def test_a_port_taken_is_said_and_tried_again_until_the_guard_serves_it(self):
        fake = FakeMetrics()
        guard = self.guard(WATCHDOG + '[http]\nlisten = "127.0.0.1:%d"\n' % fake.port)
        where = "cannot listen on 127.0.0.1:%d" % fake.port
        try:
            self.assertTrue(guard.wait_for(r"no metrics or status page: " + re.escape(where)),
                            guard.process.lines)
            self.assertTrue(until(lambda: os.path.exists(guard.control)), guard.process.lines)
            endpoint = guard.status()["monitoring_endpoint"]
            self.assertFalse(endpoint["available"], endpoint)
            self.assertIn(where, endpoint["problem"])
            self.assertIn("NO METRICS OR STATUS PAGE: " + where,
                          ctl("guard", "status", control=guard.control).stdout)
            self.assertIn("merlox_guard_feeding 1", scrape(fake.port), "the other program answers")
            # It tries again at every interval (200 ms) meanwhile, and records it once.
            first = len(guard.process.lines)
            time.sleep(1)
            self.assertEqual(len(guard_journal(guard, "monitoring_unavailable")), 1)
            self.assertFalse([line for line in guard.process.lines[first:] if where in line])
        finally:
            fake.close()
        self.assertTrue(until(lambda: "merlox_guard_monitoring_unavailable" in scrape(fake.port)),
                        guard.process.lines)
        self.assertGreater(float(re.search(r"^merlox_guard_monitoring_unavailable_seconds_total "
                                           r"(\S+)$", scrape(fake.port), re.M).group(1)), 1.0)
        endpoint = guard.status()["monitoring_endpoint"]
        self.assertTrue(endpoint["available"], endpoint)
        self.assertEqual(endpoint["problem"], "")
        self.assertGreater(endpoint["unavailable_ms"], 1000)
        self.assertIn("metrics and status page: served, after",
                      ctl("guard", "status", control=guard.control).stdout)
        self.assertEqual(len(guard_journal(guard, "monitoring_unavailable")), 1)
        self.assertEqual(len(guard_journal(guard, "monitoring_available")), 1)

    def test_slow_http_clients_never_keep_a_scrape_out_and_are_closed_at_the_deadline(self):
        port = free_port()
        guard = self.guard(WATCHDOG + '[http]\nlisten = "127.0.0.1:%d"\n' % port)
        self.assertTrue(guard.wait_for(r"metrics and status page at http://127\.0\.0\.1:%d/" % port),
                        guard.process.lines)
        # 16, and more than the endpoint's 64 places: half of them say nothing, half send
        # half a header and no more.
        for count in (16, 80):
            slow = []
            try:
                for index in range(count):
                    connection = socket.create_connection(("127.0.0.1", port))
                    if index % 2:
                        connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                    slow.append(connection)
                self.assertIn("merlox_guard_feeding", scrape(port), count)
                # The youngest is still open after the scrape; the guard closes it, unanswered,
                # at its deadline of 5 s.
                slow[-1].settimeout(15)
                try:
                    said = slow[-1].recv(4096)
                except ConnectionResetError:
                    said = b""
                self.assertEqual(said, b"", count)
            finally:
                for connection in slow:
                    connection.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scrape(port):
    """/metrics from whatever answers on the port of 127.0.0.1; "" when nothing does."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as answer:
            return answer.read().decode()
    except OSError:
        return ""


def guard_journal(guard, event):
    """The guard's journal entries of one kind."""
    try:
        with open(os.path.join(guard.state, "journal.jsonl")) as file:
            entries = [json.loads(line) for line in file if line.strip()]
    except FileNotFoundError:
        return []
    return [entry for entry in entries if entry["event"] == event]


class FakeMetrics:
    """Another program that listens on a port of 127.0.0.1 before the guard and answers
    every request with metrics of its own: what any local user could serve in the
    guard's name."""

    def __init__(self):
        self.listener = socket.socket()
        # As servers do: its connections' TIME_WAIT would hold the port for a minute more.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.done = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        body = b"merlox_guard_feeding 1\n"
        while not self.done:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            with connection:
                connection.settimeout(5)
                try:
                    connection.recv(4096)
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                                       b"Connection: close\r\n\r\n%s" % (len(body), body))
                except OSError:
                    pass

    def close(self):
        self.done = True
        self.thread.join()
        self.listener.close()


if __name__ == "__main__":
    MERLOXD, MERLOXCTL, MERLOXSIM, HEARTBEAT_CLIENT = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[5:]])
