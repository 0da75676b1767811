#!/usr/bin/env python3
"""scripts/wine-run.sh, the runner of every Windows test: a program's output ends when
the program ends, even while another Windows program goes on beside it.

Usage: wine_run_test.py WINE-RUN PATH/TO/merloxctl.exe

The test ends the prefix's Wine session first, so that the program it reads from is the
one that starts a new session (ctest runs it alone: RUN_SERIAL)."""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from running_process import RunningProcess  # noqa: E402

RUNNER, MERLOXCTL = sys.argv[1], sys.argv[2]


def end_wine_session():
    prefix = os.path.join(os.path.dirname(os.path.abspath(MERLOXCTL)), "wineprefix")
    environment = dict(os.environ, WINEPREFIX=prefix)
    for server in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"):
        if os.access(server, os.X_OK):
            subprocess.run([server, "-k"], env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([server, "-w"], env=environment, stdin=subprocess.DEVNULL)
            return


class WineRunTest(unittest.TestCase):
    def test_the_output_of_the_first_program_of_a_session_ends_with_the_program(self):
        end_wine_session()
        # The first program of the new session, and one beside it, each running until
        # told to stop: the session lives as long as the second one does.
        first = RunningProcess(RUNNER, MERLOXCTL, "--simulate", "--json", "watch")
        self.assertTrue(first.wait_for('"event"'), first.lines)
        beside = RunningProcess(RUNNER, MERLOXCTL, "--simulate", "--json", "watch")
        # Were the first program's output held open until the session ends, stopping
        # it would wait for this.
        stop_beside = threading.Timer(20, beside.stop, args=(signal.SIGINT,))
        try:
            self.assertTrue(beside.wait_for('"event"'), beside.lines)
            stop_beside.start()
            started = time.monotonic()
            code, errors = first.stop(signal.SIGINT)
            self.assertEqual(code, 0, errors)
            self.assertLess(time.monotonic() - started, 5)
            self.assertIsNone(beside.process.poll(), "the program beside it ended early")
        finally:
            stop_beside.cancel()
            if beside.process.poll() is None:
                beside.stop(signal.SIGINT)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
