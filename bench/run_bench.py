#!/usr/bin/python3
"""Runs every benchmark side by side and prints one Markdown table per topic.

Needs an X display (tools/bench.sh runs it under tests/with-x.sh) and the
programs of a build tree. All traffic stays on loopback; every wait is bounded.
Nothing here passes or fails on speed: the figures are printed, and the goals
are only marked as met or not.

  run_bench.py --build DIR [--bytes N] [--count N] [--idle-seconds S]
               [--startup-runs N] [--only SECTION,...] [--results FILE]
"""

import argparse
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SECTIONS = ("relay", "channel", "startup")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
LOOPBACK = "127.0.0.1"


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes

def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def is_listening(port):
    """True once some socket listens on `port` (read from the kernel's table,
    since a probing connection would be taken for the relay's one client)."""
    wanted = ":%04X" % port
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(wanted) and fields[3] == "0A":
                return True
    return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise BenchError("timed out waiting for " + what)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold blanks; the fields after it do not.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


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


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def parse_figures(text):
    figures = {}
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        if value:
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
        port = free_port()
        options = ["-b", str(self.buffer)] if self.buffer else []
        self.process = subprocess.Popen(
            ["socat"] + options + ["TCP4-LISTEN:%d,bind=%s,reuseaddr" % (port, LOOPBACK),
                                   "TCP4:%s:%d" % (LOOPBACK, server_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: is_listening(port), 10, self.name + " to listen")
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
            stop(self.process)
        self.watcher.join()


class Tovrel:
    """The real program under X, driven with real key presses (XTEST)."""

    title = "Tcp Proxy Version 1.0"

    def __init__(self, binary):
        self.name = "tovrel"
        self.binary = binary
        self.process = None
        self.local_port = None
        self.filled = False

    def launch(self):
        self.process = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^%s$" % self.title],
                               capture_output=True, text=True, timeout=20)
        self.window = found.stdout.split()[0]
        # No window manager: the keyboard follows the pointer (PointerRoot).
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "20", "20"], check=True)
        time.sleep(0.2)
        self.quiet_sockets = socket_count(self.process.pid)

    def keys(self, *names):
        subprocess.run(["xdotool", "key", "--delay", "5"] + list(names), check=True)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "5", text], check=True)

    def start(self, server_port):
        """Presses Start and waits until the relay listens; the entries are
        typed once, since the relay reads them anew at each start."""
        wait_until(lambda: socket_count(self.process.pid) == self.quiet_sockets, 10,
                   "the last relay to end")
        time.sleep(0.1)  # Start is made sensitive just after the sockets close
        if not self.filled:
            self.local_port = free_port()
            # The local port entry holds the focus when the window opens.
            self.type(str(self.local_port))
            self.keys("Tab")
            self.type(LOOPBACK)
            self.keys("Tab")
            self.type(str(server_port))
            self.keys("Tab", "Tab", "Tab", "space")  # past both counters to Start
            self.filled = True
        else:
            # A Start made insensitive loses the focus; the first Tab lands on
            # the local port entry, the sixth on Start.
            self.keys(*(["Tab"] * 6 + ["space"]))
        wait_until(lambda: is_listening(self.local_port), 10, "tovrel to listen")
        return self.local_port

    def finish(self):
        pass

    def close(self):
        peak = peak_memory_kib(self.process.pid)
        stop(self.process)
        return peak


def relay_figures(relay, peer, server_port, args):
    figures = {}
    connect = relay.start(server_port)
    figures["cpu_waiting"] = cpu_percent(relay.process.pid, args.idle_seconds)
    idle = peer.start_idle(server_port, connect, args.idle_seconds + 1.0)
    time.sleep(0.5)
    figures["cpu_idle"] = cpu_percent(relay.process.pid, args.idle_seconds)
    peer.finish_idle(idle)
    relay.finish()

    connect = relay.start(server_port)
    figures.update(peer.run("throughput", server_port, connect, "--bytes", str(args.bytes)))
    relay.finish()

    connect = relay.start(server_port)
    figures.update(peer.run("latency", server_port, connect, "--count", str(args.count)))
    relay.finish()
    return figures


def relay_section(args):
    peer = RelayPeer(args.build)
    results = []
    server_port = free_port()
    direct = {}
    direct.update(peer.run("throughput", server_port, server_port, "--bytes", str(args.bytes)))
    direct.update(peer.run("latency", server_port, server_port, "--count", str(args.count)))
    results.append((Direct.name, direct, None))

    for buffer_size in (None, 16384):
        socat = Socat(buffer_size)
        figures = relay_figures(socat, peer, free_port(), args)
        results.append((socat.name, figures, socat.peak_kib))

    tovrel = Tovrel(args.tovrel or os.path.join(args.build, "tovrel", "tovrel"))
    tovrel.launch()
    try:
        figures = relay_figures(tovrel, peer, free_port(), args)
    finally:
        peak = tovrel.close()
    results.append((tovrel.name, figures, peak))
    return results


# ------------------------------------------------------------------ channel

def channel_section(args):
    binary = os.path.join(args.build, "bench", "channel_bench")
    done = subprocess.run([binary, "--count", str(args.count)], capture_output=True,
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
        stop(process)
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
        wait_until(lambda: os.path.exists(os.path.join(channel_dir, "velmora")), 10,
                   "the client stand-in to listen")
        programs = [("velmora", [velmora], "Velmora"),
                    ("empty QMainWindow (Qt)", [empty], "Empty window")]
        samples = {name: [] for name, _, _ in programs}
        for run in range(args.startup_runs + 1):
            for name, command, title in programs:
                seconds, peak = time_startup(display, command, title, env)
                if run > 0:  # the first run only fills the page cache
                    samples[name].append((seconds, peak))
    finally:
        stop(client)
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


def report_relay(results, args, goals):
    by_name = {name: (figures, peak) for name, figures, peak in results}
    lines = ["### tovrel relay: throughput, one connection, %s each way in turn"
             % human_bytes(args.bytes), ""]
    rows = []
    for name, figures, _ in results:
        rows.append((name, "%.2f" % gbps(figures, "upstream_s"),
                     "%.2f" % gbps(figures, "downstream_s")))
    lines += table(("path", "client to server GB/s", "server to client GB/s"), rows)
    tovrel = by_name["tovrel"][0]
    ratio_rows = []
    for other in ("socat -b 16384", "socat (default buffer)", Direct.name):
        f = by_name[other][0]
        ratio_rows.append(("tovrel / " + other,
                           "%.2f" % (gbps(tovrel, "upstream_s") / gbps(f, "upstream_s")),
                           "%.2f" % (gbps(tovrel, "downstream_s") / gbps(f, "downstream_s"))))
    lines += [""] + table(("ratio", "client to server", "server to client"), ratio_rows)

    lines += ["", "### tovrel relay: round trip, %d one-byte exchanges" % args.count, ""]
    rows = [(name, "%.1f" % f["exchange_median_us"], "%.1f" % f["exchange_p99_us"])
            for name, f, _ in results]
    lines += table(("path", "median µs", "p99 µs"), rows)

    lines += ["", "### tovrel relay: CPU (percent of one core, over %g s) and peak memory"
              % args.idle_seconds, ""]
    rows = [(name, "%.1f" % f["cpu_waiting"], "%.1f" % f["cpu_idle"],
             "%.1f" % (peak / 1024.0))
            for name, f, peak in results if peak is not None]
    lines += table(("relay", "waiting for a client %", "connected, idle %",
                    "peak memory (VmHWM) MiB"), rows)

    socat = by_name["socat -b 16384"][0]
    slowest = min(gbps(tovrel, k) / gbps(socat, k) for k in ("upstream_s", "downstream_s"))
    goals.append(("tovrel at least as fast as socat -b 16384 (both directions)",
                  "%.2f of socat's rate in the slower direction" % slowest, slowest >= 1.0))
    goals.append(("tovrel's median round trip no worse than socat -b 16384's",
                  "%.1f µs against %.1f µs" % (tovrel["exchange_median_us"],
                                               socat["exchange_median_us"]),
                  tovrel["exchange_median_us"] <= socat["exchange_median_us"]))
    return lines


def report_channel(figures, args, goals):
    ratio = figures["library_median_us"] / figures["bare_median_us"]
    lines = ["### Channel: list request and answer, %d exchanges" % args.count, ""]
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
    parser.add_argument("--tovrel", help="tovrel program to measure (default: the build's)")
    parser.add_argument("--bytes", type=int, default=1 << 30,
                        help="bytes relayed in each direction (default 1 GiB)")
    parser.add_argument("--count", type=int, default=20000, help="round trips per series")
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    parser.add_argument("--startup-runs", type=int, default=10)
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="comma-separated subset of: " + ", ".join(SECTIONS))
    parser.add_argument("--results", help="also write the report to this Markdown file")
    parser.add_argument("--command", default=" ".join(sys.argv),
                        help="command line to record in the report")
    args = parser.parse_args()
    sections = [s for s in args.only.split(",") if s]
    unknown = set(sections) - set(SECTIONS)
    if unknown or args.bytes <= 0 or args.count <= 0 or args.startup_runs <= 0:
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
    except (BenchError, subprocess.TimeoutExpired, OSError) as e:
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
