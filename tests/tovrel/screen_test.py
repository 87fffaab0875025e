"""What the user sees of the counters during a full-speed relay, read back
from the X server's pixels: both counters change on the screen while 16 KiB
blocks go both ways without pause, and once the transfer is over they show
exactly the bytes that went each way. The exact value is checked by typing
the expected number into the "Remote port" entry, whose text sits in the
same column in the same font, and comparing the pixels of the two texts.

Usage: screen_test.py --tovrel PATH --busy-peers PATH [--bytes N]
DISPLAY must name an X server without a window manager (tests/with-x.sh).
"""
import argparse
import os
import socket
import subprocess
import sys
import time

from Xlib import X, display as xdisplay

TITLE = "Tcp Proxy Version 1.0"
# Text bands inside the entries, from the window's top edge (13 rows each)
# and from its right edge; the table fixes the window's layout.
BANDS = {"remote port": 61, "local stats": 86, "remote stats": 111}
BAND_HEIGHT = 13
TEXT_FROM_RIGHT, TEXT_TO_RIGHT = 386, 16


def fail(message):
    sys.exit("FAIL: " + message)


def wait_until(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    fail("timed out waiting for " + what)


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=30,
                   stdout=subprocess.DEVNULL)


def free_ports(count):
    """Ports nothing uses, all different: each stays bound until all are found."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def listening(port):
    with open("/proc/net/tcp") as table:
        return any(int(line.split()[1].split(":")[1], 16) == port and line.split()[3] == "0A"
                   for line in list(table)[1:])


class Screen:
    def __init__(self, window):
        self.x = xdisplay.Display()
        self.root = self.x.screen().root
        target = self.x.create_resource_object("window", int(window))
        geometry = target.get_geometry()
        origin = self.root.translate_coords(target, 0, 0)
        self.left, self.top = origin.x, origin.y
        self.width, self.height = geometry.width, geometry.height

    def band(self, name):
        image = self.root.get_image(self.left + self.width - TEXT_FROM_RIGHT, self.top + BANDS[name],
                                    TEXT_FROM_RIGHT - TEXT_TO_RIGHT, BAND_HEIGHT, X.ZPixmap,
                                    0xFFFFFFFF)
        return image.data

    def click(self, x, y):
        xdotool("mousemove", self.left + x, self.top + y, "sleep", "0.05", "click", "1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrel", required=True)
    parser.add_argument("--busy-peers", required=True)
    parser.add_argument("--bytes", type=int, default=256 * 1024 * 1024 + 12345)
    options = parser.parse_args()

    env = {k: v for k, v in os.environ.items() if k != "GTK_MODULES"}
    tovrel = subprocess.Popen([options.tovrel], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peers = None
    try:
        window = wait_until("the tovrel window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
            capture_output=True, text=True).stdout.split(), 20)[0]
        screen = Screen(window)
        blank = screen.band("local stats")

        local_port, server_port = free_ports(2)
        screen.click(screen.width - 60, 16)  # into "Local port"; the keyboard follows
        xdotool("type", "--delay", "5", str(local_port))
        xdotool("key", "Tab")
        xdotool("type", "--delay", "5", "127.0.0.1")
        xdotool("key", "Tab")
        xdotool("type", "--delay", "5", str(server_port))
        xdotool("key", "Tab", "Tab", "Tab", "space")
        wait_until("tovrel to listen", lambda: listening(local_port), 10)

        peers = subprocess.Popen([options.busy_peers, "--listen", str(server_port), "--connect",
                                  str(local_port), "--send", "both", "--bytes", str(options.bytes)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if peers.stdout.readline().strip() != "relaying":
            fail("busy_peers: " + peers.stderr.read())
        seen = {"local stats": set(), "remote stats": set()}
        samples = 0
        while peers.poll() is None:
            for name in seen:
                seen[name].add(screen.band(name))
            samples += 1
            time.sleep(0.01)
        out, errors = peers.communicate()
        if peers.returncode != 0 or out.strip() != "delivered":
            fail("busy_peers ended with %d: %s" % (peers.returncode, errors.strip()))
        for name, images in seen.items():
            images.discard(blank)
            print("%s: %d different pictures in %d samples during the transfer"
                  % (name, len(images), samples))
            if samples >= 10 and len(images) < 3:
                fail("the %s counter hardly moved on the screen during the relay" % name)

        # Type the expected total where the same font shows it, then leave the
        # entry (three Tabs), so that no cursor is drawn in it.
        expected = str(options.bytes)
        time.sleep(0.3)
        screen.click(screen.width - 60, 66)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "5", expected)
        xdotool("key", "Tab", "Tab", "Tab")
        time.sleep(0.3)
        reference = screen.band("remote port")
        for name in ("local stats", "remote stats"):
            if screen.band(name) != reference:
                subprocess.run(["import", "-window", "root", "screen-test-failure.png"], timeout=30)
                fail("the %s counter does not show %s on the screen "
                     "(screen-test-failure.png)" % (name, expected))
        print("both counters show %s on the screen" % expected)
    finally:
        if peers and peers.poll() is None:
            peers.kill()
        tovrel.kill()
        _, errors = tovrel.communicate()
    if errors.strip():
        fail("tovrel's standard error: " + errors.decode(errors="replace"))


if __name__ == "__main__":
    main()
