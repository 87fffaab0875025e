#!/usr/bin/python3
"""Runs the GUI-driving tests (those CTest runs under tests/with-x.sh) of each
build many times, on the cores it is given, optionally beside a CPU hog on
those same cores, and prints a table: test, build, runs, failures, then
each failure's first telling line. A test that fails without a fault shows
up here long before it fails a user's or CI's run.

Usage: tools/soak-tests.py [options]
  --builds LIST  comma-separated, of normal (build/, or $BUILD_DIR), asan
                 (build-asan/), tsan (build-tsan/), qt6 (build-qt6/, or
                 $QT6_BUILD_DIR); default: each of them whose folder holds
                 a configured build
  --runs N       runs of each test, default 20
  --cores LIST   the CPUs to run on, as taskset -c takes them (0,1 or 2-5);
                 default: those this script may run on
  --hog          one busy loop on each of those cores, for the whole soak
  --jobs N       tests run at once, default the number of cores
  -R REGEX       only the tests whose name matches (CTest's -R)
  -E REGEX       not the tests whose name matches (CTest's -E)
  --logs DIR     where each failed run's output is kept (default: a new
                 folder below /tmp, named in the report)
Each test runs as CTest runs it: its command, environment, working folder
and time-out, and the environment of the build's test preset (asan, tsan).
Several soaks may run side by side, on other cores or the same: each test
makes its own X server in its own network namespace, and a soak writes
nothing into the build folders beyond what the tests write there.
Every few seconds the soak times a new process on each of its cores, and
a failed run's line says how long the slowest of them waited during the
run and how much time the host took from those cores: a core that runs no
newcomer for a minute fails any test, and that is the machine's doing.
Exits 0 when no run failed, 1 when one did, 2 on a usage error.
"""
import argparse
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILDS = {
    "normal": os.environ.get("BUILD_DIR", os.path.join(top, "build")),
    "asan": os.path.join(top, "build-asan"),
    "tsan": os.path.join(top, "build-tsan"),
    "qt6": os.environ.get("QT6_BUILD_DIR", os.path.join(top, "build-qt6")),
}
# What a failed run says first that tells what went wrong.
TELLING = re.compile(
    r"FAIL|Failure|[Ee]rror|failed|not ready|timed out|[Tt]imeout|Assertion|"
    r"Sanitizer|runtime error|left behind|did not|does not|Address already in use"
)
# Lines that match TELLING without telling anything.
NOISE = re.compile(
    r"^\s*$|Gtk-WARNING \*\*: .*cannot open display$|^\[  FAILED  \] \d+ test|"
    r"^\[==========\]|FAILED TESTS?$|^\s*\d+ FAILED TEST"
)


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return sorted(cpus)


def options():
    parser = argparse.ArgumentParser(prog="tools/soak-tests.py", add_help=True)
    parser.add_argument("--builds")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--cores")
    parser.add_argument("--hog", action="store_true")
    parser.add_argument("--jobs", type=int)
    parser.add_argument("-R", dest="include")
    parser.add_argument("-E", dest="exclude")
    parser.add_argument("--logs")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.builds:
        names = args.builds.split(",")
        unknown = [name for name in names if name not in BUILDS]
        if unknown:
            parser.error(f"unknown build {', '.join(unknown)} (of {', '.join(BUILDS)})")
        missing = [name for name in names if not configured(BUILDS[name])]
        if missing:
            parser.error(
                "no configured build for "
                + ", ".join(f"{name} ({BUILDS[name]})" for name in missing)
            )
        args.builds = names
    else:
        args.builds = [name for name, folder in BUILDS.items() if configured(folder)]
        if not args.builds:
            parser.error("no configured build folder (tools/setup.sh makes build/)")
    try:
        args.cores = cpu_list(args.cores) if args.cores else sorted(os.sched_getaffinity(0))
    except ValueError:
        parser.error(f"--cores {args.cores}: not a CPU list such as 0,1 or 2-5")
    args.jobs = args.jobs or len(args.cores)
    return args


def configured(folder):
    return os.path.isfile(os.path.join(folder, "CTestTestfile.cmake"))


def preset(build):
    """Environment and name filter of the build's test preset, if it has one."""
    with open(os.path.join(top, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f).get("testPresets", [])}
    found = presets.get(build, {})
    environment = {
        name: value.replace("${sourceDir}", top)
        for name, value in found.get("environment", {}).items()
    }
    include = found.get("filter", {}).get("include", {}).get("name")
    timeout = found.get("execution", {}).get("timeout")
    return environment, include, timeout


def gui_tests(build, folder, include, exclude):
    """(name, command, environment, working folder, time-out) of each test
    of the build that runs under tests/with-x.sh."""
    listing = subprocess.run(
        ["ctest", "--test-dir", folder, "--show-only=json-v1"],
        capture_output=True,
        text=True,
        check=True,
    )
    environment, preset_include, preset_timeout = preset(build)
    tests = []
    for test in json.loads(listing.stdout)["tests"]:
        command, name = test.get("command") or [], test["name"]
        if not any(os.path.basename(part) == "with-x.sh" for part in command):
            continue
        if preset_include and not re.search(preset_include, name):
            continue
        if include and not re.search(include, name):
            continue
        if exclude and re.search(exclude, name):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ, **environment)
        for setting in properties.get("ENVIRONMENT", []):
            key, _, value = setting.partition("=")
            env[key] = value
        tests.append(
            (
                name,
                command,
                env,
                properties.get("WORKING_DIRECTORY", folder),
                float(properties.get("TIMEOUT") or preset_timeout or 1500),
            )
        )
    return tests


def first_telling_line(output):
    lines = output.splitlines()
    for line in lines:
        if TELLING.search(line) and not NOISE.search(line):
            return line.strip()[:300]
    rest = [line for line in lines if line.strip()]
    return rest[-1].strip()[:300] if rest else "(no output)"


running = set()
running_lock = threading.Lock()


def run_once(test):
    """(passed, output, seconds, began, stolen_before) of one run of the test."""
    name, command, env, cwd, timeout = test
    stolen_before = stolen_seconds(set(os.sched_getaffinity(0)))
    start = time.monotonic()
    # A process group of its own, so that all it starts can be killed, but
    # the soak's session, as under CTest: Linux schedules each session as one
    # group (autogroup), and here a session's group could wait 15 to 30 s
    # for its turn on a core where another session's group ran, starving a
    # test and the hog alike (seen with a session per test).
    process = subprocess.Popen(
        command,
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        process_group=0,
    )
    with running_lock:
        running.add(process)
    try:
        output, _ = process.communicate(timeout=timeout)
        passed = process.returncode == 0
        text = output.decode(errors="replace")
        if not passed:
            text += f"\n(exit status {process.returncode})"
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        passed = False
        text = output.decode(errors="replace") + f"\nFAIL: timed out after {timeout:g} s"
        text = f"timed out after {timeout:g} s (the test's TIMEOUT)\n" + text
    finally:
        with running_lock:
            running.discard(process)
    return passed, text, time.monotonic() - start, start, stolen_before


def stolen_seconds(cores):
    """Time the host has run something else on each of the cores, so far
    (the eighth figure of a cpuN line of /proc/stat, in clock ticks)."""
    ticks = os.sysconf("SC_CLK_TCK")
    stolen = {}
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0][3:].isdigit() and int(fields[0][3:]) in cores:
                stolen[int(fields[0][3:])] = int(fields[8]) / ticks
    return stolen


class CoreWatch:
    """Times a new process pinned to each core every few seconds. A run's
    failure is then told beside the slowest start during it."""

    PERIOD = 5
    SLOW = 10

    def __init__(self, cores):
        self.starts = []  # (began, seconds, core)
        self.waiting = {}  # core: when its start now under way began
        self.lock = threading.Lock()
        self.ended = threading.Event()
        self.threads = [
            threading.Thread(target=self.watch, args=(core,), daemon=True) for core in cores
        ]
        for thread in self.threads:
            thread.start()

    def watch(self, core):
        while not self.ended.is_set():
            began = time.monotonic()
            with self.lock:
                self.waiting[core] = began
            subprocess.run(["taskset", "-c", str(core), "true"], stdin=subprocess.DEVNULL)
            seconds = time.monotonic() - began
            with self.lock:
                del self.waiting[core]
                self.starts.append((began, seconds, core))
            if seconds >= self.SLOW:
                print(
                    f"  core {core}: a new process waited {seconds:.0f} s for its turn, "
                    f"until {time.strftime('%H:%M:%S')}",
                    flush=True,
                )
            self.ended.wait(self.PERIOD)

    def slowest(self, first, last):
        """(seconds, core) of the slowest start that overlapped [first, last]."""
        now = time.monotonic()
        with self.lock:
            starts = self.starts + [
                (began, now - began, core) for core, began in self.waiting.items()
            ]
        overlapping = [
            (seconds, core)
            for began, seconds, core in starts
            if began <= last and began + seconds >= first
        ]
        return max(overlapping, default=(0.0, None))

    def stop(self):
        self.ended.set()


def machine_during(watch, cores, first, last, stolen_before):
    seconds, core = watch.slowest(first, last)
    stolen_after = stolen_seconds(cores)
    stolen = max(stolen_after[c] - stolen_before.get(c, 0) for c in stolen_after)
    slowest = (
        f"a new process waited up to {seconds:.1f} s (core {core})"
        if core is not None
        else "no new process timed during the run"
    )
    return f"[{slowest}; the host took up to {stolen:.1f} s of a core]"


def start_hogs(cores):
    """One busy loop on each core, each pinned there."""
    return [
        subprocess.Popen(
            ["taskset", "-c", str(core), "/bin/sh", "-c", "while :; do :; done"],
            stdin=subprocess.DEVNULL,
        )
        for core in cores
    ]


def stop(*_):
    raise KeyboardInterrupt


def main():
    args = options()
    tests = []
    for build in args.builds:
        found = gui_tests(build, BUILDS[build], args.include, args.exclude)
        tests += [(build, test) for test in found]
    if not tests:
        sys.exit("tools/soak-tests.py: no GUI-driving test matches")
    logs = args.logs or tempfile.mkdtemp(prefix="soak-")
    os.makedirs(logs, exist_ok=True)
    # The tests and everything they start run on these cores alone.
    os.sched_setaffinity(0, args.cores)
    print(
        f"soak: {len(tests)} tests x {args.runs} runs, builds {', '.join(args.builds)}, "
        f"cores {','.join(map(str, args.cores))}, {args.jobs} at once"
        + (", beside a busy loop on each core" if args.hog else ""),
        flush=True,
    )

    hogs = start_hogs(args.cores) if args.hog else []
    watch = CoreWatch(args.cores)
    results = {(build, test[0]): [] for build, test in tests}
    failures = []
    begun = time.monotonic()
    interrupted = False
    signal.signal(signal.SIGTERM, stop)
    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)
    jobs = {}
    try:
        # Run by run, so that every test has had its first runs early.
        jobs = {
            pool.submit(run_once, test): (build, test[0], run)
            for run in range(1, args.runs + 1)
            for build, test in tests
        }
        done = 0
        for job in concurrent.futures.as_completed(jobs):
            build, name, run = jobs[job]
            passed, output, seconds, began, stolen_before = job.result()
            results[build, name].append(passed)
            done += 1
            if not passed:
                # A parametrised test's name holds slashes, spaces and quotes.
                file_name = re.sub(r"[^A-Za-z0-9._-]+", "_", name)
                log = os.path.join(logs, f"{file_name}.{build}.run{run}.log")
                with open(log, "w") as f:
                    f.write(output)
                machine = machine_during(watch, args.cores, began, began + seconds, stolen_before)
                failures.append((name, build, run, first_telling_line(output), machine, log))
                print(
                    f"  FAIL {name} ({build}) run {run}, {seconds:.0f} s: "
                    f"{first_telling_line(output)} {machine}",
                    flush=True,
                )
            if done % max(1, len(tests)) == 0:
                print(
                    f"  {done}/{len(jobs)} runs, {len(failures)} failed, "
                    f"{time.monotonic() - begun:.0f} s",
                    flush=True,
                )
    except KeyboardInterrupt:
        interrupted = True
        for job in jobs:
            job.cancel()
        with running_lock:
            for process in running:
                os.killpg(process.pid, signal.SIGKILL)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        watch.stop()
        for hog in hogs:
            hog.kill()
            hog.wait()

    width = max(len(name) for _, (name, *_) in tests)
    print()
    print(f"{'test':{width}} | build  | runs | failures")
    print(f"{'-' * width}-|--------|------|---------")
    for (build, name), outcomes in sorted(
        results.items(), key=lambda item: (item[0][1], item[0][0])
    ):
        print(f"{name:{width}} | {build:6} | {len(outcomes):4} | {outcomes.count(False):8}")
    total = sum(len(outcomes) for outcomes in results.values())
    print(
        f"\n{total} runs in {time.monotonic() - begun:.0f} s, {len(failures)} failed"
        + (" (interrupted)" if interrupted else "")
    )
    for name, build, run, message, machine, log in sorted(failures):
        print(f"  {name} ({build}) run {run}: {message}\n    {machine}\n    output: {log}")
    if not failures and not args.logs:
        os.rmdir(logs)
    return 1 if failures or interrupted else 0


sys.exit(main())
