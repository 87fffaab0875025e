"""tovrel's window as the X server shows it: the text of its entries read
back from the pixels, and clicks on it through XTEST, as a mouse makes them.
Used by the close and screen tests and by the benchmark's Clear under load.
Needs python3-xlib."""

import time

from Xlib import X
from Xlib.ext import xtest

from desktop.screen import click_taken, xdotool
from desktop.tovrel import BUTTONS_FROM_BOTTOM, CLEAR_FROM_RIGHT, QUIT_FROM_RIGHT
from desktop.waiting import DEADLINE, Failure, wait_until

# Text bands inside the entries, from the window's top edge (13 rows each)
# and from its right edge; the table fixes the window's layout.
BANDS = {"remote port": 61, "local stats": 86, "remote stats": 111}
BAND_HEIGHT = 13
TEXT_FROM_RIGHT, TEXT_TO_RIGHT = 386, 16
# What n digits ink exactly in that font: 9 n - 2 pixels from the band's left.
DIGIT_ADVANCE, LAST_DIGIT_SHORT = 9, 2
INK = bytes(1 if v < 110 else 0 for v in range(256))  # dark enough to be text


def window_place(display, window):
    """(left, top, width, height) of the window, left and top on the screen;
    a window manager's frame moves it from where it was mapped."""
    target = display.create_resource_object("window", int(window))
    geometry = target.get_geometry()
    origin = display.screen().root.translate_coords(target, 0, 0)
    return origin.x, origin.y, geometry.width, geometry.height


class TovrelScreen:
    def __init__(self, display, window):
        self.display, self.window = display, window
        self.root = display.screen().root
        self.left, self.top, self.width, self.height = window_place(display, window)

    def band(self, name, from_right=TEXT_FROM_RIGHT):
        """The pixels of the text band `name` of BANDS, from `from_right`
        pixels left of the window's right edge: 32 bits each, blue, green,
        red, unused."""
        image = self.root.get_image(
            self.left + self.width - from_right,
            self.top + BANDS[name],
            from_right - TEXT_TO_RIGHT,
            BAND_HEIGHT,
            X.ZPixmap,
            0xFFFFFFFF,
        )
        return image.data

    def text_width(self, name, data=None):
        """How far from the band's left the text is inked, in pixels; of the
        pixels `data` of that band when given."""
        data = self.band(name) if data is None else data
        width = TEXT_FROM_RIGHT - TEXT_TO_RIGHT
        stride = len(data) // BAND_HEIGHT
        widest = 0
        for row in range(BAND_HEIGHT):
            green = data[row * stride + 1 : row * stride + 4 * width : 4].translate(INK)
            widest = max(widest, green.rfind(b"\x01") + 1)
        return widest

    def digit_count(self, name, data=None):
        """Digits shown in the band, when it shows digits alone: they all
        have the same advance in the window's font, and the last one's ink
        ends LAST_DIGIT_SHORT pixels short of it."""
        return round((self.text_width(name, data) + LAST_DIGIT_SHORT) / DIGIT_ADVANCE)

    def click_into(self, x, y):
        """A click at (x, y) of the window; returns once tovrel has it and
        has the focus, so that keys typed next follow it (click_taken)."""
        self.click(x, y)
        click_taken(self.window, self.display)

    def counter_shows(self, name, value, timeout=DEADLINE):
        """True once the counter `name` ("local stats" or "remote stats")
        shows `value` on the screen: the number is typed into "Remote port",
        whose text sits in the same column in the same font, and the two
        bands are compared until they agree or the deadline passes. The
        typed number counts only with all its digits drawn, so that no
        prefix of it is taken for it."""
        self.type_into_remote_port(str(value))
        digits = len(str(value))

        def agree():
            typed = self.band("remote port")
            return self.digit_count("remote port", typed) == digits and self.band(name) == typed

        try:
            wait_until(f"the {name} counter to show {value}", agree, timeout, interval=0.02)
        except Failure:
            return False
        return True

    def type_into_remote_port(self, text):
        """Types `text` in place of what "Remote port" holds. Three Tabs then
        leave the focus on "Start listening", so that no cursor is drawn in
        the entry."""
        self.click_into(self.width - 60, 66)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "2", text)
        xdotool("key", "Tab", "Tab", "Tab")

    def point(self, x, y):
        """Moves the pointer to (x, y) of the window and lets it settle."""
        xtest.fake_input(self.display, X.MotionNotify, x=self.left + x, y=self.top + y)
        self.display.sync()
        time.sleep(0.05)

    def press(self):
        """A button press and release where the pointer is; returns when the
        server has both. GTK answers a click on the release."""
        xtest.fake_input(self.display, X.ButtonPress, 1)
        xtest.fake_input(self.display, X.ButtonRelease, 1)
        self.display.sync()
        return time.monotonic()

    def click(self, x, y):
        self.point(x, y)
        return self.press()

    def point_at_quit(self):
        self.point(self.width - QUIT_FROM_RIGHT, self.height - BUTTONS_FROM_BOTTOM)

    def point_at_clear(self):
        self.point(self.width - CLEAR_FROM_RIGHT, self.height - BUTTONS_FROM_BOTTOM)

    def click_clear(self):
        """Clicks "Clear receive stats"; returns the time of the release."""
        self.point_at_clear()
        return self.press()
