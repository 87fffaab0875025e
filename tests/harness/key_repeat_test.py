"""A key the test presses comes once, however long the machine keeps the
sender from releasing it: under tests/with-x.sh the X server does not
repeat keys. A test's key is a press and a release sent apart, and on a
busy machine the sender may be paused between them for longer than the
server's repeat delay (660 ms), which would type a digit or a Tab again
and again.

Holds a key for twice the repeat delay in a window of its own, then counts
the presses the window got. DISPLAY must name the server to check."""
import sys
import time

from Xlib import X, XK, display as xdisplay
from Xlib.ext import xtest

from desktop.waiting import DEADLINE, wait_until

HELD_SECONDS = 1.4  # twice the X server's default repeat delay


def main():
    display = xdisplay.Display()
    screen = display.screen()
    window = screen.root.create_window(
        0, 0, 100, 100, 0, screen.root_depth, event_mask=X.KeyPressMask | X.KeyReleaseMask
    )
    window.map()
    display.sync()
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    display.sync()
    key = display.keysym_to_keycode(XK.string_to_keysym("5"))
    events = []

    def released():
        while display.pending_events():
            events.append(display.next_event().type)
        return X.KeyRelease in events

    xtest.fake_input(display, X.KeyPress, key)
    display.sync()
    time.sleep(HELD_SECONDS)  # the pause under test, not a wait for an event
    xtest.fake_input(display, X.KeyRelease, key)
    display.sync()
    wait_until("the key's release to reach the window", released, DEADLINE, interval=0.02)
    presses = events.count(X.KeyPress)
    if presses != 1:
        sys.exit(f"a key held {HELD_SECONDS} s was typed {presses} times")


if __name__ == "__main__":
    main()
