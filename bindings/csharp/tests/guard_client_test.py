#!/usr/bin/env python3
"""Runs GuardClientTest.exe under Mono against a real merloxd: the guard is started
with its cards simulated in its own process and a heartbeat check "app" that would
wait an hour before acting, and the test program gets its control socket.

Usage: guard_client_test.py MERLOXD MONO GuardClientTest.exe
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

CONFIG = """[watchdog]
card = "serial:0x0000004D584F0001"
timeout = "60s"
interval = "200ms"
startup_grace = "1h"
[[check]]
name = "app"
type = "heartbeat"
any_client = true
max_extend = "1h"
interval = "100ms"
grace = "1h"
"""


def main():
    merloxd, mono, program = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="merlox-csharp-guard-") as folder:
        config = os.path.join(folder, "guard.toml")
        with open(config, "w") as file:
            file.write(CONFIG)
        state = os.path.join(folder, "state")
        control = os.path.join(state, "control.sock")
        guard = subprocess.Popen([merloxd, "run", "--config", config, "--state-dir", state,
                                  "--simulate"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(control) and time.monotonic() < deadline:
                if guard.poll() is not None:
                    break
                time.sleep(0.05)
            if not os.path.exists(control):
                print("merloxd did not start:", guard.poll())
                return 1
            test = subprocess.run([mono, program, control], capture_output=True, text=True,
                                  timeout=120)
            print(test.stdout + test.stderr, end="")
            return test.returncode
        finally:
            guard.send_signal(signal.SIGTERM)
            output, _ = guard.communicate(timeout=30)
            if guard.returncode != 0:
                print("merloxd:", guard.returncode, output)


if __name__ == "__main__":
    sys.exit(main())
