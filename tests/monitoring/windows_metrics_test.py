#!/usr/bin/env python3
"""merloxd.exe under Wine serves its endpoint to this Linux process: /metrics with the
simulated cards (--simulate, MERLOXSIM.dll beside merloxd.exe) and the build (os
windows) that promtool accepts,
/status.json, HEAD, a POST refused, and a request whose Host is not a loopback name
refused.

Usage: windows_metrics_test.py WINE-RUN MERLOXD.EXE
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

from guard_under_test import free_port, get, stop_process, until
from running_process import RunningProcess

WINE_RUN = MERLOXD = ""
# The cards --simulate plugs in, those merloxsim serve starts with; the guard feeds
# the first, and the endpoint shows both.
SERIAL = "0x0000004D584F0001"
SECOND = "0x0000004D584F0002"


class WindowsMetricsTest(unittest.TestCase):
    def test_merloxd_exe_serves_a_linux_client(self) -> None:
        folder = tempfile.TemporaryDirectory(prefix="merloxd-wine-metrics-")
        self.addCleanup(folder.cleanup)
        port = free_port()
        config = os.path.join(folder.name, "guard.toml")
        with open(config, "w", encoding="utf-8") as file:
            file.write(f"""[watchdog]
card = "serial:{SERIAL}"
timeout = "30s"
interval = "500ms"

[http]
listen = "127.0.0.1:{port}"
""")
        # Wine takes the file names as they are: / is a separator there too.
        guard = RunningProcess(WINE_RUN, MERLOXD, "run", "--simulate", "--config", config,
                               "--state-dir", os.path.join(folder.name, "state"))
        self.addCleanup(stop_process, guard)
        self.assertTrue(guard.wait_for(r"metrics and status page at http://127\.0\.0\.1:%d/" % port,
                                       120), guard.lines)
        url = "http://127.0.0.1:%d" % port
        armed = 'merlox_watchdog_armed{card="%s"} 1' % SERIAL
        self.assertTrue(until(lambda: armed in get(url + "/metrics")[1], 60), guard.lines)

        code, text, headers = get(url + "/metrics")
        self.assertEqual(code, 200)
        temperature = re.search(r'^merlox_temperature_celsius\{card="%s"\} (\S+)$' % SERIAL,
                                text, re.M)
        assert temperature, text
        self.assertAlmostEqual(float(temperature.group(1)), 22.5, delta=0.01)
        for card in (SERIAL, SECOND):
            self.assertIn('merlox_up{card="%s"} 1' % card, text)
        info = re.search(r'^merloxd_build_info\{version="([^"]+)",os="windows",arch="amd64",'
                         r'compiler="[^"]+"\} 1$', text, re.M)
        assert info, text
        self.assertRegex(info.group(1), r"^\d+\.\d+\.\d+$")
        # The analog inputs in volts, and in millivolts under the old name.
        for channel in range(4):
            series = '{card="%s",channel="%d"} ' % (SERIAL, channel)
            volts = re.search("^merlox_analog_input_volts%s(\\S+)$" % re.escape(series), text, re.M)
            millivolts = re.search("^merlox_analog_input%s(\\S+)$" % re.escape(series), text, re.M)
            assert volts and millivolts, text
            self.assertAlmostEqual(float(volts.group(1)) * 1000, float(millivolts.group(1)))
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

        code, body, _ = get(url + "/status.json")
        self.assertEqual(code, 200)
        self.assertEqual(json.loads(body)["cards"][0]["card"], SERIAL)
        # The page names the machine as Windows gives its name (Wine: this host's).
        code, body, _ = get(url + "/")
        self.assertEqual(code, 200)
        self.assertRegex(body, re.compile("<title>merloxd on %s</title>"
                                          % re.escape(socket.gethostname()), re.I))
        code, body, headers = get(url + "/", method="HEAD")
        self.assertEqual((code, body), (200, ""))
        self.assertGreater(int(headers["Content-Length"]), 1000)
        code, _, headers = get(url + "/metrics", method="POST")
        self.assertEqual(code, 405)
        self.assertEqual(headers["Allow"], "GET, HEAD")

        # On the loopback only requests addressed to a loopback name are answered: a
        # web page that made its own name resolve to 127.0.0.1 sends that name.
        for host, status in (("localhost:%d" % port, 200), ("[::1]:%d" % port, 200),
                             ("attacker.example:%d" % port, 421),
                             ("127.0.0.1.attacker.example", 421)):
            with self.subTest(host=host):
                code, body, _ = get(url + "/status.json", host=host)
                self.assertEqual(code, status, body)
                if status != 200:
                    self.assertNotIn(SERIAL, body)


if __name__ == "__main__":
    WINE_RUN, MERLOXD = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], "-v"])
