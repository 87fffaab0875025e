"""What the user sees of the counters during a full-speed relay, read back
from the X server's pixels: both counters change on the screen while 16 KiB
blocks go both ways without pause, and once the transfer is over they show
exactly the bytes that went each way. The exact value is checked by typing
the expected number into the "Remote port" entry, whose text sits in the
same column in the same font, and waiting for the pixels of the two texts
to agree. The two ports stay held until the test ends, so that nothing but
tovrel and the peers can bind them.

Usage: screen_test.py --tovrel PATH --relay-peer PATH [--bytes N]
DISPLAY must name an X server without a window manager (tests/with-x.sh).
"""
import argparse
import subprocess
import sys
import time

from Xlib import display as xdisplay

from desktop.ports import held_ports, listening
from desktop.tovrel import (
    find_window,
    press_start_after_entries,
    start_tovrel_without_gtk_modules,
    type_entries,
)
from desktop.tovrel_screen import TovrelScreen
from desktop.waiting import DEADLINE, Failure, wait_until, waiting_for


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--relay-peer", required=True)
    parser.add_argument("--bytes", type=int, default=256 * 1024 * 1024 + 12345)
    options = parser.parse_args()

    tovrel = start_tovrel_without_gtk_modules(options.tovrel, stderr=subprocess.PIPE)
    try:
        with held_ports(2) as (local_port, server_port):
            relay_and_check(options, tovrel, local_port, server_port)
    finally:
        tovrel.kill()
        _, errors = tovrel.communicate()
    if errors.strip():
        raise Failure("tovrel's standard error: " + errors.decode(errors="replace"))


def relay_and_check(options, tovrel, local_port, server_port):
    """Runs the relay between relay_peer's two ends and checks the counters."""
    peers = None
    try:
        screen = TovrelScreen(
            xdisplay.Display(), find_window(DEADLINE, interval=0.02, pid=tovrel.pid)
        )
        blank = screen.band("local stats")

        screen.click(screen.width - 60, 16)  # into "Local port"; the keyboard follows
        type_entries(local_port, "127.0.0.1", server_port, delay=5)
        press_start_after_entries()
        wait_until(
            "tovrel to listen", lambda: listening(local_port, tovrel.pid), DEADLINE, interval=0.02
        )

        peers = subprocess.Popen(
            [
                options.relay_peer,
                "busy",
                "--listen",
                str(server_port),
                "--connect",
                str(local_port),
                "--send",
                "both",
                "--bytes",
                str(options.bytes),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        with waiting_for("relay_peer to relay through tovrel"):
            if peers.stdout.readline().strip() != "relaying":
                raise Failure("relay_peer: " + peers.stderr.read())
        seen = {"local stats": set(), "remote stats": set()}
        samples = 0
        with waiting_for(f"the relay of {options.bytes} bytes each way to end"):
            while peers.poll() is None:
                for name in seen:
                    seen[name].add(screen.band(name))
                samples += 1
                time.sleep(0.01)
        out, errors = peers.communicate()
        if peers.returncode != 0 or out.strip() != "delivered":
            raise Failure("relay_peer ended with %d: %s" % (peers.returncode, errors.strip()))
        for name, images in seen.items():
            images.discard(blank)
            print(
                "%s: %d different pictures in %d samples during the transfer"
                % (name, len(images), samples)
            )
            if samples >= 10 and len(images) < 3:
                raise Failure("the %s counter hardly moved on the screen during the relay" % name)

        expected = options.bytes
        for name in ("local stats", "remote stats"):
            if not screen.counter_shows(name, expected):
                subprocess.run(["import", "-window", "root", "screen-test-failure.png"], timeout=30)
                raise Failure(
                    "the %s counter does not show %s on the screen "
                    "(screen-test-failure.png)" % (name, expected)
                )
        print("both counters show %s on the screen" % expected)
    finally:
        if peers and peers.poll() is None:
            peers.kill()


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit("FAIL: %s" % failure)
