#!/usr/bin/env python3
"""merloxd's own cost and the punctuality of its feeds, against a shared simulator.

1. Feed lateness under load: both cores kept busy by other processes, the guard feeds
   at a 100 ms interval; the lateness of each feed against its schedule (when the
   guard hands it to the driver), p50/p99/max, read from the guard's status (it keeps
   the last 4096). Then the same while a Prometheus server scrapes the guard's
   /metrics every second.
2. The same with the guard's storage stalled: its journal is a FIFO nobody opens for
   reading and its standard output a pipe nobody reads, while checks flip between
   healthy and failing (within their grace) so that records keep coming. The card's
   pets, counted by the simulator, must be as many as the interval allows, and no
   feed may come a tenth of the interval late.
3. CPU time per hour of guarding at a 1 s interval with five checks (memory, disk,
   file, tcp, process), from /proc/PID/stat, as a share of one core, and the driver
   requests the feeding thread sends per feed (under strace, once the CPU time is
   measured).
4. Private memory of the guard (Private_Clean + Private_Dirty of smaps_rollup).

Every figure with a goal is printed beside it with PASS or FAIL. A missed goal does
not fail the script (the rest of scripts/bench.sh still runs); a harness that cannot
run does.

Usage: merloxd_bench.py BUILD_DIR [--quick]
"""
import fcntl
import json
import math
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

LATENESS_P99_GOAL_MS = 10.0
# With its journal and output stalled the guard feeds at a 1 s interval: none of its
# feeds may come later than a tenth of that.
STALLED_INTERVAL_S = 1
STALLED_P99_GOAL_MS = 2.0
STALLED_MAX_GOAL_MS = STALLED_INTERVAL_S * 1000 / 10
# The records meanwhile: the guard looks at its checks once an interval, so a check
# flipping every interval changes at every feed. Two dozen of them, some 25 records a
# second, fill the guard's queue of records (256) within the quick run, so that its
# dropping is part of what is measured.
FLIPPING_CHECKS = 24
FLIP_SECONDS = STALLED_INTERVAL_S
# How long a stop may take with the storage stalled before the guard counts as hung:
# it waits a while for its records to be written (5 s) before it leaves them.
STALLED_STOP_S = 15
CPU_GOAL_PERCENT = 0.2
MEMORY_GOAL_MIB = 8.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CARD = 0  # the first of the simulated cards, the one WATCHDOG names by its serial number


def busy() -> None:
    while True:
        pass


class BusyCores:
    """Every core kept busy by a spinning process while the block runs."""

    def __enter__(self) -> "BusyCores":
        self.workers = [multiprocessing.Process(target=busy, daemon=True)
                        for _ in range(os.cpu_count() or 2)]
        for worker in self.workers:
            worker.start()
        return self

    def __exit__(self, *_) -> None:
        for worker in self.workers:
            worker.terminate()
        for worker in self.workers:
            worker.join()


def wait_for(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def private_mib(pid: int) -> float:
    total_kib = 0
    with open(f"/proc/{pid}/smaps_rollup") as file:
        for line in file:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total_kib += int(line.split()[1])
    return total_kib / 1024


class Guard:
    """merloxd run; simulator "" for a card simulated in its own process. Its output goes
    to merloxd.log in the folder, or to the file descriptor `output` when one is given."""

    def __init__(self, build: str, folder: str, simulator: str, config: str,
                 output: int = -1) -> None:
        self.state = os.path.join(folder, "state")
        path = os.path.join(folder, "guard.toml")
        with open(path, "w") as file:
            file.write(config)
        self.log = open(os.path.join(folder, "merloxd.log"), "w") if output < 0 else None
        self.process = subprocess.Popen(
            [os.path.join(build, "merloxd"), "run", "--config", path, "--state-dir", self.state,
             "--simulate=" + simulator if simulator else "--simulate"],
            stdout=self.log if self.log else output, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL)
        self.control = os.path.join(self.state, "control.sock")
        assert wait_for(lambda: os.path.exists(self.control)), "merloxd did not start"

    def status(self) -> dict:
        with socket.socket(socket.AF_UNIX) as client:
            # The control channel must answer even while the guard's storage stalls.
            client.settimeout(10)
            client.connect(self.control)
            client.sendall(b'{"op":"status"}\n')
            answer = b""
            while not answer.endswith(b"\n"):
                part = client.recv(65536)
                if not part:
                    raise OSError("the control channel closed without an answer")
                answer += part
        return json.loads(answer)["status"]

    def stop(self, seconds: float = 30, hung=None) -> bool:
        """SIGTERM; whether the guard exited within the seconds. Else hung() is called
        while it still hangs, and it is killed."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=seconds)
            stopped = True
        except subprocess.TimeoutExpired:
            if hung:
                hung()
            self.process.kill()
            self.process.wait()
            stopped = False
        if self.log:
            self.log.close()
        return stopped


WATCHDOG = """[watchdog]
card = "serial:0x0000004D584F0001"
timeout = "%s"
interval = "%s"
"""


def card_state(build: str, simulator: str) -> dict:
    """The simulator's card as `merloxctl sim state` shows it: pets, host resets."""
    answer = subprocess.run(
        [os.path.join(build, "merloxctl"), "--simulator", simulator, "--json", "sim", "state"],
        capture_output=True, text=True, check=True, timeout=30)
    return next(card for card in json.loads(answer.stdout)["cards"] if card["card"] == CARD)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scraper(folder: str, port: int) -> tuple:
    """A Prometheus server scraping the guard's endpoint every second, and its address."""
    config = os.path.join(folder, "prometheus.yml")
    with open(config, "w") as file:
        file.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: merloxd\n"
                   "    static_configs:\n      - targets: [\"127.0.0.1:%d\"]\n" % port)
    address = "127.0.0.1:%d" % free_port()
    return subprocess.Popen(
        ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" +
         os.path.join(folder, "prometheus"), "--web.listen-address=" + address],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL), address


def ready(address: str) -> bool:
    try:
        with urllib.request.urlopen("http://%s/-/ready" % address, timeout=1) as answer:
            return answer.status == 200
    except OSError:
        return False


def scrapes(address: str) -> int:
    """How many scrapes of the guard Prometheus has made in the last 10 minutes."""
    query = urllib.parse.urlencode({"query": 'count_over_time(up{job="merloxd"}[10m])'})
    with urllib.request.urlopen("http://%s/api/v1/query?%s" % (address, query)) as answer:
        result = json.loads(answer.read())["data"]["result"]
    return int(result[0]["value"][1]) if result else 0


def lateness(build: str, folder: str, simulator: str, feeds: int, scraped: bool) -> dict:
    port = free_port()
    with BusyCores():
        prometheus, address = scraper(folder, port) if scraped else (None, "")
        try:
            # Scraping from the guard's first feed on.
            assert not scraped or wait_for(lambda: ready(address), 60), "prometheus did not start"
            guard = Guard(build, folder, simulator,
                          WATCHDOG % ("60s", "100ms") + '[http]\nlisten = "127.0.0.1:%d"\n' % port)
            try:
                assert wait_for(lambda: guard.status()["feeds"] >= feeds, feeds * 0.1 + 60)
                figures = dict(guard.status()["feed_lateness_ms"])
                # With both cores busy Prometheus itself gets little time: the scrapes it
                # managed are part of the figure.
                figures["scrapes"] = scrapes(address) if scraped else 0
                assert not scraped or figures["scrapes"] >= 3, figures
                return figures
            finally:
                assert guard.stop(), "merloxd did not stop on SIGTERM"
        finally:
            if prometheus:
                prometheus.terminate()
                prometheus.wait(timeout=30)


class FlippingFiles:
    """Files whose age flips between fresh and an hour old every FLIP_SECONDS while the
    block runs: a file check of each fails and recovers all the time, and every change
    is a record for the journal and the log."""

    def __init__(self, paths: list) -> None:
        self.paths = paths
        for path in paths:
            with open(path, "w"):
                pass
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.flip, daemon=True)

    def flip(self) -> None:
        old = False
        while not self.done.wait(FLIP_SECONDS):
            old = not old
            moment = time.time() - (3600 if old else 0)
            for path in self.paths:
                os.utime(path, (moment, moment))

    def __enter__(self) -> "FlippingFiles":
        self.thread.start()
        return self

    def __exit__(self, *_) -> None:
        self.done.set()
        self.thread.join()


def flipping_checks(paths: list) -> str:
    """File checks of the flipping files, each failing for far less than its grace."""
    return "".join(f"""
[[check]]
name = "flipping-{index}"
type = "file"
path = "{path}"
max_age = "10m"
interval = "250ms"
grace = "10s"
""" for index, path in enumerate(paths))


def stalled(build: str, folder: str, simulator: str, seconds: float) -> dict:
    """The guard feeding with both cores busy while nothing it records can be written:
    its journal is a FIFO nobody opens for reading (opening it to append blocks for
    ever) and its standard output a pipe nobody reads (full after a few lines). A
    card timeout of three intervals: a guard held up by its records lets the card
    reset the host within the run."""
    state = os.path.join(folder, "state")
    os.makedirs(state)
    os.mkfifo(os.path.join(state, "journal.jsonl"))
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)  # the smallest: full the soonest
    flipping = [os.path.join(folder, "flipping-%d" % index) for index in range(FLIPPING_CHECKS)]
    config = (WATCHDOG % ("%ds" % (3 * STALLED_INTERVAL_S), "%ds" % STALLED_INTERVAL_S) +
              flipping_checks(flipping))
    try:
        with BusyCores(), FlippingFiles(flipping):
            before = card_state(build, simulator)
            guard = Guard(build, folder, simulator, config, output=writer)
            os.close(writer)
            writer = -1
            began = time.monotonic()
            hanging = {}
            try:
                time.sleep(seconds)
                try:
                    status = guard.status()
                except OSError:
                    status = None  # reported as no answer
                after = card_state(build, simulator)
                elapsed = time.monotonic() - began
            finally:
                # A stop that hangs must not leave the card armed and unfed: what the
                # card says after the wait (far longer than its timeout) tells.
                stopping = time.monotonic()
                stopped = guard.stop(
                    STALLED_STOP_S, lambda: hanging.update(card_state(build, simulator)))
                stop_seconds = time.monotonic() - stopping
    finally:
        for end in (reader, writer):
            if end >= 0:
                os.close(end)
    return {
        # Feeds are due at the start and every interval after it: at least this many
        # fell inside the run, whatever its first feed's phase.
        "expected": math.floor(elapsed / STALLED_INTERVAL_S),
        "pets": after["pets"] - before["pets"],
        "host_resets": after["host_resets"] - before["host_resets"],
        "running": after["watchdog_running"],
        "status": status,
        "stopped": stopped,
        "stop_seconds": stop_seconds,
        # While the stop hung: whether the card still ran its watchdog, and the host
        # resets it caused since the run's figures were taken.
        "hung_running": hanging.get("watchdog_running"),
        "hung_resets": hanging["host_resets"] - after["host_resets"] if hanging else 0,
    }


def bursts(moments: list, gap: float) -> list:
    """How many of the sorted moments fall into each run of them closer than gap."""
    sizes = []
    for index, moment in enumerate(moments):
        if index == 0 or moment - moments[index - 1] > gap:
            sizes.append(0)
        sizes[-1] += 1
    return sizes


def requests_per_feed(guard_pid: int, seconds: float, interval: float) -> list:
    """The driver requests the feeding thread sends at each feed, watched by strace for
    the seconds: each request is one message to the simulator, one send. The feeding
    thread is the one that sends at every beat (the monitoring endpoint reads the
    cards on a thread of its own, every few seconds). None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as trace:
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-ttt", "-e", "trace=sendto", "-o", trace.name,
             "-p", str(guard_pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        by_thread = {}
        for line in trace:
            fields = line.split()
            if len(fields) > 2 and fields[2].startswith("sendto("):
                by_thread.setdefault(fields[0], []).append(float(fields[1]))
    per_thread = [bursts(sorted(moments), interval / 2) for moments in by_thread.values()]
    return max(per_thread, key=len, default=[])


def cost(build: str, folder: str, simulator: str, seconds: float, traced: float) -> dict:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve() -> None:  # a service that answers: every connection taken and closed
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            connection.close()

    threading.Thread(target=serve, daemon=True).start()
    watched = os.path.join(folder, "watched")
    pidfile = os.path.join(folder, "bench.pid")
    for path, text in ((watched, "x"), (pidfile, str(os.getpid()))):
        with open(path, "w") as file:
            file.write(text)
    checks = f"""
[[check]]
name = "memory"
type = "memory"
min_available = "1MiB"
[[check]]
name = "disk"
type = "disk"
path = "{folder}"
min_free = "1MiB"
[[check]]
name = "file"
type = "file"
path = "{watched}"
max_age = "1h"
[[check]]
name = "tcp"
type = "tcp"
host = "127.0.0.1"
port = {listener.getsockname()[1]}
[[check]]
name = "process"
type = "process"
pidfile = "{pidfile}"
"""
    guard = Guard(build, folder, simulator, WATCHDOG % ("60s", "1s") + checks)
    try:
        time.sleep(3)  # started, the checks' threads running
        began, cpu_began = time.monotonic(), cpu_seconds(guard.process.pid)
        time.sleep(seconds)
        cpu = cpu_seconds(guard.process.pid) - cpu_began
        wall = time.monotonic() - began
        memory = private_mib(guard.process.pid)
        healthy = all(check["healthy"] for check in guard.status()["checks"])
        assert healthy, guard.status()["checks"]
        # Only after the CPU time: strace slows the simulator's answers down.
        requests = requests_per_feed(guard.process.pid, traced, 1.0)
        return {"percent": cpu / wall * 100, "per_hour": cpu / wall * 3600, "memory": memory,
                "requests": requests}
    finally:
        assert guard.stop(), "merloxd did not stop on SIGTERM"
        listener.close()


def row(figure: str, measured: str, goal: str = "-", met: bool = None) -> None:
    verdict = "" if met is None else "PASS" if met else "FAIL"
    print(f"{figure:60} {measured:>18}   {goal:16} {verdict}".rstrip())


def report_lateness(title: str, figures: dict, goal_ms: float) -> None:
    row(title + ", p50", f"{figures['p50']:.2f} ms")
    row(title + ", p99", f"{figures['p99']:.2f} ms", f"< {goal_ms:g} ms", figures["p99"] < goal_ms)
    row(title + ", max", f"{figures['max']:.2f} ms")


def report_stalled(figures: dict) -> None:
    expected, status = figures["expected"], figures["status"]
    print("journal and standard output stalled, cores busy, feeds at 1 s:")
    row("  the card's pets, counted by the simulator", f"{figures['pets']} of {expected}",
        f">= {expected}", figures["pets"] >= expected)
    # No host reset proves nothing unless the guard had armed the card.
    row("  the card's watchdog running at the end", "yes" if figures["running"] else "no",
        "yes", figures["running"])
    row("  host resets by the card meanwhile", str(figures["host_resets"]), "0",
        figures["host_resets"] == 0)
    if status is None:
        row("  the guard's status (control channel)", "no answer", "an answer", False)
    else:
        lateness = status["feed_lateness_ms"]
        row("  feeds the guard counted", str(status["feeds"]))
        # Percentiles of fewer feeds than were due describe the guard's stall, not it.
        enough = lateness["samples"] >= expected

        def shown(name: str) -> str:
            return f"{lateness[name]:.2f} ms" if lateness["samples"] else "no feeds"

        row("  lateness, p50", shown("p50"))
        row("  lateness, p99", shown("p99"), f"< {STALLED_P99_GOAL_MS:g} ms",
            enough and lateness["p99"] < STALLED_P99_GOAL_MS)
        row("  lateness, max (of %d feeds)" % lateness["samples"], shown("max"),
            f"< {STALLED_MAX_GOAL_MS:g} ms", enough and lateness["max"] < STALLED_MAX_GOAL_MS)
        if "records_dropped" in status:
            row("  records dropped (status)", str(status["records_dropped"]))
    if figures["stopped"]:
        row("  stop on SIGTERM, storage still stalled", f"{figures['stop_seconds']:.2f} s")
    else:
        row("  stop on SIGTERM, storage still stalled", f"hung {STALLED_STOP_S} s, killed")
        row("    the card's watchdog meanwhile",
            "running" if figures["hung_running"] else "stopped")
        row("    host resets by the card meanwhile", str(figures["hung_resets"]), "0",
            figures["hung_resets"] == 0)


def report_requests(requests: list) -> None:
    if requests is None:
        print("strace not found: no driver requests per feed")
    elif not requests:
        row("driver requests per feed, under strace", "no feeds seen")
    else:
        # Each feed's own count, so that a feed unlike the others stands out.
        row(f"driver requests per feed, {len(requests)} feeds under strace",
            " ".join(str(count) for count in requests))


def main(build: str, quick: bool) -> None:
    feeds, seconds, stall, traced = (100, 10, 15, 3.5) if quick else (400, 120, 60, 5.5)
    runtime = tempfile.mkdtemp(prefix="merloxd-bench-")
    os.environ["XDG_RUNTIME_DIR"] = runtime
    simulator_name = "bench-%d" % os.getpid()
    simulator = subprocess.Popen([os.path.join(build, "merloxsim"), "serve", "--name",
                                  simulator_name, "--cards", "1"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_for(lambda: os.path.exists(
            os.path.join(runtime, "merloxsim", simulator_name + ".sock")))
        late = lateness(build, tempfile.mkdtemp(dir=runtime), simulator_name, feeds, False)
        # Beside it, scraped as operators scrape it: Prometheus's server every second.
        scraped = (lateness(build, tempfile.mkdtemp(dir=runtime), simulator_name, feeds, True)
                   if shutil.which("prometheus") else None)
        jammed = stalled(build, tempfile.mkdtemp(dir=runtime), simulator_name, stall)
        spent = cost(build, tempfile.mkdtemp(dir=runtime), simulator_name, seconds, traced)
    finally:
        simulator.send_signal(signal.SIGINT)
        simulator.wait(timeout=30)
        # State directories, FIFOs, Prometheus's data: nothing of the runs is kept.
        shutil.rmtree(runtime, ignore_errors=True)
    print("== merloxd (release build, shared simulator)")
    print(f"{'figure':60} {'measured':>18}   goal")
    report_lateness(f"feed lateness, {late['samples']} feeds at 100 ms, cores busy", late,
                    LATENESS_P99_GOAL_MS)
    if scraped is None:
        print("prometheus not found: no feed lateness while scraped")
    else:
        row("  (scrapes Prometheus made meanwhile)", str(scraped["scrapes"]))
        report_lateness("  the same, scraped by Prometheus every 1 s", scraped,
                        LATENESS_P99_GOAL_MS)
    report_stalled(jammed)
    row("CPU at 1 s with five checks, share of one core", f"{spent['percent']:.3f} %",
        f"< {CPU_GOAL_PERCENT} %", spent["percent"] < CPU_GOAL_PERCENT)
    row("  the same as CPU seconds per hour", f"{spent['per_hour']:.1f} s",
        f"< {CPU_GOAL_PERCENT * 36:.1f} s", spent["per_hour"] < CPU_GOAL_PERCENT * 36)
    report_requests(spent["requests"])
    row("private memory", f"{spent['memory']:.2f} MiB", f"< {MEMORY_GOAL_MIB:g} MiB",
        spent["memory"] < MEMORY_GOAL_MIB)


if __name__ == "__main__":
    main(sys.argv[1], "--quick" in sys.argv[2:])
