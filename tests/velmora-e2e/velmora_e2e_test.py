#!/usr/bin/python3
"""velmora end to end: against velmora-client-sim, on a display with a tray
host, pressing "Get device list", picking a row, pressing "Unmount device",
then "Quit" from the tray menu. Run through tests/with-x.sh --tray.

Usage: velmora_e2e_test.py PATH-TO-velmora PATH-TO-velmora-client-sim [--second]
With --second, velmora is the second program on the channel: another
connection, opened first, stays open and idle all the while, as a velmora
started earlier would.
A screenshot of a failure, and the two programs' output, stay in the
working folder.
"""

import os
import socket
import sys

from desktop.velmora import walk
from desktop.waiting import DEADLINE, Failure

# The device to unmount sits in the middle, so that a row mix-up shows, and
# its name has a byte above 0x7F, which must go back byte for byte.
DEVICES = ["usb-stick", "caf\\xe9-card", "archive-disk"]
UNMOUNT_ROW = 1


def main():
    velmora, sim = sys.argv[1], sys.argv[2]
    second = sys.argv[3:] == ["--second"]
    held = []

    def open_a_first_connection(channel_dir):
        first = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        first.settimeout(DEADLINE)
        first.connect(os.path.join(channel_dir, "velmora"))
        if first.recv(4) != b"\0\0\0\0":
            raise Failure("the stand-in did not confirm the first connection")
        held.append(first)
        return len(held)

    try:
        status, lines = walk(
            velmora,
            sim,
            os.getcwd(),
            DEVICES,
            UNMOUNT_ROW,
            on_listening=open_a_first_connection if second else None,
        )
    except Failure as failure:
        print(f"FAIL: {failure} (see failure.png, velmora.log, client-sim.log in {os.getcwd()})")
        return 1
    print("\n".join("  sim: " + line for line in lines))
    exchanged = [line for line in lines if line.startswith(("request", "answer"))]
    expected = [
        "request: list",
        'answer: list of 3 "usb-stick" "caf\\xe9-card" "archive-disk"',
        'request: unmount "caf\\xe9-card"',
        'answer: unmount "caf\\xe9-card" status 0 UNMOUNT_OK',
    ]
    problems = []
    if status != 0:
        problems.append(f"velmora ended with status {status}, not 0")
    if exchanged != expected:
        problems.append(f"the stand-in saw {exchanged}, not {expected}")
    if lines.count("connected") != 1 + len(held) or lines[-1] != "disconnected":
        problems.append("velmora did not hold one connection until it quit")
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
