"""What the X server shows and what a user does to it: top-level windows by
title, their geometry, screen areas read back, screenshots, the tray's
embedded icons, pointer clicks and a window manager's close request; and
the tray host that puts icons on it. Needs DISPLAY, xdotool, ImageMagick's
import and python3-xlib."""

import os
import re
import subprocess
import time

from Xlib import X, display as xdisplay
from Xlib.protocol import event

from desktop.pixels import Image
from desktop.processes import stop_process
from desktop.waiting import DEADLINE, Failure, wait_until


def xdotool(*args):
    result = subprocess.run(
        ["xdotool", *map(str, args)], capture_output=True, text=True, timeout=30
    )
    if result.returncode != 0:
        raise Failure(f"xdotool {' '.join(map(str, args))} failed: {result.stderr.strip()}")
    return result.stdout


def visible_windows(title, pid=None):
    """Ids of the mapped windows named exactly `title`, of process `pid` alone if given."""
    # --all: each criterion must hold, not any one of them (xdotool's default).
    owner = ["--all", "--pid", str(pid)] if pid is not None else []
    found = subprocess.run(
        ["xdotool", "search", "--onlyvisible", *owner, "--name", f"^{re.escape(title)}$"],
        capture_output=True,
        text=True,
        timeout=10,
    )
    return found.stdout.split()


def request_close(display, window_id):
    """Asks the window to close as a window manager's close button does:
    the WM_DELETE_WINDOW message of the WM_PROTOCOLS protocol."""
    window = display.create_resource_object("window", int(window_id))
    protocols = display.intern_atom("WM_PROTOCOLS")
    delete = display.intern_atom("WM_DELETE_WINDOW")
    window.send_event(
        event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
        ),
        event_mask=X.NoEventMask,
    )
    display.flush()


def _top_level(display, window_id):
    """The child of the root that holds the window: its frame under a
    window manager, the window itself without one."""
    root = display.screen().root.id
    window = display.create_resource_object("window", int(window_id))
    while True:
        parent = window.query_tree().parent
        if parent.id == root:
            return window.id
        window = parent


def _has_focus(display, window_id):
    """True when keys typed now go to the window: the input focus is the
    window or inside it, or follows the pointer, which is over it."""
    focus = display.get_input_focus().focus
    if focus == X.PointerRoot:
        child = display.screen().root.query_pointer().child
        return bool(child) and child.id == _top_level(display, window_id)
    if not hasattr(focus, "id"):
        return False
    window, root = focus, display.screen().root.id
    while window.id != root:
        if window.id == int(window_id):
            return True
        window = window.query_tree().parent
    return False


def pointer_free(display):
    """True when no grab holds the pointer: a grab of this client's own
    succeeds (and is let go at once)."""
    status = display.screen().root.grab_pointer(
        False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE, X.CurrentTime
    )
    if status != X.GrabSuccess:
        return False
    display.ungrab_pointer(X.CurrentTime)
    display.sync()
    return True


def click_taken(window_id=None, display=None, timeout=DEADLINE):
    """Returns once the program has been handed the click just made into
    the window (by default the top-level window under the pointer, where
    the click was made) and the window has the keyboard focus, so that keys sent
    next reach the widget clicked, after the click. A window manager may
    hold a press in its grab and hand it on later (openbox's stock bindings
    do), while it never holds keys: typed at once, they would reach the
    widget that had the focus before. Once no grab holds the pointer, the
    server has handed on the press and the release, and the keys queue up
    behind them."""
    own = display is None
    display = display or xdisplay.Display()
    try:
        if window_id is None:
            child = display.screen().root.query_pointer().child
            if not child:
                raise Failure("no window under the pointer to take the click")
            window_id = child.id
        wait_until(
            "the click to reach the window and the window to have the focus",
            lambda: pointer_free(display) and _has_focus(display, window_id),
            timeout,
            interval=0.01,
        )
    finally:
        if own:
            display.close()


# Seconds a window may go without the focus once a click into it has been
# handed on, before the click is made again: a window manager gives a window
# the focus as it handles the press, so a focus still elsewhere by then has
# been taken by another window.
REFOCUS_AFTER = 1.0


def _focus_left(display, window_id):
    """True when, since the last call, the focus has left the window (its
    FocusOut events, which keys_after_click selects, are read and dropped)."""
    display.sync()
    left = False
    while display.pending_events():
        happened = display.next_event()
        if (
            happened.type == X.FocusOut
            and happened.window.id == int(window_id)
            and happened.mode in (X.NotifyNormal, X.NotifyWhileGrabbed)
            and happened.detail not in (X.NotifyInferior, X.NotifyPointer)
        ):
            left = True
    return left


def keys_after_click(window_id, click, keys, timeout=DEADLINE):
    """Makes `click()`, a click into the widget of the window that is to
    take the keys, then sends `keys()` once the program has the click and
    the window the focus (as click_taken waits for them). Another program
    can take the focus in between: a window that the window manager maps as
    it hands the click on gets the focus after it (a program started at the
    same moment as the one typed into), and a program can take the focus
    itself while the keys go out. The keys then reach that program, not
    all of them the window; so, while the focus has not come or has left
    the window before the last key was taken, the click and the keys are
    made again, within the deadline."""
    display = xdisplay.Display()
    try:
        window = display.create_resource_object("window", int(window_id))
        window.change_attributes(event_mask=X.FocusChangeMask)
        deadline = time.monotonic() + timeout
        while True:
            click()
            wait_until(
                "the click to reach the window",
                lambda: pointer_free(display),
                max(0.0, deadline - time.monotonic()),
                interval=0.01,
            )
            refocus = min(deadline, time.monotonic() + REFOCUS_AFTER)
            focused = False
            while not focused and time.monotonic() < refocus:
                _focus_left(display, window_id)
                focused = _has_focus(display, window_id)
                if not focused:
                    time.sleep(0.01)
            if focused:
                keys()
                if not _focus_left(display, window_id) and _has_focus(display, window_id):
                    return
            if time.monotonic() >= deadline:
                raise Failure(
                    f"timed out after {timeout:g} s waiting for the window to have the focus"
                    " from the click until its last key"
                )
    finally:
        display.close()


class Screen:
    def __init__(self):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root

    def close(self):
        self.display.close()

    def windows_named(self, title):
        """Top-level windows whose name is exactly `title` (xdotool's search)."""
        result = subprocess.run(
            ["xdotool", "search", "--name", f"^{re.escape(title)}$"],
            capture_output=True,
            text=True,
            timeout=10,
        )
        return [int(w) for w in result.stdout.split()]

    def viewable(self, window_id):
        try:
            window = self.display.create_resource_object("window", window_id)
            return window.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def geometry(self, window_id):
        """(x, y, width, height) of a window, x and y on the screen."""
        window = self.display.create_resource_object("window", window_id)
        geometry = window.get_geometry()
        origin = window.translate_coords(self.root, 0, 0)
        return (-origin.x, -origin.y, geometry.width, geometry.height)

    def find_window(self, title, size=None, timeout=DEADLINE):
        def find():
            for window_id in self.windows_named(title):
                if self.viewable(window_id):
                    if size is None or self.geometry(window_id)[2:] == size:
                        return window_id
            return None

        return wait_until(f'a window named "{title}"', find, timeout)

    def grab(self, x, y, width, height):
        return Image(
            self.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data, width, height
        )

    def tray_owner(self):
        """The window that holds the system tray of screen 0, or 0."""
        owner = self.display.get_selection_owner(self.display.intern_atom("_NET_SYSTEM_TRAY_S0"))
        return owner if isinstance(owner, int) else owner.id

    def request_close(self, window_id):
        request_close(self.display, window_id)

    def click(self, x, y, repeat=1, delay_ms=100):
        """`repeat` clicks, `delay_ms` apart: two 120 ms apart are a double click."""
        pointer = self.root.query_pointer()
        # xdotool's --sync waits for the pointer to move, so with the pointer
        # already there it would wait until its time-out.
        move = (
            []
            if (pointer.root_x, pointer.root_y) == (x, y)
            else ["mousemove", "--sync", str(x), str(y)]
        )
        subprocess.run(
            ["xdotool", *move, "click", "--repeat", str(repeat), "--delay", str(delay_ms), "1"],
            check=True,
            timeout=10,
        )

    def top_level_popups(self):
        """Viewable override-redirect children of the root: menus, balloons."""
        found = set()
        for child in self.root.query_tree().children:
            try:
                attributes = child.get_attributes()
            except Exception:
                continue
            if attributes.map_state == X.IsViewable and attributes.override_redirect:
                found.add(child.id)
        return found

    def tray_icons(self):
        """Screen rectangles of the 22 x 22 icons the tray host has embedded."""
        icons = []
        for child in self.root.query_tree().children:
            if not self._is_tray_host(child):
                continue
            stack = list(child.query_tree().children)
            while stack:
                window = stack.pop()
                try:
                    viewable = window.get_attributes().map_state == X.IsViewable
                    geometry = window.get_geometry()
                except Exception:
                    continue
                if viewable and (geometry.width, geometry.height) == (22, 22):
                    icons.append(self.geometry(window.id))
                stack.extend(window.query_tree().children)
        return sorted(set(icons))

    @staticmethod
    def _is_tray_host(window):
        try:
            wm_class = window.get_wm_class() or ()
        except Exception:
            return False
        return any(name.lower() == "trayer" for name in wm_class)

    def screenshot(self, path, window_id=None):
        """The whole screen, or only the window `window_id` cut from it."""
        crop = []
        if window_id is not None:
            x, y, width, height = self.geometry(window_id)
            crop = ["-crop", f"{width}x{height}+{x}+{y}", "+repage"]
        subprocess.run(
            ["import", "-window", "root", *crop, path],
            check=True,
            timeout=30,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        return path


def start_trayer(workdir):
    """The XEmbed tray host trayer at the top right of the screen, as
    tests/with-x.sh --tray starts it; returns once it owns the tray."""
    with open(os.path.join(workdir, "trayer.log"), "w") as log:
        trayer = subprocess.Popen(
            [
                "trayer",
                "--edge",
                "top",
                "--align",
                "right",
                "--widthtype",
                "pixel",
                "--width",
                "120",
                "--heighttype",
                "pixel",
                "--height",
                "24",
            ],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
        )
    screen = Screen()
    try:
        wait_until("trayer to own the system tray", screen.tray_owner, DEADLINE)
    except Failure:
        stop_process(trayer)
        raise
    finally:
        screen.close()
    return trayer
