#!/usr/bin/python3
"""velmora's waiting texts as the user sees them. An unmount that the client
answers after three seconds blocks the event loop for that long; each of
"Waiting for client to unmount device: 1 seconds", 2 and 3 must still reach
the screen while the wait goes on, and the cleared bar after the answer.

velmora's status bar is read back from the X server during a real wait
against the stand-in and compared pixel for pixel with a reference: the same
form and status bar, painted the ordinary way, by a running event loop
(statusbar_reference). velmora cannot show the waiting texts idle, and where
it keeps one after a failed wait, the pixels come from the very painting
under test; so the reference is a program of its own. It is checked against
velmora first, on "Connected to client", which both paint idle.

Usage: velmora_progress_test.py VELMORA SIM STATUSBAR_REFERENCE  (under tests/with-x.sh)
"""

import os
import select
import subprocess
import sys
import time

from desktop.processes import stop_process
from desktop.screen import Screen
from desktop.velmora import (
    WINDOW_SIZE,
    VelmoraRun,
    VelmoraWindow,
    fail_on_boxes,
    list_devices,
    start_unmount,
)
from desktop.waiting import DEADLINE, Failure, wait_until

DEVICE = "slow-disk"
DELAY = 3.6  # three timed-out one-second reads, then the answer
CONNECTED = "Connected to client"
WAITING = ["Waiting for client to unmount device: %d seconds" % n for n in (1, 2, 3)]
CLEARED = ""
WORKDIR = os.path.join(os.getcwd(), "velmora-progress")


def read_line(process, timeout):
    # One line answers each request, so nothing waits in Python's buffer.
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    line = process.stdout.readline() if ready else ""
    if not line:
        raise Failure(
            f"the reference program said nothing within {timeout:g} s " f"(status {process.poll()})"
        )
    return line.split()


def settled(grab, previous, what):
    """The pixels of `grab()` once they differ from `previous` and hold still."""
    last = None

    def steady():
        nonlocal last
        image = grab()
        done = image == last and image != previous
        last = image
        return image if done else None

    return wait_until(what, steady, DEADLINE)


def references(path, screen):
    """The status bar's place in the window, (x, y, width, height), and its
    pixels for each text, painted with the event loop running."""
    with open(os.path.join(WORKDIR, "reference.log"), "w") as log:
        process = subprocess.Popen(
            [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True
        )
    try:
        word, *place = read_line(process, DEADLINE)
        if word != "bar":
            raise Failure(f"the reference program said {word} {place}")
        bar = tuple(int(n) for n in place)
        window = screen.find_window("Status bar reference", WINDOW_SIZE)
        x, y, _, _ = screen.geometry(window)

        def grab():
            return screen.grab(x + bar[0], y + bar[1], bar[2], bar[3]).data

        images, previous = {}, None
        for text in [CONNECTED, *WAITING, CLEARED]:
            process.stdin.write(text + "\n")
            process.stdin.flush()
            if read_line(process, DEADLINE) != ["painted"]:
                raise Failure(f'the reference program did not paint "{text}"')
            previous = images[text] = settled(grab, previous, f'the reference of "{text}"')
        return bar, images
    finally:
        process.stdin.close()
        stop_process(process)


def main():
    velmora_path, sim_path, reference_path = sys.argv[1:4]
    os.makedirs(WORKDIR, exist_ok=True)
    screen = Screen()
    try:
        bar, reference = references(reference_path, screen)
        with VelmoraRun(
            velmora_path, sim_path, WORKDIR, ["--device", DEVICE, "--delay", f"{DEVICE}={DELAY}"]
        ) as run:
            window_id = screen.find_window("Velmora", WINDOW_SIZE)
            x, y, _, _ = screen.geometry(window_id)

            def shows(text):
                image = screen.grab(x + bar[0], y + bar[1], bar[2], bar[3]).data
                return image == reference[text]

            wait_until(
                f'velmora\'s status bar to look like the reference of "{CONNECTED}"',
                lambda: shows(CONNECTED),
                DEADLINE,
            )

            window = VelmoraWindow(screen, window_id)
            rows = list_devices(screen, window, run.sim, 1)
            mark = start_unmount(window, run.sim, 0, rows)
            requested = time.monotonic()
            # In this order or not at all: a text that is missed never comes back.
            for text in [*WAITING, CLEARED]:
                wait_until(
                    f'"{text}" in velmora\'s status bar', lambda: shows(text), DEADLINE, 0.02
                )
                print(f'{time.monotonic() - requested:5.2f} s after the request: "{text}"')
            answer = run.sim.wait_line(r"^answer: unmount ", DEADLINE, mark)
            if not answer.endswith("status 0 UNMOUNT_OK"):
                raise Failure(f"the stand-in answered {answer}")
            fail_on_boxes(screen)
    except Failure as failure:
        try:
            screen.screenshot(os.path.join(WORKDIR, "failure.png"))
        except Exception:
            pass
        print(f"FAIL: {failure} (see failure.png and the logs in {WORKDIR})")
        return 1
    finally:
        screen.close()
    print("each waiting text reached the screen during the wait, then the cleared bar")
    return 0


if __name__ == "__main__":
    sys.exit(main())
