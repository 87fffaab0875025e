"""tovrel's window as the X server shows it: the text of its entries read
back from the pixels, and clicks on it through XTEST, as a mouse makes them.
Used by the close and screen tests and by the benchmark's Clear under load.
Needs python3-xlib."""

import time

from Xlib import X
from Xlib.ext import xtest

from desktop.tovrel import BUTTONS_FROM_BOTTOM, CLEAR_FROM_RIGHT, QUIT_FROM_RIGHT

# Text bands inside the entries, from the window's top edge (13 rows each)
# and from its right edge; the table fixes the window's layout.
BANDS = {"remote port": 61, "local stats": 86, "remote stats": 111}
BAND_HEIGHT = 13
TEXT_FROM_RIGHT, TEXT_TO_RIGHT = 386, 16
DIGIT_WIDTH = 8  # pixels per digit in the window's font (DejaVu Sans, 10 pt)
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
        self.display = display
        self.root = display.screen().root
        self.left, self.top, self.width, self.height = window_place(display, window)

    def band(self, name):
        """The pixels of the text band `name` of BANDS: 32 bits each, blue,
        green, red, unused."""
        image = self.root.get_image(self.left + self.width - TEXT_FROM_RIGHT, self.top + BANDS[name],
                                    TEXT_FROM_RIGHT - TEXT_TO_RIGHT, BAND_HEIGHT, X.ZPixmap,
                                    0xFFFFFFFF)
        return image.data

    def text_width(self, name):
        """How far from the band's left the text is inked, in pixels."""
        data = self.band(name)
        width = TEXT_FROM_RIGHT - TEXT_TO_RIGHT
        stride = len(data) // BAND_HEIGHT
        widest = 0
        for row in range(BAND_HEIGHT):
            green = data[row * stride + 1:row * stride + 4 * width:4].translate(INK)
            widest = max(widest, green.rfind(b"\x01") + 1)
        return widest

    def digits(self):
        """Digits shown in each counter, local then remote. Digits are all the
        same width in the window's font, so the width of the inked text tells
        their number; the last glyph's ink may end a pixel short of its
        advance, so the width is rounded to whole digits."""
        return tuple((self.text_width(name) + DIGIT_WIDTH // 2) // DIGIT_WIDTH
                     for name in ("local stats", "remote stats"))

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

    def click_clear(self):
        """Clicks "Clear receive stats"; returns the time of the release."""
        return self.click(self.width - CLEAR_FROM_RIGHT, self.height - BUTTONS_FROM_BOTTOM)
