"""The demo's filler (python3 -m desktop.tovrel fill, as tools/demo.sh runs
it) fills tovrel's three entries under a window manager while another
program takes the focus from tovrel's window, once:

  mapped-at-click  a window that the window manager maps as it hands the
                   filler's click on, as velmora's window does when velmora
                   starts beside tovrel: the window manager gives it the
                   focus after the click. The window manager is stopped
                   across the click and the map, which puts them in that
                   order every time.
  taken-by-keys    a window that holds the focus first and takes it back
                   itself as the first key reaches tovrel.

Then "Start listening" is clicked: tovrel must listen on the local port
typed and relay its client to the remote port typed, which a server here
holds. Runs under tests/with-x.sh --wm, which names the window manager's
process in ZARNEX_WM_PID.

Usage: fill_focus_test.py --tovrel PATH --case NAME"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from Xlib import X, display as xdisplay
from Xlib.ext import ge, xinput

from desktop.ports import free_port, listening_ports
from desktop.processes import stop_process
from desktop.screen import visible_windows, xdotool
from desktop.tovrel import (
    BUTTONS_FROM_BOTTOM,
    START_FROM_RIGHT,
    TovrelWindow,
    find_window,
    start_tovrel,
)
from desktop.waiting import DEADLINE, Failure, wait_until


def other_window(display):
    """A window of this test's own, mapped, the one that takes the focus."""
    screen = display.screen()
    window = screen.root.create_window(
        40, 40, 300, 200, 0, screen.root_depth, background_pixel=screen.white_pixel
    )
    window.set_wm_name("Another program")
    window.map()
    display.sync()
    return window


def has_focus(display, window):
    focus = display.get_input_focus().focus
    return getattr(focus, "id", None) == window.id


class MappedAtClick:
    """The filler's click is held by the stopped window manager, the other
    window is mapped behind it, and the window manager goes on. The press
    is told by the X server's raw event, which every client that asks gets;
    a probe grab of the pointer could itself take the press from the window
    manager."""

    def __init__(self, tovrel_window):
        self.display = xdisplay.Display()
        self.display.screen().root.xinput_select_events(
            [(xinput.AllDevices, xinput.RawButtonPressMask)]
        )
        self.display.sync()

    def pressed(self):
        while self.display.pending_events():
            happened = self.display.next_event()
            if happened.type == ge.GenericEventCode and happened.evtype == xinput.RawButtonPress:
                return True
        return False

    def start(self, run_filler):
        wm = int(os.environ["ZARNEX_WM_PID"])
        os.kill(wm, signal.SIGSTOP)
        try:
            filler = run_filler()
            wait_until(
                "the filler's click to be held by the stopped window manager",
                lambda: self.pressed() or filler.poll() is not None,
                DEADLINE,
                interval=0.01,
            )
            if filler.poll() is not None:
                raise Failure(f"the filler ended before it clicked, status {filler.returncode}")
            other_window(self.display)
        finally:
            os.kill(wm, signal.SIGCONT)
        return filler

    def finish(self):
        self.display.close()


def descendants(window):
    found, stack = [], [window]
    while stack:
        window = stack.pop()
        found.append(window)
        stack.extend(window.query_tree().children)
    return found


class TakenByKeys:
    """The other window holds the focus, then takes it back once, when the
    first key reaches tovrel's window (a key is seen by every client that
    asks for it on the window that has the focus)."""

    def __init__(self, tovrel_window):
        self.display = xdisplay.Display()
        self.window = other_window(self.display)
        wait_until(
            "the other window to have the focus",
            lambda: has_focus(self.display, self.window),
            DEADLINE,
        )
        tovrel = self.display.create_resource_object("window", int(tovrel_window))
        for part in descendants(tovrel):
            part.change_attributes(event_mask=X.KeyPressMask)
        self.display.sync()
        self.taken, self.done = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self.take_on_first_key)
        self.thread.start()

    def take_on_first_key(self):
        while not self.done.is_set():
            while self.display.pending_events():
                if self.display.next_event().type == X.KeyPress:
                    self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
                    self.display.sync()
                    self.taken.set()
                    return
            time.sleep(0.002)

    def start(self, run_filler):
        return run_filler()

    def finish(self):
        self.done.set()
        self.thread.join()
        self.display.close()
        if not self.taken.is_set():
            raise Failure("no key of the filler reached tovrel's window")


CASES = {"mapped-at-click": MappedAtClick, "taken-by-keys": TakenByKeys}


def check_relay(tovrel, window_id, local_port, server):
    """Clicks "Start listening"; tovrel must listen on `local_port` alone and
    relay a client to the server."""
    window = TovrelWindow(window_id)
    window.click(window.width - START_FROM_RIGHT, window.height - BUTTONS_FROM_BOTTOM)

    def outcome():
        if visible_windows("Invalid entry", tovrel.pid):
            return 'showed "Invalid entry"'
        ports = listening_ports(tovrel.pid)
        return ports and f"listened on {sorted(ports)}"

    found = wait_until(f"tovrel to listen on port {local_port}", outcome, DEADLINE)
    if found != f"listened on {[local_port]}":
        raise Failure(f'after "Start listening" tovrel {found}, not on port {local_port} alone')
    with socket.create_connection(("127.0.0.1", local_port), timeout=DEADLINE):
        server.settimeout(DEADLINE)
        try:
            relayed, _ = server.accept()
        except socket.timeout:
            raise Failure("tovrel did not connect to the remote port typed") from None
        relayed.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--case", choices=CASES, required=True)
    options = parser.parse_args()

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    remote_port = server.getsockname()[1]
    local_port = free_port({remote_port})
    tovrel = start_tovrel(options.tovrel)
    filler = case = None
    try:
        window_id = find_window(pid=tovrel.pid)
        xdotool("windowfocus", "--sync", window_id)
        case = CASES[options.case](window_id)
        filler = case.start(
            lambda: subprocess.Popen(
                [
                    "/usr/bin/python3",
                    "-m",
                    "desktop.tovrel",
                    "fill",
                    "--local-port",
                    str(local_port),
                    "--remote-port",
                    str(remote_port),
                ],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
        )
        try:
            said, _ = filler.communicate(timeout=2 * DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"the filler still ran after {2 * DEADLINE} s") from None
        if filler.returncode != 0:
            raise Failure(f"the filler failed, status {filler.returncode}: {said.strip()}")
        ending, case = case, None
        ending.finish()
        check_relay(tovrel, window_id, local_port, server)
    except Failure as failure:
        sys.exit(f"FAIL {options.case}: {failure}")
    finally:
        if filler is not None:
            stop_process(filler)
        if case is not None:
            try:
                case.finish()
            except Failure:
                pass
        stop_process(tovrel)
        server.close()
    print(f"{options.case}: tovrel filled, listening and relaying")


if __name__ == "__main__":
    main()
