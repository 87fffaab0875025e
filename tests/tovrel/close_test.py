"""Closing tovrel while it is busy, as a user does: under a real window
manager (openbox), by the window manager's close (_NET_CLOSE_WINDOW, which
openbox turns into WM_DELETE_WINDOW), by a WM_DELETE_WINDOW sent straight to
the window, and by a real click on "Quit application", in each phase of a
relay:

  waiting     listening, no client yet
  connecting  a client in, the remote end never answers (full backlog)
  quiet       relaying, but the peers, after a byte each way, say nothing
              (the relay at rest)
  up, down, both
              relaying 16 KiB blocks without pause, client to server,
              server to client, or both at once (relay_peer)
  turns       two threads, one on each end, each sending a 16 KiB block of
              random bytes and then reading up to 64 KiB, both with 0.2 s
              time-outs, in a loop; the close comes about half a second after
              the relay started
  dialog      the relay thread's "Bind error" dialog is up

The relay is started in two ways, round by round: as a user with a mouse
does, by clicking into each entry, selecting its text with Ctrl+A and typing,
then clicking "Start listening" and leaving the pointer on it; and from the
keyboard alone, Tab from entry to entry and space on Start. Every close must
end tovrel within the bound with status 0 and nothing on its standard error
(no GLib/GTK warning, no sanitizer report). Every other run has
G_DEBUG=fatal-criticals, so a critical aborts. With --load N, N processes
that spin without end keep the machine's cores busy throughout, as other
builds and tests do on a CI machine. Prints how long each close took, from
the request to the end of the process.

Usage: close_test.py --tovrel PATH --relay-peer PATH --phases a,b,...
                     [--rounds N] [--methods wm,delete,quit] [--bound SECONDS]
                     [--load N]
DISPLAY must name an X server with a window manager (tests/with-x.sh --wm).
"""
import argparse
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display as xdisplay, protocol

from desktop.ports import free_ports, listening, listening_ports, tcp_table
from desktop.processes import process_inside, window_not_shown
from desktop.screen import pointer_free, request_close, xdotool
from desktop.tovrel import (
    BUTTONS_FROM_BOTTOM,
    START_FROM_RIGHT,
    find_window,
    press_start_after_entries,
    type_entries,
)
from desktop.tovrel_screen import TovrelScreen, window_place
from desktop.waiting import DEADLINE, Failure, wait_until, waiting_for

TCP_STATES = {
    "01": "established",
    "02": "syn-sent",
    "03": "syn-received",
    "06": "time-wait",
    "08": "close-wait",
    "0A": "listen",
}
PHASES = ("waiting", "connecting", "quiet", "up", "down", "both", "turns", "dialog")
METHODS = ("wm", "delete", "quit")
# Where a click lands in each entry, from the window's top edge.
ENTRY_ROWS = {"local port": 17, "remote ip": 42, "remote port": 67}


class Tovrel:
    def __init__(self, path, x, fatal_criticals):
        env = {k: v for k, v in os.environ.items() if k not in ("GTK_MODULES", "G_DEBUG")}
        if fatal_criticals:
            env["G_DEBUG"] = "fatal-criticals"
        if "ASAN_OPTIONS" in env:
            # The leak check at exit stops every thread and symbolizes each
            # stack, which beside a relay still at full speed on two busy
            # cores can take longer than a close may, long after the window
            # has gone. Leaks are the business of the tests that end tovrel
            # plainly; here AddressSanitizer watches the close itself.
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr, env=env
        )
        try:
            self.window = find_window(DEADLINE, interval=0.02, pid=self.process.pid)
            # openbox reparents the window into its frame, then maps it.
            wait_until(
                "the window inside its frame",
                lambda: window_place(x, self.window)[1] > 0,
                DEADLINE,
                interval=0.02,
            )
        except Failure as failure:
            status = self.process.poll()
            inside = window_not_shown(x, self.process.pid) if status is None else []
            self.stop()
            state = "still ran" if status is None else "had ended with status %d" % status
            state += "".join("\n" + line for line in inside)
            raise Failure(
                "%s; tovrel %s; standard error: %s" % (failure, state, self.errors().strip())
            ) from None
        self.screen = TovrelScreen(x, self.window)

    def start(self, local_port, remote_port, by_clicks):
        """Fills the entries and presses "Start listening": by clicks and
        typing, the pointer left on the button, or from the keyboard."""
        if not by_clicks:
            self.screen.click_into(self.screen.width - 60, ENTRY_ROWS["local port"])
            type_entries(local_port, "127.0.0.1", remote_port, delay=2)
            press_start_after_entries()
            return
        for row, text in (
            ("local port", local_port),
            ("remote ip", "127.0.0.1"),
            ("remote port", remote_port),
        ):
            self.screen.click_into(self.screen.width - 60, ENTRY_ROWS[row])
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", 2, "--", text)
        # Only the click must have reached tovrel: the dialog of a relay that
        # fails at once may take the focus from the window meanwhile.
        self.screen.click(
            self.screen.width - START_FROM_RIGHT, self.screen.height - BUTTONS_FROM_BOTTOM
        )
        wait_until(
            "the click on Start to reach tovrel",
            lambda: pointer_free(self.screen.display),
            DEADLINE,
            interval=0.01,
        )

    def state(self):
        """What tovrel listens on and which windows it shows, and where the
        keyboard is: what a relay that did not start looks like."""
        found = subprocess.run(
            [
                "xdotool",
                "search",
                "--all",
                "--onlyvisible",
                "--pid",
                str(self.process.pid),
                "--name",
                ".",
            ],
            capture_output=True,
            text=True,
            timeout=30,
        ).stdout.split()
        names = [xdotool("getwindowname", window).strip() for window in found]
        focus = xdotool("getwindowfocus").strip()
        return "tovrel listens on %s; its windows: %s; the input focus is on %s (%s)" % (
            sorted(listening_ports(self.process.pid)) or "nothing",
            names,
            focus,
            xdotool("getwindowname", focus).strip() if focus else "-",
        )

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def why_it_runs(self, x, more=60):
        """What a tovrel that outlived its close is doing: its window, each
        thread's state and stack, and whether it ends if given longer (a slow
        exit) or not (a lost close)."""
        pid = self.process.pid
        lines = []
        try:
            attributes = x.create_resource_object("window", int(self.window)).get_attributes()
            lines.append("window %#x map state %d" % (int(self.window), attributes.map_state))
        except Exception as error:  # the window may be gone, which is telling too
            lines.append("window %#x: %s" % (int(self.window), error))
        lines += process_inside(pid)
        begun = time.monotonic()
        try:
            with waiting_for("tovrel, which outlived its close, to end"):
                status = self.process.wait(more)
            lines.append("it ended %.1f s later, status %d" % (time.monotonic() - begun, status))
        except subprocess.TimeoutExpired:
            lines.append("it still ran %d s later" % more)
        lines.append("standard error: " + self.errors().strip())
        return "\n".join(lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def close_by_window_manager(x, window):
    """What a desktop's close button does: ask the window manager, which sends
    the window WM_DELETE_WINDOW."""
    root = x.screen().root
    target = x.create_resource_object("window", int(window))
    event = protocol.event.ClientMessage(
        window=target,
        client_type=x.intern_atom("_NET_CLOSE_WINDOW"),
        data=(32, [X.CurrentTime, 2, 0, 0, 0]),
    )
    root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    x.flush()


def quiet_connection(local_port, remote_port):
    """A client and a server connected through the relay, one byte carried
    each way; the sockets, listener included, for the caller to close."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", remote_port))
    listener.listen(1)
    listener.settimeout(DEADLINE)
    ends = [listener]
    try:
        ends.append(socket.create_connection(("127.0.0.1", local_port), timeout=DEADLINE))
        ends.append(listener.accept()[0])
        client, server = ends[1], ends[2]
        server.settimeout(DEADLINE)
        client.sendall(b"c")
        server.sendall(b"s")
        if server.recv(1) != b"c" or client.recv(1) != b"s":
            raise Failure("the relay did not carry a byte each way")
    except OSError as e:
        for s in ends:
            s.close()
        raise Failure("the quiet connection through the relay failed: %s" % e) from None
    return ends


class TurnTakingPeers:
    """The client and the server of one connection, each a thread that sends a
    16 KiB block of random bytes and then reads up to 64 KiB, both with 0.2 s
    time-outs, in a loop, like two programs that talk in turns."""

    def __init__(self, local_port, remote_port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", remote_port))
        self.listener.listen(1)
        self.listener.settimeout(DEADLINE)
        self.sockets = []
        try:
            step = "connecting to tovrel on %d" % local_port
            self.sockets.append(
                socket.create_connection(("127.0.0.1", local_port), timeout=DEADLINE)
            )
            step = "waiting for tovrel's connection on %d" % remote_port
            self.sockets.append(self.listener.accept()[0])
        except OSError as error:
            # The kernel's view tells a tovrel that never accepted from one
            # that never connected on.
            ends = [
                (local, remote, TCP_STATES.get(state, state))
                for local, remote, state, _ in tcp_table()
                if {local, remote} & {local_port, remote_port}
            ]
            for s in self.sockets + [self.listener]:
                s.close()
            raise OSError(
                "%s: %s; sockets of those ports (local, remote, state): %s" % (step, error, ends)
            ) from None
        self.stopping = threading.Event()
        self.received = [0, 0]
        self.threads = [threading.Thread(target=self.talk, args=(i,), daemon=True) for i in (0, 1)]
        for thread in self.threads:
            thread.start()

    def talk(self, side):
        s = self.sockets[side]
        s.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                s.sendall(os.urandom(16384))
            except socket.timeout:
                pass
            except OSError:
                return
            try:
                data = s.recv(65536)
                if not data:
                    return
                self.received[side] += len(data)
            except socket.timeout:
                pass
            except OSError:
                return

    def relaying(self):
        return min(self.received) > 0

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(5)
        for s in self.sockets + [self.listener]:
            s.close()


class Phase:
    """Brings a started tovrel into one phase; undo() releases what it used."""

    def __init__(self, name, relay_peer):
        self.name, self.relay_peer = name, relay_peer
        self.held = []
        self.peers = None
        self.turns = None

    def enter(self, tovrel, by_clicks):
        # The listener that never answers is bound first, so that the free
        # ports found next cannot be its port.
        unanswering = self.unanswering_listener() if self.name == "connecting" else None
        local_port, remote_port = free_ports(2)
        if self.name == "dialog":
            holder = socket.socket()
            holder.bind(("0.0.0.0", local_port))
            holder.listen(1)
            self.held.append(holder)
            tovrel.start(local_port, remote_port, by_clicks)
            dialog = find_window(DEADLINE, "Bind error", interval=0.02, pid=tovrel.process.pid)
            # Out of the way of "Quit application", as a user would move it.
            xdotool("windowmove", "--sync", dialog, 1000, 800)
            return
        if unanswering:
            remote_port = unanswering
        tovrel.start(local_port, remote_port, by_clicks)
        try:
            wait_until(
                "tovrel to listen on %d" % local_port,
                lambda: listening(local_port, tovrel.process.pid),
                DEADLINE,
                interval=0.02,
            )
        except Failure as failure:
            raise Failure("%s; %s" % (failure, tovrel.state())) from None
        if self.name == "waiting":
            return
        if self.name == "turns":
            try:
                self.turns = TurnTakingPeers(local_port, remote_port)
            except OSError as e:
                raise Failure("the peers that take turns could not connect: %s" % e) from None
            wait_until("the relay to carry both ways", self.turns.relaying, DEADLINE, interval=0.01)
            return
        if self.name == "quiet":
            self.held += quiet_connection(local_port, remote_port)
            return
        if self.name == "connecting":
            client = socket.create_connection(("127.0.0.1", local_port), timeout=DEADLINE)
            self.held.append(client)
            wait_until(
                "tovrel to be connecting",
                lambda: any(
                    remote == remote_port and state == "02" for _, remote, state, _ in tcp_table()
                ),
                DEADLINE,
                interval=0.02,
            )
            return
        self.peers = subprocess.Popen(
            [
                self.relay_peer,
                "busy",
                "--listen",
                str(remote_port),
                "--connect",
                str(local_port),
                "--send",
                self.name,
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        with waiting_for("relay_peer to relay through tovrel"):
            line = self.peers.stdout.readline()
        if line.strip() != "relaying":
            raise Failure("relay_peer: %s %s" % (line.strip(), self.peers.stderr.read().strip()))

    def unanswering_listener(self):
        """A listener that never accepts, its queue filled, so that a further
        connect stays unanswered (the system drops the SYNs)."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.held.append(listener)
        port = listener.getsockname()[1]
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            self.held.append(filler)
        time.sleep(0.05)
        return port

    def pause_before_close(self):
        """A different moment of the phase each time; with peers that take
        turns, about half a second into the relay."""
        if self.name == "turns":
            return random.uniform(0.4, 0.6)
        if self.name == "quiet":
            return random.uniform(0, 0.6)  # both before and after the relay comes to rest
        return random.uniform(0, 0.3)

    def undo(self):
        if self.turns:
            self.turns.stop()
            self.turns = None
        if self.peers:
            if self.peers.poll() is None:
                self.peers.kill()
            self.peers.communicate()
        for s in self.held:
            s.close()
        self.held, self.peers = [], None


def one_close(options, x, phase_name, method, fatal_criticals, by_clicks):
    phase = Phase(phase_name, options.relay_peer)
    tovrel = Tovrel(options.tovrel, x, fatal_criticals)
    try:
        phase.enter(tovrel, by_clicks)
        time.sleep(phase.pause_before_close())
        if tovrel.process.poll() is not None:
            raise Failure(
                "tovrel ended before the close, status %s: %s"
                % (tovrel.process.returncode, tovrel.errors().strip())
            )
        if method == "quit":
            tovrel.screen.point_at_quit()
        start = time.monotonic()
        if method == "wm":
            close_by_window_manager(x, tovrel.window)
        elif method == "delete":
            request_close(x, tovrel.window)
        else:
            tovrel.screen.press()
            # A window manager holds a click on a window until it passes it
            # on, which a busy one does late: Quit is asked for once it has.
            wait_until(
                "the click on Quit to reach tovrel",
                lambda: pointer_free(tovrel.screen.display),
                DEADLINE,
                interval=0.01,
            )
            start = time.monotonic()
        try:
            with waiting_for("tovrel to end after the close"):
                status = tovrel.process.wait(options.bound)
        except subprocess.TimeoutExpired:
            raise Failure(
                "tovrel still runs %.0f s after the close\n%s"
                % (options.bound, tovrel.why_it_runs(x))
            ) from None
        took_ms = (time.monotonic() - start) * 1000
        problems = []
        if status != 0:
            problems.append("exit status %d" % status)
        errors = tovrel.errors().strip()
        if errors:
            problems.append("standard error:\n" + errors)
        return took_ms, problems
    finally:
        tovrel.stop()
        phase.undo()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--relay-peer", required=True)
    parser.add_argument("--phases", default=",".join(PHASES))
    parser.add_argument("--rounds", type=int, default=5, help="closes of each kind per phase")
    parser.add_argument(
        "--methods",
        default=",".join(METHODS),
        help="kinds of close: wm (through the window manager), delete "
        "(WM_DELETE_WINDOW straight to the window), quit (the button)",
    )
    # A close that is lost never ends; one that ends late is slow, which the
    # printed times show.
    parser.add_argument("--bound", type=float, default=DEADLINE, help="seconds a close may take")
    parser.add_argument(
        "--load",
        type=int,
        default=0,
        help="processes that keep a core busy each while the closes run",
    )
    options = parser.parse_args()
    phases = options.phases.split(",")
    methods = options.methods.split(",")
    if (
        set(phases) - set(PHASES)
        or set(methods) - set(METHODS)
        or options.rounds <= 0
        or options.load < 0
    ):
        parser.error("phases are %s; methods %s" % (", ".join(PHASES), ", ".join(METHODS)))

    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(options.load)]
    try:
        failures = all_closes(options, phases, methods)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    if failures:
        sys.exit("%d closes failed" % failures)


def all_closes(options, phases, methods):
    """Runs every close asked for; returns how many failed."""
    # Held open throughout: the server resets when its last client leaves.
    x = xdisplay.Display()
    failures = 0
    for phase in phases:
        times = []
        for round_ in range(options.rounds):
            for method in methods:
                fatal = round_ % 2 == 1
                by_clicks = round_ % 4 < 2
                label = "%-10s %-6s round %d %s%s" % (
                    phase,
                    method,
                    round_,
                    "clicks" if by_clicks else "keys  ",
                    " G_DEBUG=fatal-criticals" if fatal else "",
                )
                try:
                    took_ms, problems = one_close(options, x, phase, method, fatal, by_clicks)
                except Failure as failure:
                    took_ms, problems = None, [str(failure)]
                if took_ms is not None:
                    times.append(took_ms)
                shown = "%.1f ms" % took_ms if took_ms is not None else "-"
                print(
                    "%s: %s%s"
                    % (label, shown, "" if not problems else "  FAIL: " + "; ".join(problems)),
                    flush=True,
                )
                failures += bool(problems)
        if times:
            print(
                "%s: %d closes, median %.1f ms, max %.1f ms"
                % (phase, len(times), statistics.median(times), max(times)),
                flush=True,
            )
    return failures


if __name__ == "__main__":
    main()
