#!/usr/bin/python3
"""Runs every benchmark side by side and prints one Markdown table per topic.

Needs an X display (tools/bench.sh runs it under tests/with-x.sh) and the
programs of a build tree. All traffic stays on loopback; every wait is bounded.
Nothing here passes or fails on speed: the figures are printed, and the goals
are only marked as met or not.

  run_bench.py --build DIR [--tovrel LABEL=PROGRAM ...] [--before-revision REVISION]
               [--rounds N] [--clear-clicks N]
               [--bytes N] [--count N] [--channel-count N] [--idle-seconds S]
               [--quiet-count N] [--paced-count N] [--paced-gap S]
               [--startup-runs N] [--only SECTION,...] [--raw RAW.json]
               [--results FILE] [--summary README] [--choices-from CHOICES.json]
  run_bench.py --build DIR --choices [--rounds N ...] [--raw CHOICES.json]
  run_bench.py --render-from RAW.json [--results FILE] [--summary README]
               [--choices-from CHOICES.json]

report.py turns the raw figures into the Markdown.
"""

import argparse
import json
import os
import platform
import random
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from desktop.ports import free_ports, listening
from desktop.processes import stop_process
from desktop.screen import xdotool
from desktop.tovrel import find_window, press_start_after_entries, type_entries
from desktop.waiting import DEADLINE, Failure, wait_until

import clear_figure
import report

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SECTIONS = ("relay", "channel", "startup")
# What a saved run records of its command line, for its report.
SETTINGS = (
    "rounds",
    "clear_clicks",
    "bytes",
    "count",
    "channel_count",
    "idle_seconds",
    "quiet_count",
    "paced_count",
    "paced_gap",
    "startup_runs",
)
LOOPBACK = "127.0.0.1"


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes


def cpu_seconds(pid):
    """CPU time of the whole process, every thread's, to the nanosecond (the
    scheduler's run time; utime and stime only count whole clock ticks)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise BenchError("no VmHWM for process %d" % pid)


def cpu_percent(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def socket_count(pid):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def parse_figures(text):
    """ "name value" lines; a name ending in _samples_us holds a comma-separated list."""
    figures = {}
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        if not value:
            continue
        if name.endswith("_samples_us"):
            figures[name] = [float(v) for v in value.split(",")]
        else:
            figures[name] = float(value)
    return figures


# ------------------------------------------------------------------- relays


class RelayPeer:
    """The client and the server of one connection, in one program."""

    def __init__(self, build):
        self.path = os.path.join(build, "tests", "relay-peer", "relay_peer")

    def command(self, mode, listen, connect, *extra):
        return [self.path, mode, "--listen", str(listen), "--connect", str(connect)] + list(extra)

    def run(self, mode, listen, connect, *extra, timeout=600):
        done = subprocess.run(
            self.command(mode, listen, connect, *extra),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if done.returncode != 0:
            raise BenchError("relay_peer %s: %s" % (mode, done.stderr.strip()))
        return parse_figures(done.stdout)

    def start(self, listen, connect, mode, *extra):
        return subprocess.Popen(
            self.command(mode, listen, connect, *extra),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    @staticmethod
    def finish(process):
        out, err = process.communicate(timeout=600)
        if process.returncode != 0:
            raise BenchError("relay_peer: " + err.strip())
        return parse_figures(out)

    def start_idle(self, listen, connect, seconds):
        process = subprocess.Popen(
            self.command("idle", listen, connect, "--seconds", str(seconds)),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = process.stdout.readline()
        if not line.startswith("connected"):
            process.wait()
            raise BenchError("relay_peer idle: " + process.stderr.read().strip())
        return process

    @staticmethod
    def finish_idle(process):
        out, err = process.communicate(timeout=60)
        if process.returncode != 0 or "still_relaying" not in out:
            raise BenchError("the idle connection stopped relaying: " + err.strip())


class Direct:
    name = "direct (no relay)"

    def connect_port(self, server_port):
        return server_port


class Socat:
    """One socat per connection, as it serves one client and ends."""

    def __init__(self, buffer_size=None):
        self.buffer = buffer_size
        self.name = "socat -b %d" % buffer_size if buffer_size else "socat (default buffer)"
        self.process = None
        self.peak_kib = 0

    def start(self, server_port):
        port = free_ports(1)[0]
        options = ["-b", str(self.buffer)] if self.buffer else []
        self.process = subprocess.Popen(
            ["socat"]
            + options
            + [
                "TCP4-LISTEN:%d,bind=%s,reuseaddr" % (port, LOOPBACK),
                "TCP4:%s:%d" % (LOOPBACK, server_port),
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        wait_until(self.name + " to listen", lambda: listening(port), 10, interval=0.01)
        # socat ends with its connection, so its peak is read while it lives.
        self.watcher = threading.Thread(target=self.watch_peak, args=(self.process,))
        self.watcher.start()
        return port

    def watch_peak(self, process):
        while process.poll() is None:
            try:
                self.peak_kib = max(self.peak_kib, peak_memory_kib(process.pid))
            except (OSError, BenchError):
                break
            time.sleep(0.02)

    def finish(self):
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stop_process(self.process)
        self.watcher.join()


class Tovrel:
    """The real program under X, driven with real key presses (XTEST)."""

    def __init__(self, binary, name="tovrel"):
        self.name = name
        self.binary = binary
        self.process = None
        self.local_port = None
        self.filled = False

    def launch(self):
        self.filled = False
        self.process = subprocess.Popen(
            [self.binary],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.window = find_window(interval=0.01, pid=self.process.pid)
        # No window manager: the keyboard follows the pointer (PointerRoot).
        xdotool("mousemove", "--window", self.window, 20, 20)
        time.sleep(0.2)
        self.quiet_sockets = socket_count(self.process.pid)

    def start(self, server_port):
        """Presses Start and waits until the relay listens; the entries are
        typed once, since the relay reads them anew at each start."""
        wait_until(
            "the last relay to end",
            lambda: socket_count(self.process.pid) == self.quiet_sockets,
            10,
            interval=0.01,
        )
        time.sleep(0.1)  # Start is made sensitive just after the sockets close
        if not self.filled:
            self.local_port = free_ports(1)[0]
            # The local port entry holds the focus when the window opens.
            type_entries(self.local_port, LOOPBACK, server_port, delay=5)
            press_start_after_entries()
            self.filled = True
        else:
            # A Start made insensitive loses the focus; the first Tab lands on
            # the local port entry, the sixth on Start.
            xdotool("key", "--delay", "5", *(["Tab"] * 6 + ["space"]))
        wait_until("tovrel to listen", lambda: listening(self.local_port), 10, interval=0.01)
        return self.local_port

    def finish(self):
        pass

    def close(self):
        peak = peak_memory_kib(self.process.pid)
        stop_process(self.process)
        return peak


def relay_figures(relay, peer, server_port, args):
    figures = {}
    connect = relay.start(server_port)
    time.sleep(report.SETTLE_SECONDS)
    figures["cpu_waiting"] = cpu_percent(relay.process.pid, args.idle_seconds)
    idle = peer.start_idle(server_port, connect, report.SETTLE_SECONDS + args.idle_seconds + 0.5)
    time.sleep(report.SETTLE_SECONDS)
    figures["cpu_idle"] = cpu_percent(relay.process.pid, args.idle_seconds)
    peer.finish_idle(idle)
    relay.finish()

    if args.quiet_count > 0:
        connect = relay.start(server_port)
        figures.update(
            peer.run(
                "quiet", server_port, connect, "--count", str(args.quiet_count), "--seconds", "1"
            )
        )
        relay.finish()

    if args.paced_count > 0:
        connect = relay.start(server_port)
        paced = peer.start(
            server_port,
            connect,
            "paced",
            "--count",
            str(args.paced_count),
            "--seconds",
            str(args.paced_gap),
        )
        figures["cpu_paced"] = cpu_percent(
            relay.process.pid, args.paced_count * args.paced_gap * 0.9
        )
        figures.update(peer.finish(paced))
        relay.finish()

    connect = relay.start(server_port)
    figures.update(peer.run("throughput", server_port, connect, "--bytes", str(args.bytes)))
    relay.finish()

    connect = relay.start(server_port)
    figures.update(peer.run("latency", server_port, connect, "--count", str(args.count)))
    relay.finish()
    return figures


def tovrel_builds(specs):
    """(label, program) of every tovrel to measure, from LABEL=PROGRAM."""
    builds = []
    for spec in specs:
        label, _, path = spec.partition("=")
        if not path or not os.access(path, os.X_OK):
            raise BenchError("--tovrel wants LABEL=PROGRAM, got %r" % spec)
        builds.append((label, path))
    return builds


def measure_once(contender, peer, args):
    """One contender's figures in one round; a tovrel is started afresh."""
    if isinstance(contender, Direct):
        port = free_ports(1)[0]
        figures = peer.run("throughput", port, port, "--bytes", str(args.bytes))
        figures.update(peer.run("latency", port, port, "--count", str(args.count)))
        return figures, None
    if isinstance(contender, Tovrel):
        contender.launch()
        try:
            figures = relay_figures(contender, peer, free_ports(1)[0], args)
        finally:
            peak = contender.close()
        return figures, peak
    contender.peak_kib = 0
    figures = relay_figures(contender, peer, free_ports(1)[0], args)
    return figures, contender.peak_kib


def relay_section(args, tovrels, contenders):
    """Every contender once per round, in an order shuffled anew each round,
    so that a slow spell of the shared machine falls on all of them alike.
    The tovrels, (label, program), come after the others; the first is the
    one the goals judge."""
    peer = RelayPeer(args.build)
    contenders = contenders + [Tovrel(path, label) for label, path in tovrels]
    rounds = {c.name: [] for c in contenders}
    shuffle = random.Random(args.seed)
    for number in range(args.rounds):
        order = contenders[:]
        shuffle.shuffle(order)
        for contender in order:
            rounds[contender.name].append(measure_once(contender, peer, args))
        print("round %d of %d done" % (number + 1, args.rounds), file=sys.stderr, flush=True)
    clicks = {}
    if args.clear_clicks > 0:
        clicks = clear_latency_section(args, [c for c in contenders if isinstance(c, Tovrel)])
    return {
        "names": [c.name for c in contenders],
        "tovrels": [c.name for c in contenders if isinstance(c, Tovrel)],
        "rounds": rounds,
        "clicks": clicks,
        "clear_method": report.CLEAR_METHOD,
    }


# ---------------------------------------------------------- Clear under load


class CountingPeers:
    """Both ends of the busy connection of the Clear figure (`relay_peer
    counted`), which tell on request what each has sent and received."""

    def __init__(self, program, listen, connect):
        self.process = subprocess.Popen(
            [program, "counted", "--listen", str(listen), "--connect", str(connect)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.pending = b""

    def line(self, what, timeout=DEADLINE):
        """The peers' next line; they answer within microseconds unless they
        have ended."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, left))
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                self.process.kill()
                _, err = self.process.communicate()
                raise BenchError(
                    "relay_peer counted gave no %s%s: %s"
                    % (what, "" if ready else " within %g s" % timeout, err.decode().strip())
                )
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def wait_relaying(self):
        if self.line("sign of relaying") != "relaying":
            raise BenchError("relay_peer counted did not say it was relaying")

    def counts(self):
        os.write(self.process.stdin.fileno(), b"\n")
        return clear_figure.Counts(*(int(v) for v in self.line("counts").split()))

    def close(self):
        """Its standard input closed, it ends."""
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stop_process(self.process)
        self.process.stdout.close()
        self.process.stderr.close()


class CounterBands:
    """tovrel's counters as the X server shows them, read digit by digit
    (clear_figure.DigitReader), from bands that begin a pixel left of the
    entries' text."""

    def __init__(self, screen):
        from desktop import tovrel_screen

        self.screen, self.height = screen, tovrel_screen.BAND_HEIGHT
        self.from_right = tovrel_screen.TEXT_FROM_RIGHT + 1
        self.reader = None

    def band(self, name):
        return self.screen.band(name, self.from_right)

    def learn_digits(self):
        """Types the sample into "Remote port", whose text sits in the same
        column in the same font, and learns the digits from it once it is
        drawn whole. The relay has read its entries when it started."""
        self.screen.type_into_remote_port(clear_figure.SAMPLE_TEXT)

        def reader():
            try:
                return clear_figure.DigitReader(self.band("remote port"), self.height)
            except clear_figure.SampleError:
                return None

        self.reader = wait_until(
            "the typed digits %s to be drawn" % clear_figure.SAMPLE_TEXT, reader, DEADLINE
        )

    def shown(self):
        """The values both counters show, local then remote; None for one that
        shows no number."""
        local, remote = self.band("local stats"), self.band("remote stats")
        return self.reader.read(local), self.reader.read(remote)


def clear_latencies(tovrel, args, display, clicks):
    """Starts a two-way full-speed relay through `tovrel` and clicks Clear
    `clicks` times, each time once both counters show the most they count;
    each result is the time from the click to both counters showing a count
    begun after it (clear_figure), or None where that was not seen."""
    from desktop.tovrel_screen import TovrelScreen

    screen = TovrelScreen(display, tovrel.window)
    counters = CounterBands(screen)
    server_port = free_ports(1)[0]
    connect = tovrel.start(server_port)
    peers = CountingPeers(RelayPeer(args.build).path, server_port, connect)
    try:
        peers.wait_relaying()
        counters.learn_digits()
        # The pointer rests on Clear, so that a click is a press and a release.
        screen.point_at_clear()
        ceiling = (clear_figure.COUNT_CEILING,) * 2
        results = []
        for number in range(clicks):
            wait_until(
                "both counters to show %d" % clear_figure.COUNT_CEILING,
                lambda: counters.shown() == ceiling,
                DEADLINE,
                interval=0.01,
            )
            took = clear_figure.time_clear(screen.press, counters.shown, peers.counts, ceiling)
            if took is None:
                print(
                    "%s: click %d of %d on Clear not seen" % (tovrel.name, number + 1, clicks),
                    file=sys.stderr,
                    flush=True,
                )
            results.append(took)
    finally:
        peers.close()
    return results


def clear_latency_section(args, tovrels):
    from Xlib import display as xdisplay

    display = xdisplay.Display()
    results = {t.name: [] for t in tovrels}
    shuffle = random.Random(args.seed + 1)
    try:
        per_visit = 5
        for _ in range(max(1, args.clear_clicks // per_visit)):
            order = tovrels[:]
            shuffle.shuffle(order)
            for tovrel in order:
                tovrel.launch()
                try:
                    results[tovrel.name] += clear_latencies(tovrel, args, display, per_visit)
                finally:
                    tovrel.close()
    finally:
        display.close()
    return results


# ------------------------------------------------------------------ channel


def channel_section(args):
    binary = os.path.join(args.build, "bench", "channel_bench")
    done = subprocess.run(
        [binary, "--count", str(args.channel_count)], capture_output=True, text=True, timeout=600
    )
    if done.returncode != 0:
        raise BenchError("channel_bench: " + done.stderr.strip())
    return parse_figures(done.stdout)


# ------------------------------------------------------------------ startup


def wait_for_map(display, title, deadline):
    from Xlib import X, error

    while time.monotonic() < deadline:
        if not display.pending_events():
            select.select([display.fileno()], [], [], max(0.0, deadline - time.monotonic()))
            if not display.pending_events():
                continue
        event = display.next_event()
        if event.type != X.MapNotify:
            continue
        try:
            if event.window.get_wm_name() == title:
                return time.monotonic()
        except error.XError:
            pass  # a window that went away before it could be asked
    raise BenchError("no window titled %r was mapped" % title)


def time_startup(display, command, title, env):
    """Seconds from exec to the top-level window mapped, and the peak memory a
    moment after, when the first paint is done."""
    start = time.monotonic()
    process = subprocess.Popen(
        command,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        mapped = wait_for_map(display, title, start + 20)
        time.sleep(0.5)
        peak = peak_memory_kib(process.pid)
    finally:
        stop_process(process)
    return mapped - start, peak


def startup_section(args):
    velmora = os.path.join(args.build, "velmora", "velmora")
    sim = os.path.join(args.build, "velmora-client-sim", "velmora-client-sim")
    empty = os.path.join(args.build, "bench", "empty_window")

    from Xlib import X, display as xdisplay

    # Held open throughout: when its last client leaves, the X server resets
    # and turns away whoever connects during the reset.
    display = xdisplay.Display()
    display.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
    display.sync()
    channel_dir = tempfile.mkdtemp(prefix="zarnex-bench-")
    env = dict(os.environ, ZARNEX_VC_DIR=channel_dir)
    client = subprocess.Popen(
        [sim, "--dir", channel_dir, "--device", "USB-STICK", "--device", "CAMERA-SD"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_until(
            "the client stand-in to listen",
            lambda: os.path.exists(os.path.join(channel_dir, "velmora")),
            10,
            interval=0.01,
        )
        programs = [
            ("velmora", [velmora], "Velmora"),
            ("empty QMainWindow (Qt)", [empty], "Empty window"),
        ]
        samples = {name: [] for name, _, _ in programs}
        for run in range(args.startup_runs + 1):
            for name, command, title in programs:
                seconds, peak = time_startup(display, command, title, env)
                if run > 0:  # the first run only fills the page cache
                    samples[name].append((seconds, peak))
    finally:
        stop_process(client)
        shutil.rmtree(channel_dir, ignore_errors=True)
        display.close()
    return samples


# ------------------------------------------------------------------- report


def cpu_counters():
    """Total and stolen jiffies of all CPUs, from the first line of /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    return sum(fields[:8]), fields[7]


def steal_line(before, after):
    total, stolen = after[0] - before[0], after[1] - before[1]
    share = 100.0 * stolen / total if total else 0.0
    # On a shared virtual machine a busy host takes CPU time away, which
    # shows up as long tails in every series, socat's and the bare ones too.
    return "CPU time taken by the hypervisor (steal) during the run: %.1f%%." % share


def machine_lines(command, date):
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return [
        "Machine: %d logical CPUs (nproc), %s, Linux %s; load average at start %s."
        % (os.cpu_count(), model, platform.release(), load),
        "Command: `%s` (%s)." % (command, date),
    ]


def measure(args, sections, tovrels, contenders):
    """Every section asked for, as raw figures that report.py renders."""
    date = time.strftime("%Y-%m-%d %H:%M")
    raw = {
        "settings": {key: getattr(args, key) for key in SETTINGS},
        "machine": machine_lines(args.command, date),
        "date": date[:10],
    }
    counters_before = cpu_counters()
    if "relay" in sections:
        raw["relay"] = relay_section(args, tovrels, contenders)
    if "channel" in sections:
        raw["channel"] = channel_section(args)
    if "startup" in sections:
        raw["startup"] = startup_section(args)
    raw["steal"] = steal_line(counters_before, cpu_counters())
    return raw


# ------------------------------------------------------------ build choices


def build_tovrel(label, source, folder, flags=""):
    """tovrel alone, Release, from the tree at `source`; its program's path."""
    for command in (
        [
            "cmake",
            "-S",
            source,
            "-B",
            folder,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DZARNEX_BUILD_VELMORA=OFF",
            "-DBUILD_TESTING=OFF",
            "-DCMAKE_CXX_FLAGS=" + flags,
        ],
        ["cmake", "--build", folder, "--target", "tovrel", "-j", str(os.cpu_count())],
    ):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchError("building %s: %s" % (label, done.stderr.strip()[-2000:]))
    return os.path.join(folder, "tovrel", "tovrel")


def build_choices(args):
    """A tovrel for every other value of each setting measured; the plain
    build stands for the kept values."""
    defaults = report.code_defaults(os.path.join(SOURCE_DIR, "tovrel", "tuning.h"))
    builds = []
    for label, defines in report.choice_builds(defaults):
        if not defines:
            builds.append((label, os.path.join(args.build, "tovrel", "tovrel")))
            continue
        folder = os.path.join(
            args.build + "-choices", "-".join("%s-%d" % d for d in defines.items())
        )
        flags = " ".join("-D%s=%d" % d for d in defines.items())
        builds.append((label, build_tovrel(label, SOURCE_DIR, folder, flags)))
    return builds


def build_before(args):
    """The tovrel of an earlier revision, built the same way in a worktree
    of its own beside the build folder."""
    done = subprocess.run(
        ["git", "-C", SOURCE_DIR, "rev-parse", "--short", args.before_revision + "^{commit}"],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        raise BenchError("no revision %r: %s" % (args.before_revision, done.stderr.strip()))
    revision = done.stdout.strip()
    tree = "%s-before-%s" % (args.build, revision)
    if not os.path.isdir(tree):
        done = subprocess.run(
            ["git", "-C", SOURCE_DIR, "worktree", "add", "--detach", tree, revision],
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            raise BenchError("worktree for %s: %s" % (revision, done.stderr.strip()))
    return build_tovrel("tovrel at " + revision, tree, os.path.join(tree, "build"))


def load(path):
    with open(path) as f:
        return json.load(f)


def save(path, raw):
    with open(path, "w") as f:
        json.dump(raw, f, indent=1)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--build", help="build tree holding the programs")
    parser.add_argument(
        "--tovrel",
        action="append",
        help="LABEL=PROGRAM, a tovrel to measure; repeatable, the first is the one "
        "the goals judge (default: tovrel=the build's)",
    )
    parser.add_argument(
        "--before-revision",
        metavar="REVISION",
        help='also measure, as "tovrel (before)", the tovrel of this git '
        "revision, built the same way",
    )
    parser.add_argument(
        "--choices",
        action="store_true",
        help="measure tovrel built with other values of its settings at rest and "
        "while busy, beside socat -b 16384, instead of the usual sections",
    )
    parser.add_argument("--rounds", type=int, default=21, help="rounds of the relay section")
    parser.add_argument(
        "--clear-clicks",
        type=int,
        default=15,
        help="clicks on Clear under load per tovrel (0: none)",
    )
    parser.add_argument("--raw", help="write the raw figures to this JSON file")
    parser.add_argument(
        "--render-from",
        metavar="RAW",
        help="measure nothing: report the raw figures of this JSON file",
    )
    parser.add_argument(
        "--seed", type=int, default=int(time.time()), help="seed of the shuffled order"
    )
    parser.add_argument(
        "--bytes",
        type=int,
        default=64 << 20,
        help="bytes relayed in each direction per round (default 64 MiB)",
    )
    parser.add_argument(
        "--count", type=int, default=2000, help="one-byte round trips per relay and round"
    )
    parser.add_argument(
        "--channel-count",
        type=int,
        default=20000,
        help="request and answer exchanges of the channel section",
    )
    parser.add_argument(
        "--idle-seconds",
        type=float,
        default=3.0,
        help="seconds over which the CPU at rest is measured",
    )
    parser.add_argument(
        "--quiet-count",
        type=int,
        default=5,
        help="bytes sent after a second of quiet, per relay and round (0: none)",
    )
    parser.add_argument(
        "--paced-count",
        type=int,
        default=15,
        help="one-byte exchanges spaced --paced-gap apart, per relay and round " "(0: none)",
    )
    parser.add_argument("--paced-gap", type=float, default=0.2)
    parser.add_argument("--startup-runs", type=int, default=10)
    parser.add_argument(
        "--only",
        default=",".join(SECTIONS),
        help="comma-separated subset of: " + ", ".join(SECTIONS),
    )
    parser.add_argument(
        "--results",
        help="write the whole results document to this Markdown "
        "file, with the choices of --choices-from",
    )
    parser.add_argument(
        "--summary",
        metavar="README",
        help="rewrite the benchmark summary between this file's markers",
    )
    parser.add_argument(
        "--choices-from", metavar="RAW", help="raw figures of a --choices run, for --results"
    )
    parser.add_argument(
        "--command", default=" ".join(sys.argv), help="command line to record in the report"
    )
    args = parser.parse_args()
    sections = [s for s in args.only.split(",") if s]
    unknown = set(sections) - set(SECTIONS)
    if (
        unknown
        or args.bytes <= 0
        or args.count <= 0
        or args.channel_count <= 0
        or args.startup_runs <= 0
        or args.rounds <= 0
    ):
        parser.error("bad --only, --rounds, --bytes, --count or --startup-runs")
    if args.choices and (args.results or args.summary):
        parser.error("--choices measures the choices alone; save them with --raw")
    if not args.render_from:
        if not args.build:
            parser.error("--build is needed to measure")
        if args.choices:
            sections = ["relay"]
        if "DISPLAY" not in os.environ and {"relay", "startup"} & set(sections):
            parser.error("no DISPLAY: run under tests/with-x.sh (tools/bench.sh does)")
        # Every measure of the relay section runs it: told before the first.
        if "relay" in sections:
            peer = RelayPeer(args.build).path
            if not os.access(peer, os.X_OK):
                parser.error("%s is not built (target relay_peer)" % peer)

    try:
        if args.render_from:
            raw = load(args.render_from)
        elif args.choices:
            raw = measure(args, sections, build_choices(args), [Socat(16384)])
        else:
            tovrels = tovrel_builds(
                args.tovrel or ["tovrel=" + os.path.join(args.build, "tovrel", "tovrel")]
            )
            if args.before_revision:
                tovrels.append(("tovrel (before)", build_before(args)))
            raw = measure(args, sections, tovrels, [Direct(), Socat(None), Socat(16384)])
        if args.raw:
            save(args.raw, raw)
        defaults = report.code_defaults(os.path.join(SOURCE_DIR, "tovrel", "tuning.h"))
        if args.choices:
            print("\n".join(report.report_choices(raw, defaults)))
        else:
            print("\n".join(report.report(raw)[0]))
        if args.results or args.summary:
            choices = load(args.choices_from) if args.choices_from else None
            report.write_documents(raw, choices, defaults, args.results, args.summary)
    except (
        BenchError,
        report.ReportError,
        Failure,
        subprocess.TimeoutExpired,
        OSError,
        ValueError,
        KeyError,
    ) as e:
        print("run_bench: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
