"""Runs velmora against velmora-client-sim on an X display and drives it the
way a user does: real pointer and key events at the places where the form
puts its widgets, found on the screen at run time.

Used by the end-to-end tests (tests/velmora-e2e) and by tools/demo.sh. As a
program (PYTHONPATH holding tests/) it does the walk-through once:

  python3 -m desktop.velmora --velmora PATH --sim PATH [--device NAME]... \
      [--unmount INDEX] [--screenshot FILE] [--box-screenshot FILE] \
      [--menu-screenshot FILE] [--workdir DIR]

Before it picks a row it presses "Unmount device" with no current item and
answers the "Unmount device" box that this must raise.

It needs DISPLAY, a tray host on that display (trayer), xdotool and
python3-xlib. Every wait is bounded; the processes it starts are stopped
when it ends, whatever happens.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display as xdisplay

from desktop.processes import stop_process
from desktop.screen import Screen
from desktop.waiting import DEADLINE, Failure, wait_until


# ---------------------------------------------------------------- processes


class ClientSim:
    """velmora-client-sim in the background, its output collected line by line."""

    def __init__(self, path, channel_dir, args=(), log_path=None, prefix=()):
        """`prefix`: a command to run it through, such as setpriv."""
        self.lines = []
        self._lock = threading.Lock()
        self._log = open(log_path, "w", encoding="utf-8", errors="replace") if log_path else None
        self.process = subprocess.Popen(
            [*prefix, path, "--dir", channel_dir, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            text=True,
            encoding="utf-8",
            errors="replace",
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            with self._lock:
                self.lines.append(line)
            if self._log:
                self._log.write(line + "\n")
                self._log.flush()

    def mark(self):
        """Where the next wait_line starts looking."""
        with self._lock:
            return len(self.lines)

    def count(self, line):
        """How many lines so far are exactly `line`."""
        with self._lock:
            return self.lines.count(line)

    def wait_line(self, pattern, timeout, start=0):
        """The first line from `start` on that matches `pattern` (a regex)."""
        regex = re.compile(pattern)

        def find():
            # Asked before the search: a reader that had ended by then had
            # appended every line, so a line not found then never comes.
            ended = not self._reader.is_alive()
            with self._lock:
                for line in self.lines[start:]:
                    if regex.search(line):
                        return line
            if ended:
                status = self.process.poll()
                raise Failure(
                    (
                        f"the stand-in ended with status {status}"
                        if status is not None
                        else "the stand-in closed its output"
                    )
                    + f" before it printed /{pattern}/; it printed: {self.lines}"
                )
            return None

        return wait_until(f"the stand-in to print /{pattern}/", find, timeout)

    def stop(self):
        stop_process(self.process)
        self._reader.join(2)
        self.process.stdout.close()
        if self._log:
            self._log.close()
            self._log = None
        return self.process.returncode


def private_channel_dir():
    """A fresh folder of mode 0700 for the channel socket."""
    path = tempfile.mkdtemp(prefix="velmora-vc-")
    os.chmod(path, 0o700)
    return path


class VelmoraRun:
    """velmora started against a stand-in of its own in a private channel
    folder, both programs' output kept in `workdir`. Returns once velmora
    holds the channel; stop() ends whatever still runs."""

    def __init__(
        self, velmora_path, sim_path, workdir, sim_args=(), environment=None, on_listening=None
    ):
        self.channel_dir = private_channel_dir()
        self.sim = None
        self.velmora = None
        try:
            self.sim = ClientSim(
                sim_path, self.channel_dir, list(sim_args), os.path.join(workdir, "client-sim.log")
            )
            self.sim.wait_line(r"^listening on ", DEADLINE)
            if on_listening:
                # The connections it made are told apart from velmora's own by
                # having been printed first.
                opened = on_listening(self.channel_dir) or 0
                wait_until(
                    "the stand-in to print the connections made before velmora",
                    lambda: self.sim.count("connected") >= opened,
                    DEADLINE,
                )
            mark = self.sim.mark()
            environment = dict(
                os.environ if environment is None else environment, ZARNEX_VC_DIR=self.channel_dir
            )
            with open(os.path.join(workdir, "velmora.log"), "w") as velmora_log:
                self.velmora = subprocess.Popen(
                    [velmora_path],
                    env=environment,
                    stdin=subprocess.DEVNULL,
                    stdout=velmora_log,
                    stderr=subprocess.STDOUT,
                )
            self.sim.wait_line(r"^connected$", DEADLINE, mark)
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def running(self):
        return self.velmora.poll() is None

    def wait_exit(self, timeout, after):
        """velmora's exit status; fails when it has not ended within `timeout`
        seconds of `after` (what should have ended it)."""
        try:
            return self.velmora.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"velmora did not end within {timeout:g} s of {after}") from None

    def stop(self):
        if self.velmora:
            stop_process(self.velmora)
        if self.sim:
            self.sim.stop()
        shutil.rmtree(self.channel_dir, ignore_errors=True)


# ---------------------------------------------------------------- velmora

# The form's fixed geometry, relative to the first tab page.
LIST = (10, 10, 321, 221)
BTN_REFRESH = (350, 10, 141, 27)
BTN_UNMOUNT = (350, 60, 141, 27)
WINDOW_SIZE = (541, 355)
# Titles of every message box velmora can raise; none belongs to a good run.
BOX_TITLES = ("Open virtual channel", "Get device list", "Unmount device", "Unmount error")


class VelmoraWindow:
    """velmora's main window on the screen, with its widgets located."""

    _frame = 1  # the list's frame, in pixels

    def __init__(self, screen, window_id):
        self.screen = screen
        self.window_id = window_id
        self.x, self.y, self.width, self.height = screen.geometry(window_id)
        # The list's inside is the one large white area of the window; its
        # frame is a pixel or two wide, so the page lies 10 + frame up-left.
        corner = wait_until("the device list to be drawn", self._find_list, DEADLINE, 0.2)
        self.list_inside = corner
        self.page = (corner[0] - LIST[0] - self._frame, corner[1] - LIST[1] - self._frame)

    def _grab(self):
        return self.screen.grab(self.x, self.y, self.width, self.height)

    def _find_list(self):
        return self._grab().white_area(LIST[2] - 20, LIST[3] - 20)

    def _centre(self, rect):
        return (
            self.x + self.page[0] + rect[0] + rect[2] // 2,
            self.y + self.page[1] + rect[1] + rect[3] // 2,
        )

    def press_refresh(self):
        self.screen.click(*self._centre(BTN_REFRESH))

    def press_unmount(self, repeat=1, delay_ms=100):
        self.screen.click(*self._centre(BTN_UNMOUNT), repeat, delay_ms)

    def _list_image(self):
        """The list's inside, a little in from its frame."""
        x, y = self.list_inside
        width, height = LIST[2] - 2 * self._frame - 4, LIST[3] - 2 * self._frame - 4
        return self.screen.grab(self.x + x + 2, self.y + y + 2, width, height)

    def text_rows(self):
        """The rows of the list that show text, as (top, bottom) in the list."""
        image = self._list_image()
        return image.bands(0, image.width - 20, 0, image.height, image.is_ink)

    def highlighted_rows(self):
        """Row spans painted in a selection colour, measured at the list's
        right edge, where no short name reaches."""
        image = self._list_image()
        x = image.width - 4
        return image.bands(x, x + 1, 0, image.height, lambda px, py: not image.is_white(px, py))

    def click_list_at(self, y_in_list):
        """Clicks near the left of the list, `y_in_list` as in text_rows()."""
        x, y = self.list_inside
        self.screen.click(self.x + x + 2 + 20, self.y + y + 2 + y_in_list)


def fail_on_boxes(screen):
    for title in BOX_TITLES:
        for window_id in screen.windows_named(title):
            if screen.viewable(window_id):
                raise Failure(f'velmora showed a message box "{title}"')


def answer_box(screen, box_id, timeout=DEADLINE):
    """Clicks the one button of a message box. It sits at the bottom right,
    below the text, so it is the only ink in the lower right quarter."""
    x, y, width, height = screen.geometry(box_id)

    def button_ink():
        image = screen.grab(x, y, width, height)
        return [
            (px, py)
            for py in range(height // 2, height - 2)
            for px in range(width // 2, width - 2)
            if image.is_ink(px, py)
        ]

    ink = wait_until("the message box's button to be drawn", button_ink, timeout, 0.1)
    xs, ys = [p[0] for p in ink], [p[1] for p in ink]
    screen.click(x + (min(xs) + max(xs)) // 2, y + (min(ys) + max(ys)) // 2)
    wait_until("the message box to close", lambda: not screen.viewable(box_id), timeout)


def unmount_without_selection(screen, window, sim, screenshot=None, timeout=DEADLINE):
    """ "Unmount device" with no current item must raise the box that says so
    and send nothing to the client."""
    mark = sim.mark()
    window.press_unmount()
    box = screen.find_window("Unmount device", None, timeout)
    if screenshot:
        time.sleep(0.3)  # the box's text is drawn
        screen.screenshot(screenshot)
    answer_box(screen, box)
    fail_on_boxes(screen)
    sent = [line for line in sim.lines[mark:] if line.startswith("request")]
    if sent:
        raise Failure(f'"Unmount device" with no device selected sent {sent}')


def select_row(window, index, rows):
    """Clicks the text of row `index` (`rows` as text_rows() gave them while
    nothing was selected) and checks that this row became the selected one."""
    top, bottom = rows[index]
    middle = (top + bottom) // 2
    window.click_list_at(middle)

    def selected():
        return any(start <= middle < end for start, end in window.highlighted_rows())

    wait_until(f"row {index} of {len(rows)} to be highlighted", selected, DEADLINE)


class MenuClosedItself(Failure):
    """A menu went away with nothing sent to it."""


class PopupWatch:
    """The popups (override-redirect windows: menus, balloons) that the X
    server maps and unmaps from now on, from its own notifications, so that a
    menu which comes and goes between two looks at the screen is still seen.
    Made before the action that opens a menu; close() when done."""

    def __init__(self):
        self.display = xdisplay.Display()
        self.display.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.display.sync()
        self.mapped = {}  # window id: when it was mapped (monotonic seconds)
        self.unmapped = {}  # window id: when a popup mapped since then was unmapped

    def close(self):
        self.display.close()

    def _read(self):
        while self.display.pending_events():
            event = self.display.next_event()
            now = time.monotonic()
            if event.type == X.MapNotify and event.override:
                self.mapped[event.window.id] = now
                self.unmapped.pop(event.window.id, None)
            elif event.type == X.UnmapNotify and event.window.id in self.mapped:
                self.unmapped.setdefault(event.window.id, now)

    def fail_if_closed(self):
        """Raises when a popup mapped since the watch began is unmapped again:
        nothing was sent to it, so it closed itself."""
        self._read()
        for window_id, gone in self.unmapped.items():
            shown_ms = (gone - self.mapped[window_id]) * 1000
            raise MenuClosedItself(
                f"the menu closed itself: window {window_id:#x} was mapped "
                f"and unmapped {shown_ms:.0f} ms later, before its entries "
                "were drawn, with no key or button sent to it"
            )


def menu_entries(screen, menu_id, count, timeout=DEADLINE, watch=None):
    """The text rows (top, bottom) of a popup menu, once `count` are drawn.
    A menu that closes before then closed itself: nothing was sent to it."""
    x, y, width, height = screen.geometry(menu_id)
    rows = []

    def drawn_entries():
        if watch:
            watch.fail_if_closed()
        image = screen.grab(x, y, width, height)
        if not screen.viewable(menu_id):
            # What was read is the screen below the menu, not the menu.
            raise MenuClosedItself(
                f"the menu closed itself: window {menu_id:#x} was unmapped "
                f"before its {count} entries were drawn, with no key or "
                "button sent to it"
            )
        rows[:] = image.bands(4, width - 4, 2, height - 2, image.is_ink)
        return len(rows) == count

    try:
        wait_until(f"{count} entries drawn in the menu", drawn_entries, timeout)
    except MenuClosedItself:
        raise
    except Failure:
        raise Failure(f"expected {count} entries in the menu, found rows {rows}") from None
    return rows


def wait_popup(screen, before, timeout=DEADLINE, watch=None):
    """The one popup window that has appeared since `before`
    (top_level_popups() taken earlier). With `watch` (a PopupWatch made before
    the action that opens it), a menu that was mapped and unmapped again
    before it could be seen is told apart from one that never came."""

    def appeared():
        if watch:
            watch.fail_if_closed()
        return screen.top_level_popups() - before

    menu = wait_until("a popup menu", appeared, timeout)
    if len(menu) != 1:
        raise Failure(f"expected one popup menu to open, found {len(menu)} windows")
    return menu.pop()


def choose_from_tray(screen, entry, timeout=DEADLINE, screenshot=None):
    """Opens the tray menu on velmora's icon and chooses entry `entry` (0
    "Launch Velmora", 1 "Quit"); `screenshot` catches the screen while the
    menu is open."""
    icons = wait_until("velmora's icon in the tray", screen.tray_icons, timeout)
    if len(icons) != 1:
        raise Failure(f"expected one icon in the tray, found {icons}")
    x, y, width, height = icons[0]
    before = screen.top_level_popups()
    watch = PopupWatch()
    try:
        screen.click(x + width // 2, y + height // 2)
        menu = wait_popup(screen, before, timeout, watch)
        mx, my, mwidth, _ = screen.geometry(menu)
        # Two text entries with a separator between them: "Launch Velmora", "Quit".
        entries = menu_entries(screen, menu, 2, watch=watch)
    finally:
        watch.close()
    if screenshot:
        screen.screenshot(screenshot)
    top, bottom = entries[entry]
    screen.click(mx + mwidth // 2, my + (top + bottom) // 2)
    wait_until("the tray menu to close", lambda: not screen.viewable(menu), timeout)


def list_devices(screen, window, sim, count, timeout=DEADLINE):
    """Presses "Get device list"; the rows of the list (as text_rows() gives
    them) once the stand-in has answered and `count` devices show."""
    mark = sim.mark()
    window.press_refresh()
    sim.wait_line(r"^request: list$", timeout, mark)
    sim.wait_line(r"^answer: list ", timeout, mark)

    def listed():
        fail_on_boxes(screen)
        rows = window.text_rows()
        return rows if len(rows) == count else None

    return wait_until(f"{count} devices in the list", listed, timeout)


def start_unmount(window, sim, index, rows, timeout=DEADLINE):
    """Selects row `index` and presses "Unmount device"; returns once the
    stand-in has the request, with the mark of its output before the press."""
    select_row(window, index, rows)
    mark = sim.mark()
    window.press_unmount()
    sim.wait_line(r"^request: unmount ", timeout, mark)
    return mark


def quit_from_tray(screen, timeout=DEADLINE, screenshot=None):
    choose_from_tray(screen, 1, timeout, screenshot)


def walk(
    velmora_path,
    sim_path,
    workdir,
    devices,
    unmount_index=1,
    screenshot=None,
    sim_args=(),
    answer_timeout=DEADLINE,
    log=print,
    box_screenshot=None,
    menu_screenshot=None,
    on_listening=None,
):
    """Runs the whole walk-through; returns (velmora's exit status, the stand-in's
    printed lines). Raises Failure, after a screenshot into `workdir`, when a
    step goes wrong. `on_listening`, when given, is called with the channel
    folder once the stand-in listens, before velmora starts, and returns how
    many connections it has made."""
    if not 0 <= unmount_index < len(devices):
        raise ValueError("unmount_index must name one of the devices")
    screen = Screen()
    run = None
    try:
        log("starting velmora")
        run = VelmoraRun(
            velmora_path,
            sim_path,
            workdir,
            [a for name in devices for a in ("--device", name)] + list(sim_args),
            on_listening=on_listening,
        )
        sim = run.sim
        window_id = screen.find_window("Velmora", WINDOW_SIZE)
        started = time.monotonic()
        window = VelmoraWindow(screen, window_id)
        fail_on_boxes(screen)

        log('pressing "Get device list"')
        rows = list_devices(screen, window, sim, len(devices), answer_timeout)

        # The list was just filled and nothing in it is current yet.
        log('pressing "Unmount device" before any device is selected')
        unmount_without_selection(screen, window, sim, box_screenshot, answer_timeout)
        if box_screenshot:
            log(f"screenshot of the message box: {box_screenshot}")

        log(f'selecting row {unmount_index} and pressing "Unmount device"')
        mark = start_unmount(window, sim, unmount_index, rows, answer_timeout)
        sim.wait_line(r"^answer: unmount ", answer_timeout, mark)

        def unmounted():
            fail_on_boxes(screen)
            # The row that becomes current shows its name in the selection
            # colour, so it counts as highlighted rather than as text.
            shown = len(window.text_rows()) + len(window.highlighted_rows())
            return shown == len(devices) - 1

        wait_until("the unmounted device to leave the list", unmounted, answer_timeout)
        if screenshot:
            screen.screenshot(screenshot, window_id)
            log(f"screenshot after the unmount: {screenshot}")

        # The greeting balloon sits next to the tray icon for 3 s.
        time.sleep(max(0.0, 3.5 - (time.monotonic() - started)))
        log('choosing "Quit" from the tray menu')
        quit_from_tray(screen, screenshot=menu_screenshot)
        if menu_screenshot:
            log(f"screenshot of the tray menu: {menu_screenshot}")
        status = run.wait_exit(DEADLINE, "Quit")
        sim.wait_line(r"^disconnected$", DEADLINE)
        return status, list(sim.lines)
    except Exception:
        try:
            screen.screenshot(os.path.join(workdir, "failure.png"))
        except Exception:
            pass
        raise
    finally:
        if run:
            run.stop()
        screen.close()


def main():
    # A stop from outside (timeout, Ctrl-C) still runs walk's clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser(description="Walks through velmora against the stand-in.")
    parser.add_argument("--velmora", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--device", action="append", dest="devices")
    parser.add_argument("--unmount", type=int, default=1, help="row to unmount (from 0)")
    parser.add_argument("--screenshot", help="velmora's window after the unmount")
    parser.add_argument("--box-screenshot", help="the screen with the message box up")
    parser.add_argument("--menu-screenshot", help="the screen with the tray menu open")
    parser.add_argument("--workdir", default=".")
    options = parser.parse_args()
    devices = options.devices or ["usb-stick", "cdrom", "backup-disk"]
    try:
        status, _ = walk(
            options.velmora,
            options.sim,
            options.workdir,
            devices,
            options.unmount,
            options.screenshot,
            box_screenshot=options.box_screenshot,
            menu_screenshot=options.menu_screenshot,
        )
    except Failure as failure:
        print(f"walk-through failed: {failure}", file=sys.stderr)
        return 1
    print(f"velmora ended with status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
