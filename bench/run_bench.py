#!/usr/bin/python3
"""Runs every benchmark side by side and prints one Markdown table per topic.

Needs an X display (tools/bench.sh runs it under tests/with-x.sh) and the
programs of a build tree. All traffic stays on loopback; every wait is bounded.
Nothing here passes or fails on speed: the figures are printed, and the goals
are only marked as met or not.

  run_bench.py --build DIR [--tovrel LABEL=PROGRAM ...] [--rounds N] [--clear-clicks N]
               [--bytes N] [--count N] [--channel-count N] [--idle-seconds S]
               [--quiet-count N] [--paced-count N] [--paced-gap S]
               [--startup-runs N] [--only SECTION,...] [--results FILE]
"""

import argparse
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from desktop.processes import stop_process
from desktop.tovrel import (find_window, free_ports, listening, press_start_after_entries,
                            type_entries, xdotool)
from desktop.waiting import Failure, wait_until

SECTIONS = ("relay", "channel", "startup")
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
    """"name value" lines; a name ending in _samples_us holds a comma-separated list."""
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
        self.path = os.path.join(build, "bench", "relay_peer")

    def command(self, mode, listen, connect, *extra):
        return [self.path, mode, "--listen", str(listen), "--connect", str(connect)] + list(extra)

    def run(self, mode, listen, connect, *extra, timeout=600):
        done = subprocess.run(self.command(mode, listen, connect, *extra),
                              capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise BenchError("relay_peer %s: %s" % (mode, done.stderr.strip()))
        return parse_figures(done.stdout)

    def start(self, listen, connect, mode, *extra):
        return subprocess.Popen(self.command(mode, listen, connect, *extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @staticmethod
    def finish(process):
        out, err = process.communicate(timeout=600)
        if process.returncode != 0:
            raise BenchError("relay_peer: " + err.strip())
        return parse_figures(out)

    def start_idle(self, listen, connect, seconds):
        process = subprocess.Popen(self.command("idle", listen, connect, "--seconds", str(seconds)),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
            ["socat"] + options + ["TCP4-LISTEN:%d,bind=%s,reuseaddr" % (port, LOOPBACK),
                                   "TCP4:%s:%d" % (LOOPBACK, server_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        self.process = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = find_window(20, interval=0.01)
        # No window manager: the keyboard follows the pointer (PointerRoot).
        xdotool("mousemove", "--window", self.window, 20, 20)
        time.sleep(0.2)
        self.quiet_sockets = socket_count(self.process.pid)

    def start(self, server_port):
        """Presses Start and waits until the relay listens; the entries are
        typed once, since the relay reads them anew at each start."""
        wait_until("the last relay to end",
                   lambda: socket_count(self.process.pid) == self.quiet_sockets, 10, interval=0.01)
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


# A relay at rest is measured once it has settled: any program spends a
# little after a change of state, and what counts here is what it spends for
# as long as nothing happens.
SETTLE_SECONDS = 0.5


def relay_figures(relay, peer, server_port, args):
    figures = {}
    connect = relay.start(server_port)
    time.sleep(SETTLE_SECONDS)
    figures["cpu_waiting"] = cpu_percent(relay.process.pid, args.idle_seconds)
    idle = peer.start_idle(server_port, connect, SETTLE_SECONDS + args.idle_seconds + 0.5)
    time.sleep(SETTLE_SECONDS)
    figures["cpu_idle"] = cpu_percent(relay.process.pid, args.idle_seconds)
    peer.finish_idle(idle)
    relay.finish()

    if args.quiet_count > 0:
        connect = relay.start(server_port)
        figures.update(peer.run("quiet", server_port, connect, "--count", str(args.quiet_count),
                                "--seconds", "1"))
        relay.finish()

    if args.paced_count > 0:
        connect = relay.start(server_port)
        paced = peer.start(server_port, connect, "paced", "--count", str(args.paced_count),
                           "--seconds", str(args.paced_gap))
        figures["cpu_paced"] = cpu_percent(relay.process.pid,
                                           args.paced_count * args.paced_gap * 0.9)
        figures.update(peer.finish(paced))
        relay.finish()

    connect = relay.start(server_port)
    figures.update(peer.run("throughput", server_port, connect, "--bytes", str(args.bytes)))
    relay.finish()

    connect = relay.start(server_port)
    figures.update(peer.run("latency", server_port, connect, "--count", str(args.count)))
    relay.finish()
    return figures


def tovrel_builds(args):
    """(label, program) of every tovrel to measure; the build's own first."""
    builds = []
    for spec in args.tovrel or ["tovrel=" + os.path.join(args.build, "tovrel", "tovrel")]:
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


def relay_section(args):
    """Every contender once per round, in an order shuffled anew each round,
    so that a slow spell of the shared machine falls on all of them alike."""
    peer = RelayPeer(args.build)
    contenders = [Direct(), Socat(None), Socat(16384)]
    contenders += [Tovrel(path, label) for label, path in tovrel_builds(args)]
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
    tovrel_names = [c.name for c in contenders if isinstance(c, Tovrel)]
    if args.raw:
        import json
        with open(args.raw, "w") as f:
            json.dump({"names": [c.name for c in contenders], "tovrels": tovrel_names,
                       "rounds": rounds, "clicks": clicks}, f)
    return [c.name for c in contenders], tovrel_names, rounds, clicks


# ---------------------------------------------------------- Clear under load

def clear_latencies(tovrel, args, display, clicks):
    """Starts a two-way full-speed relay through `tovrel` and clicks Clear
    `clicks` times; each result is the time from the click to both counters
    showing a value below the one they showed at the click. The screen shows
    how many digits each counter has; a value with fewer digits than before
    is a smaller one, which is all a restart from 0 needs to show."""
    from desktop.tovrel_screen import TovrelScreen
    busy = os.path.join(args.build, "tests", "tovrel", "tovrel_busy_peers")
    screen = TovrelScreen(display, tovrel.window)
    server_port = free_ports(1)[0]
    connect = tovrel.start(server_port)
    peers = subprocess.Popen([busy, "--listen", str(server_port), "--connect", str(connect),
                              "--send", "both"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        if peers.stdout.readline().strip() != "relaying":
            raise BenchError("busy_peers: " + peers.stderr.read().strip())
        results = []
        for _ in range(clicks):
            # Large enough counts that a restart from 0 shows as fewer digits
            # for well over the time measured.
            wait_until("both counters to show 9 digits or more",
                       lambda: min(screen.digits()) >= 9, 20, interval=0.01)
            at_click = screen.digits()
            clicked = screen.click_clear()
            deadline = clicked + 2.0
            while True:
                now = screen.digits()
                if now[0] < at_click[0] and now[1] < at_click[1]:
                    results.append((time.monotonic() - clicked) * 1000)
                    break
                if time.monotonic() > deadline:
                    # Shown as "inf": the screen never showed the restart.
                    results.append(float("inf"))
                    break
    finally:
        peers.kill()
        peers.communicate()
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
    done = subprocess.run([binary, "--count", str(args.channel_count)], capture_output=True,
                          text=True, timeout=600)
    if done.returncode != 0:
        raise BenchError("channel_bench: " + done.stderr.strip())
    return parse_figures(done.stdout)


# ------------------------------------------------------------------ startup

def wait_for_map(display, title, deadline):
    from Xlib import X, error
    while time.monotonic() < deadline:
        if not display.pending_events():
            import select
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
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mapped = wait_for_map(display, title, start + 20)
        time.sleep(0.5)
        peak = peak_memory_kib(process.pid)
    finally:
        stop_process(process)
    return mapped - start, peak


def startup_section(args):
    velmora = os.path.join(args.build, "velmora", "velmora")
    sim = os.path.join(args.build, "tools", "velmora-client-sim", "velmora-client-sim")
    empty = os.path.join(args.build, "bench", "empty_window")

    from Xlib import X, display as xdisplay
    # Held open throughout: when its last client leaves, the X server resets
    # and turns away whoever connects during the reset.
    display = xdisplay.Display()
    display.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
    display.sync()
    channel_dir = tempfile.mkdtemp(prefix="zarnex-bench-")
    env = dict(os.environ, ZARNEX_VC_DIR=channel_dir)
    client = subprocess.Popen([sim, "--dir", channel_dir, "--device", "USB-STICK",
                               "--device", "CAMERA-SD"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until("the client stand-in to listen",
                   lambda: os.path.exists(os.path.join(channel_dir, "velmora")), 10, interval=0.01)
        programs = [("velmora", [velmora], "Velmora"),
                    ("empty QMainWindow (Qt)", [empty], "Empty window")]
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

def gbps(figures, key):
    return figures["bytes"] / figures[key] / 1e9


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


def machine_lines(command):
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
        "Command: `%s` (%s)." % (command, time.strftime("%Y-%m-%d %H:%M")),
    ]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines


def mark(met):
    return "met" if met else "NOT met"


def percentile(values, p):
    """The sample at fraction p of the sorted values, nearest rank (as relay_peer's)."""
    values = sorted(values)
    return values[max(1, math.ceil(p * len(values))) - 1]


def spread(values, fmt="%.2f"):
    """Median, then min–max and the middle half (interquartile range)."""
    values = sorted(values)
    if len(values) >= 4:
        q1, _, q3 = statistics.quantiles(values, n=4)
    else:
        q1, q3 = values[0], values[-1]
    return (fmt % statistics.median(values),
            (fmt + "–" + fmt) % (values[0], values[-1]),
            (fmt + "–" + fmt) % (q1, q3))


def report_relay(results, args, goals):
    names, tovrels, rounds, clicks = results
    figures = {n: [f for f, _ in rounds[n]] for n in names}
    socat = figures["socat -b 16384"]
    directions = (("upstream_s", "client to server"), ("downstream_s", "server to client"))
    lines = ["### tovrel relay: throughput, one connection, %s each way in turn, %d rounds"
             % (human_bytes(args.bytes), args.rounds), "",
             "Every round measures each path once, in an order shuffled anew each round; "
             "median, then min–max, over the rounds.", ""]
    rows = []
    for name in names:
        row = [name]
        for key, _ in directions:
            median, extent, _ = spread([gbps(f, key) for f in figures[name]])
            row += [median, extent]
        rows.append(row)
    lines += table(("path", "client to server GB/s", "range", "server to client GB/s", "range"), rows)

    lines += ["", "Ratio to socat -b 16384, paired within each round (median; min–max; "
              "interquartile range):", ""]
    rows = []
    ratios = {}
    for name in tovrels:
        row = [name]
        for key, label in directions:
            paired = [gbps(t, key) / gbps(o, key) for t, o in zip(figures[name], socat)]
            ratios[(name, key)] = statistics.median(paired)
            row += list(spread(paired))
        rows.append(row)
    lines += table(("tovrel / socat -b 16384", "client to server", "min–max", "IQR",
                    "server to client", "min–max", "IQR"), rows)

    lines += ["", "### tovrel relay: round trip, %d one-byte exchanges per round" % args.count, ""]
    rows = []
    for name in names:
        median, extent, _ = spread([f["exchange_median_us"] for f in figures[name]], "%.1f")
        p99, _, _ = spread([f["exchange_p99_us"] for f in figures[name]], "%.1f")
        rows.append((name, median, extent, p99))
    lines += table(("path", "median µs (median of rounds)", "range", "p99 µs (median of rounds)"),
                   rows)
    rtt = {}
    rows = []
    for name in tovrels:
        paired = [t["exchange_median_us"] / o["exchange_median_us"]
                  for t, o in zip(figures[name], socat)]
        rtt[name] = statistics.median(paired)
        rows.append([name] + list(spread(paired)))
    lines += [""] + table(("median round trip / socat -b 16384's, paired", "median", "min–max",
                           "IQR"), rows)

    lines += ["", "### tovrel relay: CPU at rest (whole process, percent of one core, over %g s) "
              "and peak memory" % args.idle_seconds, "",
              "Measured %g s after the relay started listening, or after the connection went "
              "quiet; median, then min–max, over the rounds." % SETTLE_SECONDS, ""]
    rows = []
    for name in names[1:]:
        waiting = spread([f["cpu_waiting"] for f in figures[name]])
        idle = spread([f["cpu_idle"] for f in figures[name]])
        peaks = [peak / 1024.0 for _, peak in rounds[name]]
        rows.append((name, waiting[0], waiting[1], idle[0], idle[1],
                     "%.1f" % statistics.median(peaks)))
    lines += table(("relay", "waiting for a client %", "range", "connected, idle %", "range",
                    "peak memory (VmHWM) MiB"), rows)

    quiet = {}
    if args.quiet_count > 0:
        lines += ["", "### tovrel relay: the first byte after a second of quiet, %d per round, "
                  "one way and the other in turn" % args.quiet_count, "",
                  "From the send to the byte's arrival at the other end, every sample of every "
                  "round taken together; the range is that of the rounds' medians.", ""]
        rows = []
        for name in names[1:]:
            samples = sorted(v for f in figures[name] for v in f["quiet_byte_samples_us"])
            per_round = [f["quiet_byte_median_us"] / 1000 for f in figures[name]]
            quiet[name] = (statistics.median(samples) / 1000, percentile(samples, 0.99) / 1000)
            rows.append((name, len(samples), "%.2f" % quiet[name][0], "%.2f" % quiet[name][1],
                         "%.2f" % (samples[-1] / 1000),
                         "%.2f–%.2f" % (min(per_round), max(per_round))))
        lines += table(("path", "samples", "median ms", "p99 ms", "max ms",
                        "range of round medians ms"), rows)

    if args.paced_count > 0:
        lines += ["", "### tovrel relay: %d one-byte exchanges %g s apart, like keystrokes and "
                  "their echoes" % (args.paced_count, args.paced_gap), ""]
        rows = []
        for name in names[1:]:
            cpu = spread([f["cpu_paced"] for f in figures[name]])
            echo = spread([f["paced_median_us"] / 1000 for f in figures[name]])
            rows.append((name, cpu[0], cpu[1], echo[0], echo[1]))
        lines += table(("path", "CPU % (whole process)", "range", "median round trip ms",
                        "range"), rows)

    if clicks:
        lines += ["", "### tovrel: a click on \"Clear receive stats\" under full two-way load", "",
                  "From a real click (XTEST) to both counters showing, on the X server's pixels, "
                  "a value below the one they showed at the click.", ""]
        rows = []
        for name in tovrels:
            median, extent, iqr = spread(clicks[name], "%.1f")
            rows.append((name, len(clicks[name]), median, extent, iqr))
        lines += table(("program", "clicks", "median ms", "min–max ms", "IQR ms"), rows)

    own = tovrels[0]
    others = tovrels[1:]

    def measured(fmt, value_of):
        text = fmt % value_of(own)
        for other in others:
            text += "; %s: " % other + fmt % value_of(other)
        return text

    slowest = lambda n: min(ratios[(n, k)] for k, _ in directions)
    goals.append(("tovrel at least as fast as socat -b 16384 (both directions)",
                  measured("%.2f of socat's rate in the slower direction (median ratio)", slowest),
                  slowest(own) >= 1.0))
    goals.append(("tovrel's median round trip no worse than socat -b 16384's",
                  measured("%.2f times socat's (median ratio)", lambda n: rtt[n]), rtt[own] <= 1.0))
    for key, label in directions:
        goals.append(("tovrel's throughput at least 0.75x socat -b 16384's, %s" % label,
                      measured("%.2f (median ratio)", lambda n: ratios[(n, key)]),
                      ratios[(own, key)] >= 0.75))
    goals.append(("tovrel's median round trip at most 1.1x socat -b 16384's",
                  measured("%.2f (median ratio)", lambda n: rtt[n]), rtt[own] <= 1.1))
    if clicks:
        goals.append(("Clear under full two-way load: both counters restart within 50 ms (median)",
                      measured("%.1f ms", lambda n: statistics.median(clicks[n])),
                      statistics.median(clicks[own]) <= 50))

    median_of = lambda key: lambda n: statistics.median(f[key] for f in figures[n])
    goals.append(("CPU while waiting for a client at most 0.5% of a core (median)",
                  measured("%.2f%%", median_of("cpu_waiting")), median_of("cpu_waiting")(own) <= 0.5))
    goals.append(("CPU while connected and idle at most 1% of a core (median)",
                  measured("%.2f%%", median_of("cpu_idle")), median_of("cpu_idle")(own) <= 1.0))
    if quiet:
        goals.append(("first byte after a second of quiet: median at most 2 ms",
                      measured("%.2f ms", lambda n: quiet[n][0]), quiet[own][0] <= 2.0))
        goals.append(("first byte after a second of quiet: p99 at most 5 ms",
                      measured("%.2f ms", lambda n: quiet[n][1]), quiet[own][1] <= 5.0))

    before = [n for n in others if "before" in n]
    if before:
        # The same round measured both, so their ratio leaves out what the
        # machine did to that round: no worse means 1.0 is not above the
        # interquartile range (below it, for the round trip).
        lines += ["", "### This build against %s, paired within each round" % before[0], "",
                  "Each round's figure of this build divided by that of the other build in the "
                  "same round (median; min–max; interquartile range); above 1 is faster, for the "
                  "round trip above 1 is slower.", ""]
        rows = []
        for key, label in directions:
            paired = [gbps(t, key) / gbps(b, key) for t, b in zip(figures[own], figures[before[0]])]
            median, extent, iqr = spread(paired)
            q3 = statistics.quantiles(paired, n=4)[2] if len(paired) >= 4 else max(paired)
            rows.append(("throughput, " + label, median, extent, iqr))
            goals.append(("throughput %s no worse than %s (paired rounds)" % (label, before[0]),
                          "%s of its rate (median; IQR %s)" % (median, iqr), q3 >= 1.0))
        paired = [t["exchange_median_us"] / b["exchange_median_us"]
                  for t, b in zip(figures[own], figures[before[0]])]
        median, extent, iqr = spread(paired)
        q1 = statistics.quantiles(paired, n=4)[0] if len(paired) >= 4 else min(paired)
        rows.append(("median round trip", median, extent, iqr))
        goals.append(("round trip no worse than %s (paired rounds)" % before[0],
                      "%s times its round trip (median; IQR %s)" % (median, iqr), q1 <= 1.0))
        lines += table(("measure", "this / before", "min–max", "IQR"), rows)
    return lines


def report_channel(figures, args, goals):
    ratio = figures["library_median_us"] / figures["bare_median_us"]
    lines = ["### Channel: list request and answer, %d exchanges" % args.channel_count, ""]
    lines += table(("path", "median µs", "p99 µs"), [
        ("libzarnexapi.so.0 + zxpeer peer", "%.1f" % figures["library_median_us"],
         "%.1f" % figures["library_p99_us"]),
        ("bare Unix socket, same bytes", "%.1f" % figures["bare_median_us"],
         "%.1f" % figures["bare_p99_us"]),
    ])
    lines += ["", "Ratio library / bare (median): %.2f; p99: %.2f."
              % (ratio, figures["library_p99_us"] / figures["bare_p99_us"])]
    goals.append(("the library adds under 50% to the bare round trip (median)",
                  "adds %.0f%%" % ((ratio - 1) * 100), ratio < 1.5))
    return lines


def report_startup(samples, args):
    lines = ["### Start-up under Xvfb: exec to main window mapped, %d runs after one warm-up"
             % args.startup_runs, ""]
    rows = []
    for name, runs in samples.items():
        times = [seconds * 1000 for seconds, _ in runs]
        peaks = [peak / 1024.0 for _, peak in runs]
        rows.append((name, "%.0f" % statistics.median(times),
                     "%.0f–%.0f" % (min(times), max(times)),
                     "%.1f" % statistics.median(peaks)))
    lines += table(("program", "median ms", "range ms", "peak memory (VmHWM) MiB"), rows)
    return lines


def human_bytes(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size and n % size == 0:
            return "%d %s" % (n // size, unit)
    return "%d bytes" % n


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build tree holding the programs")
    parser.add_argument("--tovrel", action="append",
                        help="LABEL=PROGRAM, a tovrel to measure; repeatable, the first is the one "
                        "the goals judge (default: tovrel=the build's)")
    parser.add_argument("--rounds", type=int, default=21, help="rounds of the relay section")
    parser.add_argument("--clear-clicks", type=int, default=15,
                        help="clicks on Clear under load per tovrel (0: none)")
    parser.add_argument("--raw", help="also write the relay section's raw figures to this JSON file")
    parser.add_argument("--seed", type=int, default=int(time.time()),
                        help="seed of the shuffled order")
    parser.add_argument("--bytes", type=int, default=64 << 20,
                        help="bytes relayed in each direction per round (default 64 MiB)")
    parser.add_argument("--count", type=int, default=2000,
                        help="one-byte round trips per relay and round")
    parser.add_argument("--channel-count", type=int, default=20000,
                        help="request and answer exchanges of the channel section")
    parser.add_argument("--idle-seconds", type=float, default=3.0,
                        help="seconds over which the CPU at rest is measured")
    parser.add_argument("--quiet-count", type=int, default=5,
                        help="bytes sent after a second of quiet, per relay and round (0: none)")
    parser.add_argument("--paced-count", type=int, default=15,
                        help="one-byte exchanges spaced --paced-gap apart, per relay and round "
                        "(0: none)")
    parser.add_argument("--paced-gap", type=float, default=0.2)
    parser.add_argument("--startup-runs", type=int, default=10)
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="comma-separated subset of: " + ", ".join(SECTIONS))
    parser.add_argument("--results", help="also write the report to this Markdown file")
    parser.add_argument("--command", default=" ".join(sys.argv),
                        help="command line to record in the report")
    args = parser.parse_args()
    sections = [s for s in args.only.split(",") if s]
    unknown = set(sections) - set(SECTIONS)
    if unknown or args.bytes <= 0 or args.count <= 0 or args.channel_count <= 0 or args.startup_runs <= 0:
        parser.error("bad --only, --bytes, --count or --startup-runs")
    if "DISPLAY" not in os.environ and {"relay", "startup"} & set(sections):
        parser.error("no DISPLAY: run under tests/with-x.sh (tools/bench.sh does)")

    lines = ["## Benchmarks", ""] + machine_lines(args.command)
    goals = []
    counters_before = cpu_counters()
    body = []
    try:
        if "relay" in sections:
            body += report_relay(relay_section(args), args, goals) + [""]
        if "channel" in sections:
            body += report_channel(channel_section(args), args, goals) + [""]
        if "startup" in sections:
            body += report_startup(startup_section(args), args) + [""]
    except (BenchError, Failure, subprocess.TimeoutExpired, OSError) as e:
        print("run_bench: %s" % e, file=sys.stderr)
        return 1
    lines += [steal_line(counters_before, cpu_counters()), ""] + body
    if goals:
        lines += ["### Goals", ""]
        lines += table(("goal", "measured", "result"),
                       [(goal, measured, mark(met)) for goal, measured, met in goals])
        lines.append("")

    report = "\n".join(lines)
    print(report)
    if args.results:
        with open(args.results, "w") as f:
            f.write(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
