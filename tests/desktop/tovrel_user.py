"""tovrel used as a person uses it, under a window manager: the entries
typed with the keyboard, "Start listening" and a dialog's OK clicked with
the mouse (XTEST), and what tovrel shows (its status text, its relay
dialogs, its counters) read back from the X server's pixels. A text is
recognised by comparison with the same text drawn by tovrel's own window
code: tovrel_screen_reference, a test program built beside tovrel, shows
the window with a given status text or a relay dialog with a given text.
Needs DISPLAY with a window manager (tests/with-x.sh --wm), xdotool, ss and
python3-xlib."""

import argparse
import os
import subprocess
import tempfile
import time

from Xlib import X, display as xdisplay

from desktop.ports import listening_ports
from desktop.processes import stop_process, window_not_shown
from desktop.screen import pointer_free, visible_windows
from desktop.tovrel import (
    BUTTONS_FROM_BOTTOM,
    START_FROM_RIGHT,
    TITLE,
    start_tovrel_without_gtk_modules,
    type_entries,
)
from desktop.tovrel_screen import TovrelScreen, window_place
from desktop.waiting import DEADLINE, Failure, wait_until, waiting_for

# The status bar's text, from the window's bottom edge, short of the grip.
STATUS_FROM_BOTTOM, STATUS_HEIGHT, STATUS_LEFT, STATUS_TO_RIGHT = 22, 13, 8, 40
# A relay dialog: its icon and text lie above its button row; OK sits at
# the bottom right.
DIALOG_TEXT_HEIGHT = 70
OK_FROM_RIGHT, OK_FROM_BOTTOM = 55, 28


def windows_of(pid, title):
    """Ids of the mapped windows of process `pid` named exactly `title`."""
    return [int(w) for w in visible_windows(title, pid)]


def grab(display, left, top, width, height):
    return display.screen().root.get_image(left, top, width, height, X.ZPixmap, 0xFFFFFFFF).data


def framed_window(display, pid, title, timeout):
    """The window once the window manager has put it into its frame."""
    window = wait_until(
        f'a window "{title}" of process {pid}',
        lambda: (windows_of(pid, title) or [None])[0],
        timeout,
        interval=0.02,
    )
    wait_until(
        "the window inside its frame",
        lambda: window_place(display, window)[1] > 0,
        DEADLINE,
        interval=0.02,
    )
    return window


def quiet_picture(what, read, quiet=0.5, timeout=DEADLINE, inked=True):
    """What `read` gives once it has stayed the same for `quiet` seconds,
    read every 20 ms, and (when `inked`) shows some ink; for pictures of
    which nothing is known beforehand (the references, a status kept). The
    picture the test waits for is then waited for itself (wait_until)."""
    last, since = None, None

    def quiet_for_long():
        nonlocal last, since
        now = read()
        if now != last:
            last, since = now, time.monotonic()
            return False
        if time.monotonic() - since < quiet:
            return False
        return not inked or any(b < 110 for b in now[1::4])

    wait_until(what, quiet_for_long, timeout, interval=0.02)
    return last


def status_area(display, window):
    left, top, width, height = window_place(display, window)
    return grab(
        display,
        left + STATUS_LEFT,
        top + height - STATUS_FROM_BOTTOM,
        width - STATUS_LEFT - STATUS_TO_RIGHT,
        STATUS_HEIGHT,
    )


def dialog_text_area(display, dialog):
    left, top, width, _ = window_place(display, dialog)
    return grab(display, left, top, width, DIALOG_TEXT_HEIGHT)


class References:
    """Status texts and dialogs as tovrel draws them, each drawn once by the
    reference program on this display and kept."""

    def __init__(self, display, program):
        self.display, self.program = display, program
        self.statuses, self.dialogs = {}, {}

    def _drawn(self, args, read):
        errors = tempfile.TemporaryFile()
        process = subprocess.Popen(
            [self.program, *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=errors,
        )
        try:
            return read(process.pid)
        except Failure as failure:
            ended = process.poll()
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip()
            raise Failure(
                f"{failure}; the reference program "
                + (f"ended with status {ended}" if ended is not None else "still ran")
                + (f", standard error: {said}" if said else "")
            ) from None
        finally:
            stop_process(process)
            errors.close()

    def _agreed(self, what, args, read, timeout=120):
        """The picture of `what` once two reference programs, each run
        afresh, have drawn the same: a picture read while the program was
        still painting (a sanitizer build can pause long half-way through a
        dialog) would spoil every comparison made with it, and two programs
        are not caught at the same point of their painting."""
        deadline = time.monotonic() + timeout
        pictures = []
        while time.monotonic() < deadline:
            picture = self._drawn(args, read)
            if picture in pictures:
                return picture
            pictures.append(picture)
        raise Failure(
            f"no two drawings of {what} by the reference program agreed " f"within {timeout} s"
        )

    def status(self, text):
        if text not in self.statuses:

            def read(pid):
                window = framed_window(self.display, pid, TITLE, DEADLINE)
                return quiet_picture(
                    f'the reference status "{text}"', lambda: status_area(self.display, window)
                )

            self.statuses[text] = self._agreed(f'the status "{text}"', ["--status", text], read)
        return self.statuses[text]

    def dialog(self, title, text):
        if (title, text) not in self.dialogs:

            def read(pid):
                dialog = framed_window(self.display, pid, title, DEADLINE)
                return quiet_picture(
                    f'the reference dialog "{title}"',
                    lambda: dialog_text_area(self.display, dialog),
                )

            self.dialogs[title, text] = self._agreed(
                f'the dialog "{title}"', ["--dialog", title, text.replace("\n", "\\n")], read
            )
        return self.dialogs[title, text]


class Tovrel:
    """The real program, its window found and framed."""

    def __init__(self, path, display, references):
        self.display, self.references = display, references
        self.stderr = tempfile.TemporaryFile()
        self.process = start_tovrel_without_gtk_modules(path, stderr=self.stderr)
        try:
            self.window = framed_window(display, self.process.pid, TITLE, DEADLINE)
        except Failure as failure:
            ended = self.process.poll()
            inside = window_not_shown(display, self.process.pid) if ended is None else []
            self.stop()
            self.stderr.seek(0)
            errors = self.stderr.read().decode(errors="replace").strip()
            raise Failure(
                f"{failure}; tovrel "
                + (f"ended with status {ended}" if ended is not None else "still ran")
                + (f", standard error: {errors}" if errors else "")
                + "".join("\n" + line for line in inside)
            ) from None
        self.screen = TovrelScreen(display, self.window)

    def start(self, local_port, remote_ip, remote_port):
        """Types the three entries and clicks "Start listening"."""
        self.screen.click(self.screen.width - 60, 16)  # into "Local port"; the keys wait for it
        type_entries(local_port, remote_ip, remote_port, delay=2)
        self.screen.click(
            self.screen.width - START_FROM_RIGHT, self.screen.height - BUTTONS_FROM_BOTTOM
        )

    def status(self):
        return status_area(self.display, self.window)

    def steady_status(self):
        """The status bar's picture once it has stopped changing: a window
        uncovered a moment ago (a dialog closed or moved) is repainted late
        on a busy machine, and its area shows the bare background meanwhile."""
        return quiet_picture("the status bar to be painted", self.status, inked=False)

    def status_shows(self, picture, timeout=DEADLINE):
        """True once the status bar shows `picture`, within the deadline."""
        try:
            wait_until(
                "the status bar's picture", lambda: self.status() == picture, timeout, interval=0.02
            )
        except Failure:
            return False
        return True

    def wait_status(self, text, timeout=DEADLINE):
        """Waits until the status bar shows `text`."""
        wanted = self.references.status(text)
        try:
            wait_until(
                f'the status bar to show "{text}"',
                lambda: self.status() == wanted,
                timeout,
                interval=0.02,
            )
        except Failure:
            self.screenshot("status")
            raise

    def dialog(self, title, timeout=DEADLINE):
        return framed_window(self.display, self.process.pid, title, timeout)

    def dialog_shows(self, dialog, title, text, timeout=DEADLINE):
        """True once the dialog shows what the reference dialog shows."""
        wanted = self.references.dialog(title, text)
        try:
            wait_until(
                f'the "{title}" dialog to show its text',
                lambda: dialog_text_area(self.display, dialog) == wanted,
                timeout,
                interval=0.02,
            )
        except Failure:
            return False
        return True

    def click_ok(self, dialog, title):
        on_dialog = TovrelScreen(self.display, dialog)
        on_dialog.click(on_dialog.width - OK_FROM_RIGHT, on_dialog.height - OK_FROM_BOTTOM)
        wait_until(
            f'the "{title}" dialog to close',
            lambda: not windows_of(self.process.pid, title),
            DEADLINE,
            interval=0.02,
        )

    def counter_shows(self, name, value):
        """True once the counter `name` ("local stats" or "remote stats")
        shows `value` (TovrelScreen.counter_shows)."""
        return self.screen.counter_shows(name, value)

    def listening_ports(self):
        return listening_ports(self.process.pid)

    def screenshot(self, what):
        path = os.path.join(os.getcwd(), f"tovrel-{what}-failure.png")
        subprocess.run(
            ["import", "-window", "root", path],
            timeout=30,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        return path

    def quit(self):
        """Clicks "Quit application"; returns the exit status and what
        tovrel wrote on its standard error."""
        self.screen.point_at_quit()
        self.screen.press()
        # A busy window manager passes the click on late.
        wait_until(
            "the click on Quit to reach tovrel",
            lambda: pointer_free(self.display),
            DEADLINE,
            interval=0.01,
        )
        try:
            with waiting_for('tovrel to end after "Quit application"'):
                status = self.process.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f'tovrel still runs {DEADLINE} s after "Quit application"') from None
        self.stderr.seek(0)
        return status, self.stderr.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def program_options():
    """The user tests' command line: --tovrel PATH --reference PATH."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--reference", required=True)
    return parser.parse_args()


def run_table(tovrel_path, reference_path, rows, expected=(Failure,)):
    """Runs each (label, check) row against one tovrel, check(tovrel) giving
    the problems it saw, and prints a line a row. A row that fails, or
    raises one of `expected`, leaves the next row a fresh tovrel, not what
    that one was left doing. Ends with "Quit application": exit status 0,
    nothing on tovrel's standard error. Returns how many rows failed."""
    display = xdisplay.Display()
    references = References(display, reference_path)
    tovrel = Tovrel(tovrel_path, display, references)
    failures = 0
    try:
        for label, check in rows:
            try:
                problems = check(tovrel)
            except expected as failure:
                problems = [repr(failure) if isinstance(failure, OSError) else str(failure)]
            if tovrel.process.poll() is not None:
                problems.append(f"tovrel ended, status {tovrel.process.returncode}")
            print(
                f"{label}: {'ok' if not problems else 'FAIL: ' + '; '.join(problems)}", flush=True
            )
            if problems:
                failures += 1
                tovrel.stop()
                tovrel = Tovrel(tovrel_path, display, references)
        status, errors = tovrel.quit()
        if status != 0 or errors.strip():
            print(f"FAIL: tovrel exited {status}; standard error: {errors.strip()}")
            failures += 1
    finally:
        tovrel.stop()
    return failures
