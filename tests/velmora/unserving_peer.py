#!/usr/bin/python3
"""A listener on the channel's socket that never serves a connection, in one
of the ways an open must fail within its bound.

Usage: unserving_peer.py MODE SOCKET-PATH
  never-accepts   listens and never accepts
  backlog-full    listens, its backlog filled with connections nobody accepts
  never-confirms  accepts every connection and sends nothing
  closes          accepts every connection and closes it at once

Prints "ready" once it listens, and runs until its standard input closes.
"""

import os
import select
import socket
import sys

MODES = ("never-accepts", "backlog-full", "never-confirms", "closes")


def fill_backlog(path):
    queued = []
    while len(queued) < 64:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
        except BlockingIOError:
            s.close()
            return queued
        queued.append(s)
    raise SystemExit("the backlog never filled")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in MODES:
        raise SystemExit(__doc__)
    mode, path = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0 if mode == "backlog-full" else 4)
    held = fill_backlog(path) if mode == "backlog-full" else []
    print("ready", flush=True)

    watched = [sys.stdin] + ([listener] if mode in ("never-confirms", "closes") else [])
    while True:
        readable, _, _ = select.select(watched, [], [])
        if sys.stdin in readable and not os.read(sys.stdin.fileno(), 4096):
            return
        if listener in readable:
            connection, _ = listener.accept()
            if mode == "closes":
                connection.close()
            else:
                held.append(connection)


if __name__ == "__main__":
    main()
