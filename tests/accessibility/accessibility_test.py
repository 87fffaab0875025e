"""Both windows as a screen reader and a keyboard user meet them: a private
session bus, the AT-SPI bus and its registry, the program started with its
toolkit's bridge, its accessibility tree read with pyatspi, and keys typed
as a keyboard types them (XTEST, after focusing the window).

  accessibility_test.py tovrel-names --tovrel PATH
      each of the five entries is named by the label beside it, is
      labelled by that label, and the label is a label for it; every button
      has its text for a name;
  accessibility_test.py tovrel-keyboard --tovrel PATH
      with keys alone (typing, Tab, Enter) the three entries are filled and
      Enter, in each of the five entries in turn, starts the relay: tovrel
      listens, a client's bytes reach the remote end and back; Enter while
      "Start listening" is insensitive starts nothing more;
  accessibility_test.py velmora-names --velmora PATH --sim PATH
      the device list, the buttons and the page tab have names;
  accessibility_test.py velmora-keyboard --velmora PATH --sim PATH
      Tab goes from the list to "Get device list" to "Unmount device", top
      to bottom as they are seen; with Tab and Space alone the devices are
      listed and one is unmounted, as the stand-in's requests show.

DISPLAY must name an X server (tests/with-x.sh). Needs /usr/bin/python3
with pyatspi, at-spi2-core, dbus-daemon, xdotool; velmora a tray host too
(with-x.sh --tray).
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import uuid

from desktop.processes import stop_process
from desktop.ports import free_port, listening
from desktop.screen import visible_windows, xdotool
from desktop.tovrel import TITLE as TOVREL_TITLE
from desktop.velmora import VelmoraRun
from desktop.waiting import DEADLINE, Failure, wait_until

AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
AT_SPI_REGISTRY = "/usr/libexec/at-spi2-registryd"
# Every process this test starts carries it, so that what the buses start
# on their own (by D-Bus activation) is found and ended as well.
MARK = "ZARNEX_ACCESSIBILITY_RUN"


class AccessibilityBus:
    """A session bus of its own, the AT-SPI bus on it and the registry.
    Programs started with `environment` register with it."""

    def __init__(self):
        self.mark = uuid.uuid4().hex
        self.runtime = tempfile.mkdtemp(prefix="a11y-run-")
        os.chmod(self.runtime, 0o700)
        self.processes = []
        self.environment = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, **{MARK: self.mark})
        try:
            bus = self._start(
                ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                stdout=subprocess.PIPE,
            )
            address = bus.stdout.readline().strip()
            if not address:
                raise Failure("the session bus printed no address")
            self.environment["DBUS_SESSION_BUS_ADDRESS"] = address
            self._start([AT_SPI_BUS_LAUNCHER, "--launch-immediately"])
            wait_until("the AT-SPI bus on the session bus", self._has_accessibility_bus, DEADLINE)
            self._start([AT_SPI_REGISTRY, "--use-gnome-session=false"])
            wait_until("the AT-SPI registry", self._has_registry, DEADLINE)
            # pyatspi, in this process, finds the AT-SPI bus through the session bus.
            os.environ.update(XDG_RUNTIME_DIR=self.runtime, DBUS_SESSION_BUS_ADDRESS=address)
        except BaseException:
            self.stop()
            raise

    def _start(self, command, stdout=subprocess.DEVNULL):
        process = subprocess.Popen(
            command,
            env=self.environment,
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        self.processes.append(process)
        return process

    def _names(self, bus_address):
        result = subprocess.run(
            [
                "dbus-send",
                f"--bus={bus_address}",
                "--print-reply",
                "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus",
                "org.freedesktop.DBus.ListNames",
            ],
            capture_output=True,
            text=True,
            timeout=10,
        )
        return result.stdout

    def _accessibility_address(self):
        result = subprocess.run(
            [
                "dbus-send",
                f"--bus={self.environment['DBUS_SESSION_BUS_ADDRESS']}",
                "--print-reply",
                "--dest=org.a11y.Bus",
                "/org/a11y/bus",
                "org.a11y.Bus.GetAddress",
            ],
            capture_output=True,
            text=True,
            timeout=10,
        )
        if result.returncode != 0:
            return None
        return result.stdout.split('"')[1] if '"' in result.stdout else None

    def _has_accessibility_bus(self):
        return self._accessibility_address() is not None

    def _has_registry(self):
        address = self._accessibility_address()
        return address and "org.a11y.atspi.Registry" in self._names(address)

    def stop(self):
        for process in reversed(self.processes):
            stop_process(process)
            if process.stdout:
                process.stdout.close()
        # What the buses started by activation, found by the mark.
        for pid in marked_processes(self.mark):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        wait_until(
            "the processes the buses started to end",
            lambda: not marked_processes(self.mark),
            DEADLINE,
        )
        shutil.rmtree(self.runtime, ignore_errors=True)


def marked_processes(mark):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if f"{MARK}={mark}".encode() in environ.read().split(b"\0"):
                    with open(f"/proc/{entry}/stat") as stat:
                        if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                            found.append(int(entry))
        except OSError:
            pass
    return found


# ---------------------------------------------------------------- the tree


def pyatspi_module():
    import pyatspi  # only once the bus is up: it connects when imported

    return pyatspi


def application(pyatspi, pid):
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            try:
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            except Exception:
                continue
        return None

    return wait_until(f"process {pid} in the accessibility tree", find, DEADLINE)


def descendants(node):
    found = []
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            found.append(child)
            found.extend(descendants(child))
    return found


def frame_named(pyatspi, app, title):
    def find():
        for node in descendants(app):
            if node.getRole() == pyatspi.ROLE_FRAME and node.name == title:
                return node
        return None

    return wait_until(f'the frame "{title}" in the tree', find, DEADLINE)


def targets(node, relation_type):
    found = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == relation_type:
            found.extend(relation.getTarget(i) for i in range(relation.getNTargets()))
    return found


def has_state(pyatspi, node, state):
    return node.getState().contains(state)


class FocusTracker:
    """Where the focus is, as a screen reader learns it: from the focus
    events the program sends (Qt 5 does not keep the focused state of a list
    view or a page tab up to date), or, before the first one, from the
    states."""

    def __init__(self, pyatspi, frame):
        from gi.repository import GLib

        self.pyatspi = pyatspi
        self.frame = frame
        self.context = GLib.MainContext.default()
        self.events = 0
        self.node = None
        pyatspi.Registry.registerEventListener(self._on_event, "object:state-changed:focused")

    def stop(self):
        self.pyatspi.Registry.deregisterEventListener(
            self._on_event, "object:state-changed:focused"
        )

    def _on_event(self, event):
        if event.detail1 == 1 and event.source is not None:
            self.node = event.source
            self.events += 1

    def pump(self):
        while self.context.iteration(False):
            pass

    def current(self):
        self.pump()
        if self.node is not None:
            return self.node
        having = [
            n
            for n in descendants(self.frame)
            if has_state(self.pyatspi, n, self.pyatspi.STATE_FOCUSED)
        ]
        return having[0] if having else None

    def press(self, key):
        """Presses `key` and returns the control that takes the focus."""
        seen = self.events
        keys(key)

        def moved():
            self.pump()
            return self.events > seen

        wait_until(f"the focus to move on {key}", moved, DEADLINE, interval=0.02)
        return self.node

    def tab_to(self, wanted, limit=12):
        """Tab until `wanted` (a predicate on the focused control) holds;
        the controls passed on the way."""
        passed = []
        for _ in range(limit):
            current = self.current()
            if current is not None and wanted(current):
                return passed
            passed.append(self.press("Tab"))
        raise Failure(f"Tab never reached the control; passed {[describe(n) for n in passed]}")


def describe(node):
    return f'{node.getRoleName()} "{node.name}"' if node is not None else "nothing"


class Faults:
    def __init__(self):
        self.found = []

    def check(self, condition, text):
        if not condition:
            self.found.append(text)
            print("FAIL: " + text, flush=True)
        return condition

    def end(self, what):
        if self.found:
            raise Failure(f"{len(self.found)} fault(s) in {what}")
        print(f"{what}: ok", flush=True)


# ---------------------------------------------------------------- keys


def focus_window(window_id):
    xdotool("windowfocus", "--sync", window_id)


def keys(*names):
    """XTEST key presses, as a keyboard makes them, to the focused window."""
    xdotool("key", "--delay", 30, *names)


def type_text(text):
    xdotool("type", "--delay", 30, "--", text)


def same_node(a, b):
    if a is None or b is None:
        return a is b
    return (a.getRoleName(), a.name, a.getIndexInParent(), a.parent.name if a.parent else None) == (
        b.getRoleName(),
        b.name,
        b.getIndexInParent(),
        b.parent.name if b.parent else None,
    )


# ---------------------------------------------------------------- tovrel

TOVREL_LABELS = (
    "Local port",
    "Remote IP",
    "Remote port",
    "Local port recv stats",
    "Remote port recv stats",
)
TOVREL_BUTTONS = ("Start listening", "Clear receive stats", "Quit application")
TOVREL_ACCESSIBLE = {"GTK_MODULES": "gail:atk-bridge", "NO_AT_BRIDGE": "0"}


class TovrelUnderTest:
    def __init__(self, bus, path, workdir):
        self.log_path = os.path.join(workdir, "tovrel.log")
        environment = {k: v for k, v in bus.environment.items() if "proxy" not in k.lower()}
        environment.update(TOVREL_ACCESSIBLE)
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(
                [path],
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        self.pyatspi = pyatspi_module()
        self.app = application(self.pyatspi, self.process.pid)
        self.frame = frame_named(self.pyatspi, self.app, TOVREL_TITLE)
        self.window_id = wait_until(
            "tovrel's window",
            lambda: (visible_windows(TOVREL_TITLE, self.process.pid) or [None])[0],
            DEADLINE,
        )

    def nodes(self, role):
        return [n for n in descendants(self.frame) if n.getRole() == role]

    def entry(self, label):
        return next(n for n in self.nodes(self.pyatspi.ROLE_TEXT) if n.name == label)

    def button(self, name):
        return next(n for n in self.nodes(self.pyatspi.ROLE_PUSH_BUTTON) if n.name == name)

    def entry_text(self, label):
        node = self.entry(label)
        text = node.queryText()
        return text.getText(0, text.characterCount)

    def stop(self):
        stop_process(self.process)


def tovrel_names(args, bus, workdir):
    tovrel = TovrelUnderTest(bus, args.tovrel, workdir)
    pyatspi = tovrel.pyatspi
    faults = Faults()
    try:
        entries = tovrel.nodes(pyatspi.ROLE_TEXT)
        labels = [n for n in tovrel.nodes(pyatspi.ROLE_LABEL) if n.name in TOVREL_LABELS]
        faults.check(len(entries) == 5, f"the window has {len(entries)} entries, not 5")
        faults.check(
            sorted(n.name for n in labels) == sorted(TOVREL_LABELS),
            f"labels {[n.name for n in labels]}",
        )
        for text in TOVREL_LABELS:
            named = [n for n in entries if n.name == text]
            label = next((n for n in labels if n.name == text), None)
            if not faults.check(len(named) == 1, f'{len(named)} entries are named "{text}"'):
                continue
            entry = named[0]
            by = targets(entry, pyatspi.RELATION_LABELLED_BY)
            faults.check(
                [describe(n) for n in by] == [f'label "{text}"'],
                f'the entry "{text}" is labelled by {[describe(n) for n in by]}',
            )
            if label is not None:
                fors = targets(label, pyatspi.RELATION_LABEL_FOR)
                faults.check(
                    len(fors) == 1 and same_node(fors[0], entry),
                    f'the label "{text}" is a label for {[describe(n) for n in fors]}',
                )
                # The label stands beside its entry, on the same row.
                box_label = label.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                box_entry = entry.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                middle = box_label.y + box_label.height // 2
                faults.check(
                    box_entry.y <= middle <= box_entry.y + box_entry.height
                    and box_label.x < box_entry.x,
                    f'the label "{text}" is not beside the entry it names',
                )
        buttons = sorted(n.name for n in tovrel.nodes(pyatspi.ROLE_PUSH_BUTTON))
        faults.check(buttons == sorted(TOVREL_BUTTONS), f"the buttons are named {buttons}")
        unnamed = [
            describe(n)
            for n in descendants(tovrel.frame)
            if has_state(pyatspi, n, pyatspi.STATE_FOCUSABLE) and not n.name
        ]
        faults.check(not unnamed, f"controls without a name: {unnamed}")
    finally:
        tovrel.stop()
    faults.end("tovrel's names and relations")


def relay_round_trip(local_port, remote):
    """A client through the relay: bytes each way, read at the other end."""
    with socket.create_connection(("127.0.0.1", local_port), timeout=DEADLINE) as client:
        remote.settimeout(DEADLINE)
        served, _ = remote.accept()
        with served:
            served.settimeout(DEADLINE)
            up, down = b"typed-by-keys " * 64, b"answered " * 64
            client.sendall(up)
            got = b""
            while len(got) < len(up):
                chunk = served.recv(65536)
                if not chunk:
                    break
                got += chunk
            served.sendall(down)
            back = b""
            while len(back) < len(down):
                chunk = client.recv(65536)
                if not chunk:
                    break
                back += chunk
            return got == up and back == down


def tovrel_keyboard(args, bus, workdir):
    faults = Faults()
    for position, label in enumerate(TOVREL_LABELS):
        for attempt in range(5):
            outcome = enter_starts_relay(args, bus, workdir, position, label, faults)
            if outcome != "port taken":
                break
            print(
                f"  the local port was taken before tovrel bound it; again ({attempt + 1})",
                flush=True,
            )
        else:
            faults.check(False, "tovrel found no free local port in 5 tries")
    faults.end("tovrel from the keyboard")


def enter_starts_relay(args, bus, workdir, position, label, faults):
    """Fills the entries by keys, goes to entry `position` with Tab and
    presses Enter there."""
    remote = socket.socket()
    remote.bind(("127.0.0.1", 0))  # held, and listening, all along
    remote.listen(1)
    tovrel = TovrelUnderTest(bus, args.tovrel, workdir)
    pyatspi = tovrel.pyatspi
    focus = None
    try:
        local_port = free_port()
        start = tovrel.button("Start listening")
        focus = FocusTracker(pyatspi, tovrel.frame)
        focus_window(tovrel.window_id)
        wait_until(
            '"Local port" to hold the focus',
            lambda: same_node(focus.current(), tovrel.entry("Local port")),
            DEADLINE,
        )
        type_text(str(local_port))
        keys("Tab")
        type_text("127.0.0.1")
        keys("Tab")
        type_text(str(remote.getsockname()[1]))
        focus.tab_to(lambda n: n.name == label and n.getRole() == pyatspi.ROLE_TEXT)
        wait_until(
            "the typed texts in the entries",
            lambda: tovrel.entry_text("Remote port") == str(remote.getsockname()[1]),
            DEADLINE,
        )
        print(f'  Enter in "{label}"', flush=True)
        keys("Return")

        def outcome():
            if listening(local_port, tovrel.process.pid):
                return "listening"
            if visible_windows("Bind error"):
                return "port taken"
            return None

        result = wait_until(f"tovrel to listen on {local_port} after Enter", outcome, DEADLINE)
        if result == "port taken":
            return result
        faults.check(
            not has_state(pyatspi, start, pyatspi.STATE_SENSITIVE),
            f'Enter in "{label}": "Start listening" is still sensitive',
        )
        # Enter again, now that Start is insensitive: then a key whose effect
        # shows that Enter has been handled (the focus moves on).
        keys("Return")
        focus.press("Tab")
        faults.check(
            not visible_windows("Bind error"),
            f'Enter in "{label}" while Start was insensitive started a second listener',
        )
        faults.check(
            relay_round_trip(local_port, remote),
            f'Enter in "{label}": the bytes did not go through the relay',
        )
        # Once more, now that a second listener would have had the time to
        # fail its bind.
        faults.check(
            not visible_windows("Bind error"),
            f'Enter in "{label}" while Start was insensitive started a second listener',
        )
        faults.check(tovrel.process.poll() is None, "tovrel ended")
        return "relayed"
    finally:
        if focus:
            focus.stop()
        tovrel.stop()
        remote.close()


# ---------------------------------------------------------------- velmora

VELMORA_ACCESSIBLE = {"QT_ACCESSIBILITY": "1", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
DEVICES = ("usb1", "cd", "backup")


class VelmoraUnderTest:
    def __init__(self, bus, args, workdir):
        environment = dict(bus.environment, **VELMORA_ACCESSIBLE)
        self.run = VelmoraRun(
            args.velmora,
            args.sim,
            workdir,
            [a for name in DEVICES for a in ("--device", name)],
            environment=environment,
        )
        try:
            self.pyatspi = pyatspi_module()
            self.app = application(self.pyatspi, self.run.velmora.pid)
            self.frame = frame_named(self.pyatspi, self.app, "Velmora")
            self.window_id = wait_until(
                "velmora's window",
                lambda: (visible_windows("Velmora", self.run.velmora.pid) or [None])[0],
                DEADLINE,
            )
        except BaseException:
            self.run.stop()
            raise

    def node(self, role, name):
        return next(
            (n for n in descendants(self.frame) if n.getRole() == role and n.name == name), None
        )

    def rows(self):
        lists = [n for n in descendants(self.frame) if n.getRole() == self.pyatspi.ROLE_LIST]
        return [n.name for n in descendants(lists[0])] if lists else []

    def stop(self):
        self.run.stop()


def velmora_names(args, bus, workdir):
    velmora = VelmoraUnderTest(bus, args, workdir)
    pyatspi = velmora.pyatspi
    faults = Faults()
    try:
        lists = [n for n in descendants(velmora.frame) if n.getRole() == pyatspi.ROLE_LIST]
        faults.check(
            [n.name for n in lists] == ["Device list"],
            f"the lists are named {[n.name for n in lists]}",
        )
        for name in ("Get device list", "Unmount device"):
            faults.check(
                velmora.node(pyatspi.ROLE_PUSH_BUTTON, name) is not None,
                f'no button named "{name}"',
            )
        faults.check(
            velmora.node(pyatspi.ROLE_PAGE_TAB, "Unmount drives") is not None,
            'no page tab named "Unmount drives"',
        )
    finally:
        velmora.stop()
    faults.end("velmora's names")


def velmora_keyboard(args, bus, workdir):
    velmora = VelmoraUnderTest(bus, args, workdir)
    pyatspi = velmora.pyatspi
    sim = velmora.run.sim
    faults = Faults()
    try:
        focus = FocusTracker(pyatspi, velmora.frame)
        focus_window(velmora.window_id)
        device_list = wait_until(
            "the device list in the tree",
            lambda: next(
                (n for n in descendants(velmora.frame) if n.getRole() == pyatspi.ROLE_LIST), None
            ),
            DEADLINE,
        )

        def on_list(node):
            return same_node(node, device_list)

        # The order Tab takes from the list on: what is seen, top to bottom.
        focus.tab_to(on_list)
        order = ["the device list"] + [describe(focus.press("Tab")) for _ in range(2)]
        expected = [
            "the device list",
            'push button "Get device list"',
            'push button "Unmount device"',
        ]
        faults.check(order == expected, f"Tab goes {order}, not {expected}")

        # Lists the devices: "Get device list" reached by Tab, pressed by Space.
        focus.tab_to(lambda n: n.name == "Get device list")
        mark = sim.mark()
        keys("space")
        sim.wait_line(r"^request: list$", DEADLINE, mark)
        wait_until("the devices in the list", lambda: velmora.rows() == list(DEVICES), DEADLINE)

        # Tab round to the list; Space picks the row that holds the focus.
        focus.tab_to(lambda n: on_list(n) or (n.parent is not None and on_list(n.parent)))
        keys("space")
        picked = wait_until(
            "a row to be selected",
            lambda: [
                n.name
                for n in descendants(device_list)
                if has_state(pyatspi, n, pyatspi.STATE_SELECTED)
            ],
            DEADLINE,
        )
        faults.check(len(picked) == 1, f"the selected rows are {picked}")
        focus.tab_to(lambda n: n.name == "Unmount device")
        mark = sim.mark()
        keys("space")
        request = sim.wait_line(r"^request: unmount ", DEADLINE, mark)
        faults.check(
            request == f'request: unmount "{picked[0]}"',
            f'the stand-in got "{request}" for the row {picked[0]}',
        )
        sim.wait_line(r"^answer: unmount ", DEADLINE, mark)
        wait_until(
            f"{picked[0]} to leave the list",
            lambda: velmora.rows() == [d for d in DEVICES if d != picked[0]],
            DEADLINE,
        )
    finally:
        velmora.stop()
    faults.end("velmora from the keyboard")


MODES = {
    "tovrel-names": tovrel_names,
    "tovrel-keyboard": tovrel_keyboard,
    "velmora-names": velmora_names,
    "velmora-keyboard": velmora_keyboard,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=sorted(MODES))
    parser.add_argument("--tovrel")
    parser.add_argument("--velmora")
    parser.add_argument("--sim")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="a11y-test-")
    bus = None
    try:
        bus = AccessibilityBus()
        MODES[args.mode](args, bus, workdir)
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        for name in sorted(os.listdir(workdir)):
            with open(os.path.join(workdir, name), errors="replace") as log:
                print(f"--- {name}:\n{log.read()[-3000:]}", file=sys.stderr)
        return 1
    finally:
        if bus:
            bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
