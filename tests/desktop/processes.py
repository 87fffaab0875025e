"""Stopping what a test started, and telling what a process that does not
answer is doing."""

import os
import signal
import subprocess


def stop_process(process, grace=5):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def process_inside(pid):
    """Each thread's state and stack, and the process's helper processes."""
    lines = []
    for task in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        lines.append("thread %s: %s" % (task, thread_state("/proc/%d/task/%s" % (pid, task))))
    for child in children(pid):
        lines.append("child %d: %s" % (child, thread_state("/proc/%d" % child)))
    try:
        gdb = subprocess.run(
            ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 30"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        lines += [line for line in gdb.stdout.splitlines() if line.startswith(("#", "Thread"))]
        lines += ["gdb: " + line for line in gdb.stderr.splitlines() if line.strip()]
    except (OSError, subprocess.TimeoutExpired) as error:
        lines.append("no stacks: %s" % error)
    return lines


def thread_state(folder):
    """A thread's name, state, tracer, where it sleeps in the kernel and its
    kernel stack, as /proc shows them."""

    def read(name):
        try:
            with open(os.path.join(folder, name)) as f:
                return f.read()
        except OSError as error:
            return "(%s)" % error.strerror

    status = dict(line.split(":\t", 1) for line in read("status").splitlines() if ":\t" in line)
    return "%s state %s tracer %s wchan %s; kernel stack: %s" % (
        status.get("Name", "?").strip(),
        status.get("State", "?").strip(),
        status.get("TracerPid", "?").strip(),
        read("wchan"),
        " < ".join(line.split()[-1] for line in read("stack").splitlines()),
    )


def children(pid):
    """Processes whose parent is `pid` (a sanitizer's helper is one)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def window_manager_inside():
    """What the window manager that tests/with-x.sh started is doing: a
    window that is never mapped may be one it was asked to map and did not."""
    pid = os.environ.get("ZARNEX_WM_PID")
    if not pid:
        return []
    try:
        return [
            "the window manager, process %s: %s" % (pid, thread_state("/proc/" + pid))
        ] + process_inside(int(pid))
    except OSError as error:
        return ["the window manager, process %s: %s" % (pid, error.strerror)]


def map_states(x, pid):
    """The windows of process `pid`, mapped or not: (id, map state, parent).
    A window the window manager has taken has its frame for a parent."""
    found = subprocess.run(
        ["xdotool", "search", "--pid", str(pid), "--name", "."],
        capture_output=True,
        text=True,
        timeout=30,
    ).stdout.split()
    states = []
    for window in found:
        resource = x.create_resource_object("window", int(window))
        states.append(
            (
                hex(int(window)),
                resource.get_attributes().map_state,
                hex(resource.query_tree().parent.id),
            )
        )
    return states


def window_not_shown(x, pid):
    """What a program whose window never came is doing: its windows, mapped or
    not, each thread's state and stack, and the window manager's."""
    return (
        ["its windows (id, map state, parent): %s" % map_states(x, pid)]
        + process_inside(pid)
        + window_manager_inside()
    )
