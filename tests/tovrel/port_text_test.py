"""Port texts typed into the real tovrel, under a window manager, as a user
types them: each text of one table goes into "Local port", then into
"Remote port", and "Start listening" is clicked.

  Local port   valid: tovrel listens on that port (the kernel's table) and
               says "Waiting for client connections". Invalid: the "Bind
               error" dialog with "Unable to bind socket, cannot continue"
               is on the screen, tovrel listens nowhere meanwhile (nor does
               anything on the port the text was about, by ss), the status
               bar keeps its text; after OK, Start works again (the next row).
  Remote port  valid: the remote end gets the connection, "Connected to
               server", bytes both ways, "Connection closed". Invalid:
               "Could not connect to server" at once, the client's
               connection is closed, and the remote end the text was about
               sees nothing.

Every text shown is read back from the screen. Ends with "Quit
application": exit status 0, nothing on tovrel's standard error.

Usage: port_text_test.py --tovrel PATH --reference PATH
DISPLAY must name an X server with a window manager (tests/with-x.sh --wm).
"""
import socket
import subprocess
import sys
import time

from desktop.ports import anything_listens_on, free_ports, held_port, refusing_port
from desktop.tovrel_user import program_options, run_table, windows_of
from desktop.waiting import DEADLINE, Failure, wait_until

BIND_ERROR = ("Bind error", "\nUnable to bind socket, cannot continue")

# (name, text for port p, valid, the fixed port a loose reading of the text
# would reach, where the remote end then listens). The invalid texts built
# from p are those a loose reading would take for p: digits followed by
# letters, numbers wrapping round to p in 16 bits, a sign.
# Blanks are typed as spaces (a Tab leaves the entry). The window refuses
# an empty entry itself ("Invalid entry").
CASES = [
    ("plain", lambda p: str(p), True, None),
    ("blanks around", lambda p: f"  {p} ", True, None),
    ("leading zeros", lambda p: f"00{p}", True, None),
    ("letters", lambda p: "http", False, None),
    ("blanks only", lambda p: "   ", False, None),
    ("zero", lambda p: "0", False, None),
    ("65536", lambda p: "65536", False, None),
    ("70000", lambda p: "70000", False, 70000 % 65536),
    ("-1", lambda p: "-1", False, 65535),
    ("digits then letters", lambda p: f"{p}abc", False, None),
    ("wraps round to the port", lambda p: str(p + 65536), False, None),
    ("negative, wraps round", lambda p: f"-{65536 - p}", False, None),
    ("plus sign", lambda p: f"+{p}", False, None),
    ("two numbers", lambda p: f"{p} {p}", False, None),
]


def remote_end(port):
    """A listener on 127.0.0.1, on `port` where it is free, else on any."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", port or 0))
    except OSError:
        print(f"  (port {port} is taken here: the remote end listens elsewhere)", flush=True)
        listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    return listener


def check_local(tovrel, text_of, valid, reached):
    # Held until the row ends: tovrel binds it beside the holder (both reuse
    # the address), nothing else can.
    with held_port() as local_port:
        return check_local_on(tovrel, local_port, text_of, valid)


def check_local_on(tovrel, local_port, text_of, valid):
    text = text_of(local_port)
    status_before = tovrel.steady_status()
    if valid:
        with refusing_port() as remote_port:
            tovrel.start(text, "127.0.0.1", remote_port)
            wait_until(
                f"tovrel to listen on {local_port}",
                lambda: local_port in tovrel.listening_ports(),
                DEADLINE,
                interval=0.02,
            )
            tovrel.wait_status("Waiting for client connections")
            with socket.create_connection(("127.0.0.1", local_port), timeout=DEADLINE) as client:
                if client.recv(1) != b"":
                    raise Failure("the client got bytes from a refused remote end")
            tovrel.wait_status("Could not connect to server")
        return []
    tovrel.start(text, "127.0.0.1", free_ports(1)[0])

    def outcome():
        if tovrel.listening_ports():
            return "listening"
        return "dialog" if windows_of(tovrel.process.pid, BIND_ERROR[0]) else None

    if wait_until("a Bind error dialog", outcome, DEADLINE, interval=0.02) == "listening":
        return ["tovrel listens on %s" % sorted(tovrel.listening_ports())]
    problems = []
    dialog = tovrel.dialog(BIND_ERROR[0])
    if not tovrel.dialog_shows(dialog, *BIND_ERROR):
        problems.append(
            "the dialog does not show the bind error's text (%s)" % tovrel.screenshot("dialog")
        )
    if tovrel.listening_ports():
        problems.append("tovrel listens on %s" % sorted(tovrel.listening_ports()))
    if anything_listens_on(local_port):
        problems.append(f"something listens on {local_port}")
    # The dialog may have covered the status bar as it was placed, and the
    # status bar is then painted again, late on a busy machine.
    if not tovrel.status_shows(status_before):
        problems.append("the status bar shows a new text (%s)" % tovrel.screenshot("status"))
    tovrel.click_ok(dialog, BIND_ERROR[0])
    time.sleep(0.1)
    if tovrel.listening_ports():
        problems.append("tovrel listens after the dialog")
    return problems


def check_remote(tovrel, text_of, valid, reached):
    with held_port() as local_port, remote_end(reached) as remote:
        remote_port = remote.getsockname()[1]
        tovrel.start(local_port, "127.0.0.1", text_of(remote_port))
        wait_until(
            f"tovrel to listen on {local_port}",
            lambda: local_port in tovrel.listening_ports(),
            DEADLINE,
            interval=0.02,
        )
        tovrel.wait_status("Waiting for client connections")
        client = socket.create_connection(("127.0.0.1", local_port), timeout=DEADLINE)
        try:
            remote.settimeout(DEADLINE if valid else 1)
            try:
                server, _ = remote.accept()
            except socket.timeout:
                server = None
            if not valid:
                if server:
                    server.close()
                    return [f"the remote end on {remote_port} got a connection"]
                if client.recv(1) != b"":
                    return ["the client got bytes"]
                tovrel.wait_status("Could not connect to server")
                return []
            if not server:
                return [f"the remote end on {remote_port} got no connection"]
            with server:
                tovrel.wait_status("Connected to server")
                server.settimeout(DEADLINE)
                client.sendall(b"request")
                server.sendall(b"answer")
                got_up, got_down = server.recv(100), client.recv(100)
                if (got_up, got_down) != (b"request", b"answer"):
                    return [f"relayed {got_up!r} and {got_down!r}"]
                client.close()
            tovrel.wait_status("Connection closed")
            return []
        finally:
            client.close()


def main():
    options = program_options()

    rows = [
        (
            f"{field:11} {name:24} {'valid' if valid else 'invalid'}",
            lambda tovrel, check=check, text_of=text_of, valid=valid, reached=reached: check(
                tovrel, text_of, valid, reached
            ),
        )
        for field, check in (("Local port", check_local), ("Remote port", check_remote))
        for name, text_of, valid, reached in CASES
    ]
    failures = run_table(
        options.tovrel, options.reference, rows, (Failure, OSError, subprocess.SubprocessError)
    )
    if failures:
        sys.exit(f"{failures} cases failed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"FAIL: {failure}")
