"""Runs tovrel on an X display and drives it the way a user does: real
pointer and key events fill its entries and press its buttons. A small HTTP
server on loopback is the remote end, and curl, the client, uploads a file
and downloads another through the relay over one connection, so both
counters move.

Used by the end-to-end test (tests/tovrel) and by tools/demo.sh. As a
program (PYTHONPATH holding tests/):

  python3 -m desktop.tovrel walk --tovrel PATH [--rate BYTES/S] [--size BYTES]
      [--shot-during FILE] [--shot-after FILE] [--workdir DIR]
    does the walk-through once under DISPLAY and quits tovrel from its
    "Quit application" button;
  python3 -m desktop.tovrel serve --dir DIR --port-file FILE
    runs the demo server alone until it is stopped;
  python3 -m desktop.tovrel fill --local-port N --remote-port N
    types the three entries (Remote IP 127.0.0.1) of the tovrel window that
    is open on DISPLAY, or will be within --timeout seconds.

Every wait is bounded; the processes it starts are stopped when it ends,
whatever happens.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from desktop.httpserver import DOWNLOAD_NAME, DemoServer, curl_both_ways, without_proxies
from desktop.ports import free_port, listening
from desktop.processes import stop_process
from desktop.screen import click_taken, keys_after_click, visible_windows, xdotool
from desktop.waiting import DEADLINE, Failure, wait_until, waiting_for

TITLE = "Tcp Proxy Version 1.0"
# Where the buttons are, from the window's right and bottom edges; the
# table fixes the window's layout.
START_FROM_RIGHT, CLEAR_FROM_RIGHT, QUIT_FROM_RIGHT, BUTTONS_FROM_BOTTOM = 337, 207, 30, 42


def start_tovrel_without_gtk_modules(path, stderr=subprocess.DEVNULL):
    """tovrel started without the GTK modules the environment may name, so that
    only the tests that ask for an accessibility bridge load one."""
    env = {k: v for k, v in os.environ.items() if k != "GTK_MODULES"}
    return subprocess.Popen(
        [path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr
    )


def find_window(timeout=DEADLINE, title=TITLE, interval=0.05, pid=None):
    """The id of tovrel's main window (or the window named `title`), once it
    is mapped; of process `pid` alone if given. Without it, a window of a
    tovrel that has just ended may still be found, since the X server
    destroys it only once it has seen the connection close."""
    return wait_until(
        f'a window named "{title}"',
        lambda: (visible_windows(title, pid) or [None])[0],
        timeout,
        interval,
    )


def type_entries(local_port, remote_ip, remote_port, delay=20):
    """Types the three entries, from "Local port", which the caller has just
    clicked into: the keys follow once tovrel has the click and the focus
    (a window manager may hand the click on late)."""
    click_taken()
    type_texts(local_port, remote_ip, remote_port, delay)


def type_texts(local_port, remote_ip, remote_port, delay=20):
    """Types the three entries from "Local port", which has the focus. Each
    text replaces what the entry held: Ctrl+A selects the first, and an
    entry reached with Tab selects its text itself. "--" lets a text begin
    with "-"."""
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", delay, "--", local_port)
    xdotool("key", "Tab")
    xdotool("type", "--delay", delay, "--", remote_ip)
    xdotool("key", "Tab")
    xdotool("type", "--delay", delay, "--", remote_port)


def press_start_after_entries():
    """From "Remote port", Tab passes the two counters and reaches "Start
    listening"; space presses it."""
    xdotool("key", "Tab", "Tab", "Tab", "space")


class TovrelWindow:
    """tovrel's window on the screen. Its widgets are placed by a table, so
    they are reached from the window's edges: the entries sit at the right,
    "Quit application" ends the button row right above the status bar."""

    def __init__(self, window_id):
        self.window_id = window_id
        geometry = dict(
            line.split("=", 1)
            for line in xdotool("getwindowgeometry", "--shell", window_id).split()
        )
        self.width, self.height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])

    def click(self, x, y):
        xdotool("mousemove", "--window", self.window_id, x, y, "click", "1")

    def fill(self, local_port, remote_ip, remote_port):
        """Types the three entries, starting with a click into "Local port";
        the keys follow once tovrel has the click and the focus, and all of
        them again when another window takes the focus (keys_after_click).
        Without a window manager (the headless demo) nobody gives the window
        the focus when it maps or is clicked, and once another program's
        window has gone the focus may be nowhere, so it is given here before
        each click, as a desktop would."""

        def click():
            xdotool("windowfocus", self.window_id)
            self.click(self.width - 60, 16)

        keys_after_click(
            self.window_id, click, lambda: type_texts(local_port, remote_ip, remote_port)
        )

    def press_start_after_fill(self):
        press_start_after_entries()

    def press_quit(self):
        self.click(self.width - QUIT_FROM_RIGHT, self.height - BUTTONS_FROM_BOTTOM)

    def screenshot(self, path):
        """The window alone, cut from the screen."""
        geometry = dict(
            line.split("=", 1)
            for line in xdotool("getwindowgeometry", "--shell", self.window_id).split()
        )
        crop = f"{self.width}x{self.height}+{geometry['X']}+{geometry['Y']}"
        subprocess.run(
            ["import", "-window", "root", "-crop", crop, "+repage", path],
            check=True,
            timeout=30,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        return path


def dismiss_dialog(title):
    """Presses OK on the GTK dialog titled `title`, if one is shown."""
    found = visible_windows(title)
    for dialog in found:
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "--window", dialog, "Return")
    return bool(found)


def start_listening(window, tovrel, remote_port, avoid, log, tries=5):
    """Fills the entries with a free local port and presses Start until tovrel
    itself listens there. Another program may take a port between the moment
    it is found free and tovrel's bind; tovrel then says "Bind error", which
    is answered, and the next try takes another port."""
    for _ in range(tries):
        local_port = free_port(avoid=avoid)
        log(
            f"typing Local port {local_port}, Remote IP 127.0.0.1, Remote port {remote_port}"
            ' and pressing "Start listening"'
        )
        window.fill(local_port, "127.0.0.1", remote_port)
        window.press_start_after_fill()

        def outcome():
            if listening(local_port, tovrel.pid):
                return "listening"
            if visible_windows("Bind error"):
                return "bind error"
            return None

        if wait_until(f"tovrel to listen on port {local_port}", outcome, DEADLINE) == "listening":
            return local_port
        log(f"port {local_port} was taken before tovrel could bind it; trying another")
        wait_until(
            "the Bind error dialog to close",
            lambda: not dismiss_dialog("Bind error"),
            DEADLINE,
            interval=0.3,
        )
        time.sleep(0.3)  # Start turns sensitive again once the dialog has gone
    raise Failure(f"tovrel found no free local port in {tries} tries")


def start_tovrel(path, log_path=None):
    log = open(log_path, "w") if log_path else subprocess.DEVNULL
    try:
        return subprocess.Popen(
            [path],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            env=without_proxies(),
        )
    finally:
        if log_path:
            log.close()


def walk(
    tovrel_path,
    workdir,
    size=3 * 1024 * 1024 + 777,
    upload_size=None,
    rate=None,
    shot_during=None,
    shot_after=None,
    log=print,
):
    """Starts tovrel and the server, fills the entries, presses Start, runs
    curl both ways through the relay, then presses "Quit application".
    Returns a dict with what came through and how tovrel ended; raises
    Failure (after a screenshot into `workdir`) when a step goes wrong."""
    upload_size = size if upload_size is None else upload_size
    served = tempfile.mkdtemp(prefix="tovrel-demo-")
    sample, upload = os.urandom(size), os.urandom(upload_size)
    with open(os.path.join(served, DOWNLOAD_NAME), "wb") as f:
        f.write(sample)
    upload_file = os.path.join(served, "to-upload")
    with open(upload_file, "wb") as f:
        f.write(upload)
    server = DemoServer(served)
    tovrel = None
    try:
        log("starting tovrel")
        tovrel = start_tovrel(tovrel_path, os.path.join(workdir, "tovrel.log"))
        window = TovrelWindow(find_window())
        local_port = start_listening(window, tovrel, server.port, {server.port}, log)

        fetched_path = os.path.join(served, "fetched")
        command = curl_both_ways(local_port, upload_file, "demo-upload", fetched_path, rate)
        log(
            f"curl: uploading {upload_size} and downloading {size} bytes through the relay"
            + (f" at {rate} bytes/s" if rate else "")
        )
        client = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            env=without_proxies(),
        )
        try:
            if shot_during:
                # Half-way through the upload, when the first counter is busy.
                time.sleep(min(2.0, upload_size / rate / 2) if rate else 0.2)
                window.screenshot(shot_during)
                log(f"screenshot while it runs: {shot_during}")
            with waiting_for("curl's transfer through the relay to end"):
                _, errors = client.communicate(timeout=150)
        except subprocess.TimeoutExpired:
            raise Failure("curl did not finish within 150 s") from None
        finally:
            stop_process(client)
        if client.returncode != 0:
            raise Failure(f"curl ended with status {client.returncode}: {errors.strip()}")
        with open(fetched_path, "rb") as f:
            fetched = f.read()
        try:
            uploaded = server.uploaded("demo-upload")
        except OSError:
            uploaded = b""
        still_listening = listening(local_port, tovrel.pid)
        if shot_after:
            time.sleep(0.3)  # the last counter update reaches the screen
            window.screenshot(shot_after)
            log(f"screenshot after the transfer: {shot_after}")

        log('pressing "Quit application"')
        window.press_quit()
        try:
            with waiting_for('tovrel to end after "Quit application"'):
                status = tovrel.wait(10)
        except subprocess.TimeoutExpired:
            raise Failure('tovrel did not end within 10 s of "Quit application"') from None
        return {
            "status": status,
            "sent": sample,
            "fetched": fetched,
            "upload": upload,
            "uploaded": uploaded,
            "still_listening": still_listening,
        }
    except Exception:
        try:
            subprocess.run(
                ["import", "-window", "root", os.path.join(workdir, "failure.png")],
                timeout=30,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        except Exception:
            pass
        raise
    finally:
        if tovrel:
            stop_process(tovrel)
        server.stop()
        shutil.rmtree(served, ignore_errors=True)


def problems_of(result):
    """Everything in a walk's result that a good relay would not have done."""
    problems = []
    if result["fetched"] != result["sent"]:
        problems.append(
            f"downloaded {len(result['fetched'])} bytes that differ from the "
            f"{len(result['sent'])} served"
        )
    if result["uploaded"] != result["upload"]:
        problems.append(
            f"the server stored {len(result['uploaded'])} bytes that differ from "
            f"the {len(result['upload'])} uploaded"
        )
    if result["still_listening"]:
        problems.append("tovrel still listens after serving its one client")
    if result["status"] != 0:
        problems.append(f"tovrel exited with {result['status']} after \"Quit application\"")
    return problems


# ---------------------------------------------------------------- commands


def serve(directory, port_file):
    server = DemoServer(directory, quiet=False)
    with open(port_file + ".new", "w") as f:
        f.write(f"{server.port}\n")
    os.rename(port_file + ".new", port_file)  # readers never see half a number
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    server.stop()
    return 0


def main():
    # A stop from outside (timeout, Ctrl-C) still runs the clean-up above.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser(description="Drives tovrel and its demo server.")
    commands = parser.add_subparsers(dest="command", required=True)
    walk_parser = commands.add_parser("walk")
    walk_parser.add_argument("--tovrel", required=True)
    walk_parser.add_argument("--size", type=int, default=4 * 1024 * 1024)
    walk_parser.add_argument("--rate", type=int, help="curl's limit, bytes per second")
    walk_parser.add_argument("--shot-during")
    walk_parser.add_argument("--shot-after")
    walk_parser.add_argument("--workdir", default=".")
    serve_parser = commands.add_parser("serve")
    serve_parser.add_argument("--dir", required=True)
    serve_parser.add_argument("--port-file", required=True)
    fill_parser = commands.add_parser("fill")
    fill_parser.add_argument("--local-port", type=int, required=True)
    fill_parser.add_argument("--remote-port", type=int, required=True)
    fill_parser.add_argument("--timeout", type=float, default=20)
    options = parser.parse_args()

    try:
        if options.command == "serve":
            return serve(options.dir, options.port_file)
        if options.command == "fill":
            window = TovrelWindow(find_window(options.timeout))
            window.fill(options.local_port, "127.0.0.1", options.remote_port)
            return 0
        result = walk(
            options.tovrel,
            options.workdir,
            options.size,
            rate=options.rate,
            shot_during=options.shot_during,
            shot_after=options.shot_after,
        )
    except Failure as failure:
        print(f"tovrel walk-through failed: {failure}", file=sys.stderr)
        return 1
    problems = problems_of(result)
    for problem in problems:
        print(f"tovrel walk-through failed: {problem}", file=sys.stderr)
    if not problems:
        print(
            f"relayed {len(result['upload'])} bytes up and {len(result['sent'])} bytes down "
            "unchanged; tovrel exited 0"
        )
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
