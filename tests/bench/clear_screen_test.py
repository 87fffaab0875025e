#!/usr/bin/python3
"""The Clear figure reads tovrel's counters off the X server's pixels digit
by digit; here the benchmark's reader learns the digits from tovrel's own
window and must read back exactly what the window shows: empty counters are
no number, after a click on Clear both read 0, numbers typed into "Remote
port" (whose text sits in the same column in the same font) read back as
typed, whichever digits stand side by side, and after a relay of a known
number of bytes each way both counters read that number. The two ports stay
held until the test ends, so that nothing but tovrel and the peers can bind
them.

Usage: clear_screen_test.py --tovrel PATH --relay-peer PATH
DISPLAY must name an X server without a window manager (tests/with-x.sh).
"""

import argparse
import os
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))

from Xlib import display as xdisplay  # noqa: E402

from desktop.ports import held_ports, listening  # noqa: E402
from desktop.processes import stop_process  # noqa: E402
from desktop.screen import xdotool  # noqa: E402
from desktop.tovrel import (  # noqa: E402
    find_window,
    press_start_after_entries,
    start_tovrel_without_gtk_modules,
    type_entries,
)
from desktop.tovrel_screen import TovrelScreen  # noqa: E402
from desktop.waiting import DEADLINE, Failure, wait_until  # noqa: E402

import run_bench  # noqa: E402

# Each digit beside each other one, the widest count and the narrowest.
TYPED = ["2147483647", "9876543210", "1000000009", "0"]
TYPED += ["%d%d%d%d" % (a, b, a, b) for a in range(10) for b in range(a + 1, 10)]
RELAYED = 123456789


def read_typed(screen, counters, text):
    """What the reader makes of `text` typed into "Remote port": the entry is
    emptied first, so that the first whole number it shows is the one typed;
    a number still being typed has fewer digits, one beside the cursor
    reads as none."""
    screen.click_into(screen.width - 60, 66)
    xdotool("key", "ctrl+a", "BackSpace")
    wait_until(
        '"Remote port" to be empty',
        lambda: screen.digit_count("remote port") == 0,
        DEADLINE,
        interval=0.02,
    )
    xdotool("type", "--delay", "2", text)
    xdotool("key", "Tab", "Tab", "Tab")

    def drawn():
        value = counters.reader.read(counters.band("remote port"))
        whole = screen.digit_count("remote port") == len(text)
        return (value,) if whole and value is not None else None

    return wait_until('%s drawn in "Remote port"' % text, drawn, DEADLINE, interval=0.02)[0]


def check(tovrel, relay_peer, local_port, server_port):
    screen = TovrelScreen(xdisplay.Display(), find_window(DEADLINE, interval=0.02, pid=tovrel.pid))
    counters = run_bench.CounterBands(screen)
    counters.learn_digits()
    if counters.shown() != (None, None):
        raise Failure("empty counters read as %r, not as no number" % (counters.shown(),))

    screen.click_clear()
    wait_until("both counters to read 0 after Clear", lambda: counters.shown() == (0, 0), DEADLINE)

    misread = [(text, value) for text in TYPED for value in [read_typed(screen, counters, text)]]
    misread = [(text, value) for text, value in misread if value != int(text)]
    if misread:
        raise Failure("typed and read back: %s" % ", ".join("%s as %s" % m for m in misread))

    screen.click(screen.width - 60, 16)  # into "Local port"; the keyboard follows
    type_entries(local_port, "127.0.0.1", server_port, delay=5)
    press_start_after_entries()
    wait_until("tovrel to listen", lambda: listening(local_port, tovrel.pid), DEADLINE)
    done = subprocess.run(
        [relay_peer, "busy", "--listen", str(server_port), "--connect", str(local_port)]
        + ["--send", "both", "--bytes", str(RELAYED)],
        capture_output=True,
        text=True,
        timeout=DEADLINE,
    )
    if done.returncode != 0 or "delivered" not in done.stdout:
        raise Failure("relay_peer ended with %d: %s" % (done.returncode, done.stderr.strip()))
    wait_until(
        "both counters to read %d" % RELAYED,
        lambda: counters.shown() == (RELAYED, RELAYED),
        DEADLINE,
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--relay-peer", required=True)
    options = parser.parse_args()
    tovrel = start_tovrel_without_gtk_modules(options.tovrel)
    try:
        with held_ports(2) as (local_port, server_port):
            check(tovrel, options.relay_peer, local_port, server_port)
    finally:
        stop_process(tovrel)
    print("the reader read every number tovrel's window showed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit("FAIL: %s" % failure)
