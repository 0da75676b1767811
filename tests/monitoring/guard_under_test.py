"""What the monitoring tests share: free ports on 127.0.0.1, a shared simulator
(merloxsim serve) and merloxd running on it with the HTTP endpoint, plain HTTP
requests, the rules monitoring/ ships for Prometheus, and a Prometheus server."""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Dict, List, Optional, Tuple

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
from running_process import RunningProcess, until  # noqa: E402, F401

MONITORING = os.path.join(os.path.dirname(__file__), "..", "..", "monitoring")
# The recording rules and the alerts, as an operator loads them.
RULE_FILES = [os.path.abspath(os.path.join(MONITORING, name))
              for name in ("rules.yaml", "alerts.yaml")]
SERIAL_A, SERIAL_B = "0x0000004D584F0001", "0x0000004D584F0002"  # merloxsim serve's first two
SCRAPE_SECONDS = 1


def free_port() -> int:
    """A port nobody listens on now (the system's pick, released again)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port



def get(url: str, method: str = "GET", timeout: float = 10,
        host: str = "") -> Tuple[int, str, Dict[str, str]]:
    """Status, body and headers; an HTTP error status is an answer too. host, when
    given, is sent as the Host field instead of the URL's."""
    request = urllib.request.Request(url, method=method, headers={"Host": host} if host else {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.read().decode(), dict(response.headers)
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(), dict(error.headers)


def guard_config(port: int, folder: str, extra: str = "", timeout: str = "30s",
                 watchdog: str = "", interval: str = "200ms") -> str:
    """A guard on the simulator's first card, with a file check that fails when the
    file named "flag" goes, written to folder/guard.toml; extra after the checks,
    watchdog at the end of [watchdog]."""
    path = os.path.join(folder, "guard.toml")
    with open(path, "w", encoding="utf-8") as config:
        config.write(f"""[watchdog]
card = "serial:{SERIAL_A}"
timeout = "{timeout}"
interval = "{interval}"
grace = "1h"
{watchdog}
[http]
listen = "127.0.0.1:{port}"

[[check]]
name = "flag"
type = "file"
path = "{os.path.join(folder, 'flag')}"
max_age = "1h"
interval = "200ms"
{extra}""")
    return path


class GuardOnSimulator:
    """merloxsim serve with two cards and merloxd run on them, stopped whatever happens
    once started (use it in a with statement)."""

    def __init__(self, merloxsim: str, merloxd: str, merloxctl: str, folder: str,
                 extra_config: str = "", timeout: str = "30s", watchdog: str = "",
                 interval: str = "200ms") -> None:
        self.merloxctl = merloxctl
        self.name = "monitoring-%d" % os.getpid()
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.folder = folder
        self.processes: List[RunningProcess] = []
        open(os.path.join(folder, "flag"), "w").close()
        config = guard_config(self.port, folder, extra_config, timeout, watchdog, interval)
        try:
            simulator = self._start(merloxsim, "serve", "--name", self.name, "--cards", "2")
            assert simulator.wait_for(r"serving 2 simulated cards", 30), simulator.lines
            self.guard_command = (merloxd, "run", "--simulate=" + self.name, "--config", config,
                                  "--state-dir", os.path.join(folder, "state"))
            self.start_guard()
        except BaseException:
            self.stop()
            raise

    def start_guard(self, dry_run: bool = False) -> None:
        """Starts merloxd (again, as after the machine's restart: the same configuration
        and state) and waits for its first feed; with dry_run, the same configuration
        in a dry run (it arms and feeds nothing), until it has published a step."""
        command = list(self.guard_command)
        if dry_run:
            config = command.index("--config") + 1
            with open(command[config], encoding="utf-8") as file:
                text = file.read().replace("[watchdog]\n", "[watchdog]\ndry_run = true\n", 1)
            command[config] = os.path.join(self.folder, "guard-dry-run.toml")
            with open(command[config], "w", encoding="utf-8") as file:
                file.write(text)
        self.guard = self._start(*command)
        assert self.guard.wait_for(r"metrics and status page at", 30), self.guard.lines
        started = (lambda: self.guard_status()["dry_run"]) if dry_run else (
            lambda: bool(self.guard_status()["feeds"] > 0))
        assert until(started, 30), self.guard.lines

    def _start(self, *command: str) -> RunningProcess:
        process = RunningProcess(*command)
        self.processes.append(process)
        return process

    def sim(self, *args: str) -> str:
        result = subprocess.run([self.merloxctl, "--simulator", self.name, "sim", *args],
                                capture_output=True, text=True, timeout=30,
                                stdin=subprocess.DEVNULL)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def status(self) -> Dict[str, Any]:
        code, body, _ = get(self.url + "/status.json")
        assert code == 200, body
        document: Dict[str, Any] = json.loads(body)
        return document

    def guard_status(self) -> Dict[str, Any]:
        guard: Dict[str, Any] = self.status()["guard"]
        return guard

    def __enter__(self) -> "GuardOnSimulator":
        return self

    def __exit__(self, *exception: object) -> None:
        self.stop()

    def stop(self) -> None:
        """Stops merloxd, then the simulator: Ctrl+C, or killed when that is not enough."""
        for process in reversed(self.processes):
            stop_process(process)
        self.processes = []


class Prometheus:
    """A Prometheus server of the test's own, its data in folder: it scrapes target as
    the job merloxd and evaluates rule_files every second, and sends its alerts to
    alertmanager (host:port) when one is given, with external_labels."""

    def __init__(self, folder: str, target: str, rule_files: List[str],
                 alertmanager: str = "", external_labels: Optional[Dict[str, str]] = None) -> None:
        config = os.path.join(folder, "prometheus.yml")
        alerting = f"""alerting:
  alertmanagers:
    - static_configs:
        - targets: ["{alertmanager}"]
""" if alertmanager else ""
        with open(config, "w", encoding="utf-8") as file:
            file.write(f"""global:
  scrape_interval: {SCRAPE_SECONDS}s
  evaluation_interval: {SCRAPE_SECONDS}s
  external_labels: {json.dumps(external_labels or {})}
rule_files: {json.dumps(rule_files)}
{alerting}scrape_configs:
  - job_name: merloxd
    static_configs:
      - targets: ["{target}"]
""")
        self.url = "http://127.0.0.1:%d" % free_port()
        # A firing alert is sent again every second rather than every minute, so that an
        # Alertmanager that started late has it at once.
        self.process = RunningProcess(
            "prometheus", "--config.file=" + config,
            "--storage.tsdb.path=" + os.path.join(folder, "data"),
            "--web.listen-address=" + self.url[len("http://"):], "--log.level=warn",
            "--rules.alert.resend-delay=%ds" % SCRAPE_SECONDS)

    def api(self, path: str, **parameters: str) -> Dict[str, Any]:
        code, body, _ = get(self.url + "/api/v1/" + path + "?" +
                            urllib.parse.urlencode(parameters))
        assert code == 200, body
        data: Dict[str, Any] = json.loads(body)["data"]
        return data

    def samples(self, series: str, seconds: int = 60) -> List[Tuple[float, float]]:
        """The raw samples of one series over the last seconds: (time, value)."""
        result = self.api("query", query="%s[%ds]" % (series, seconds))["result"]
        return [(float(t), float(v)) for t, v in result[0]["values"]] if result else []

    def value(self, series: str) -> float:
        samples = self.samples(series)
        return samples[-1][1] if samples else float("nan")

    def ready(self) -> bool:
        try:
            code: int = get(self.url + "/-/ready", timeout=1)[0]
            return code == 200
        except OSError:
            return False


def stop_process(process: RunningProcess) -> None:
    if process.process.poll() is not None:
        return
    try:
        process.stop(signal.SIGINT)
    except subprocess.TimeoutExpired:
        os.killpg(process.process.pid, signal.SIGKILL)
        process.process.wait()
