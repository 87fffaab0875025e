"""Half-closes through the real tovrel, under a window manager, with real
clients and servers: the entries are typed and "Start listening" clicked
for each case, one side ends its stream (or both do), and the other side
still sends a few MiB after that end, checked by hash; or a side resets
after the other has ended. Each case must end with "Connection closed" on
the screen and both counters showing exactly the bytes of their direction,
read back from the screen ("Clear receive stats" is clicked before each).

  socat client ends first       the server answers after the end
  nc -N client ends first       the same, netcat's way
  socat server ends first       the client answers after the server's end
  curl, HTTP/1.0                the server ends first, after its answer
  both end at once              plain sockets, each sending while reading
  server resets after the end   socat ends first and gets part of the
                                answer; the server's reset ends the relay
  client resets after the end   the server ended first; the client's reset
                                ends the relay at once

Ends with "Quit application": exit status 0, nothing on tovrel's standard
error.

Usage: half_close_test.py --tovrel PATH --reference PATH
DISPLAY must name an X server with a window manager (tests/with-x.sh --wm).
"""
import contextlib
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from desktop.httpserver import without_proxies
from desktop.ports import held_port, listening
from desktop.processes import stop_process
from desktop.tovrel_user import program_options, run_table
from desktop.waiting import DEADLINE, Failure, wait_until, waiting_for

BEFORE = os.urandom(100000 + 3)  # what the side that ends first sends
AFTER = os.urandom(3 * 1024 * 1024 + 777)  # what the other side sends after that end


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def same(what, got, wanted):
    if got == wanted:
        return []
    return [
        f"{what}: {len(got)} bytes (sha256 {digest(got)}), not the {len(wanted)} sent "
        f"(sha256 {digest(wanted)})"
    ]


def read_to_end(sock):
    """Everything up to the end of the stream; a reset ends it too."""
    chunks = []
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Thread(threading.Thread):
    """A peer's part, run beside the other's; what it raises is kept."""

    def __init__(self, part):
        super().__init__(daemon=True)
        self.part, self.result, self.error = part, None, None
        self.start()

    def run(self):
        try:
            self.result = self.part()
        except Exception as error:  # reported by outcome()
            self.error = error

    def outcome(self, what):
        with waiting_for(what):
            self.join(DEADLINE)
        if self.is_alive():
            raise Failure(f"{what} did not finish within {DEADLINE} s")
        if self.error:
            raise Failure(f"{what}: {self.error!r}")
        return self.result


class Case:
    """One relay: a remote end listening on self.remote_port, tovrel started
    towards it, the client then run against tovrel's local port."""

    def __init__(self, tovrel, workdir):
        self.tovrel, self.workdir = tovrel, workdir
        self.listener = None
        # Ports held for tovrel and socat until the case ends (held_port).
        self.held = contextlib.ExitStack()

    def port(self):
        return self.held.enter_context(held_port())

    def remote(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(DEADLINE)
        return self.listener.getsockname()[1]

    def accept(self):
        server, _ = self.listener.accept()
        server.settimeout(DEADLINE)
        return server

    def start(self, remote_port):
        self.local_port = self.port()
        self.tovrel.start(self.local_port, "127.0.0.1", remote_port)
        wait_until(
            f"tovrel to listen on {self.local_port}",
            lambda: self.local_port in self.tovrel.listening_ports(),
            DEADLINE,
            interval=0.02,
        )
        return self.local_port

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.local_port), timeout=DEADLINE)

    def file(self, name, data=b""):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run(self, command, stdin_path, stdout_path):
        with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
            with waiting_for(f"{command[0]} to end its exchange through the relay"):
                done = subprocess.run(
                    command,
                    stdin=stdin,
                    stdout=stdout,
                    stderr=subprocess.PIPE,
                    timeout=DEADLINE,
                    env=without_proxies(),
                )
        if done.returncode != 0:
            raise Failure(f"{command[0]} ended with {done.returncode}: {done.stderr.strip()}")
        with open(stdout_path, "rb") as f:
            return f.read()

    def close(self):
        if self.listener:
            self.listener.close()
        self.held.close()


def answers_after_the_end(case):
    """The server reads the request to its end, then answers and closes."""

    def serve():
        with case.accept() as server:
            request = read_to_end(server)
            server.sendall(AFTER)
            return request

    return Thread(serve)


def client_ends_first(client_command):
    def run(case):
        server = answers_after_the_end(case)
        case.start(case.remote_port)
        answer = case.run(
            client_command(case.local_port),
            case.file("request", BEFORE),
            os.path.join(case.workdir, "answer"),
        )
        request = server.outcome("the server")
        return (
            same("the server got", request, BEFORE) + same("the client got", answer, AFTER),
            len(AFTER),
            len(BEFORE),
        )

    return run


def socat_server_ends_first(case):
    port = case.port()
    received = os.path.join(case.workdir, "received")
    with open(case.file("greeting", BEFORE), "rb") as stdin, open(received, "wb") as stdout:
        socat = subprocess.Popen(
            ["socat", "-t", str(DEADLINE), f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "STDIO"],
            stdin=stdin,
            stdout=stdout,
            stderr=subprocess.PIPE,
        )
    try:
        wait_until("socat to listen", lambda: listening(port, socat.pid), DEADLINE, interval=0.02)
        case.start(port)
        with case.connect() as client:
            greeting = read_to_end(client)
            client.sendall(AFTER)
            client.shutdown(socket.SHUT_WR)
            socat.wait(DEADLINE)
    finally:
        stop_process(socat)
    if socat.returncode != 0:
        raise Failure(f"socat ended with {socat.returncode}: {socat.stderr.read().strip()}")
    with open(received, "rb") as f:
        got = f.read()
    return (
        same("the client got", greeting, BEFORE) + same("socat got", got, AFTER),
        len(BEFORE),
        len(AFTER),
    )


def curl_http10(case):
    """A minimal HTTP/1.0 server: it reads the request head, answers with
    the body and closes; curl reads to the end."""

    def serve():
        with case.accept() as server:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = server.recv(4096)
                if not chunk:
                    raise Failure("the request ended before its head")
                head += chunk
            response = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(AFTER) + AFTER
            server.sendall(response)
            return head, len(response)

    server = Thread(serve)
    case.start(case.remote_port)
    body = case.run(
        [
            "curl",
            "-sS",
            "--fail",
            "--http1.0",
            "--noproxy",
            "*",
            "--max-time",
            str(DEADLINE),
            f"http://127.0.0.1:{case.local_port}/sample",
        ],
        os.devnull,
        os.path.join(case.workdir, "body"),
    )
    head, response_size = server.outcome("the server")
    return same("curl got", body, AFTER), response_size, len(head)


def both_end_at_once(case):
    up, down = os.urandom(2 * 1024 * 1024 + 5), os.urandom(2 * 1024 * 1024 + 11)

    def side(sock, data):
        sender = Thread(lambda: (sock.sendall(data), sock.shutdown(socket.SHUT_WR)))
        got = read_to_end(sock)
        sender.outcome("sending")
        return got

    def serve():
        with case.accept() as server:
            return side(server, down)

    server = Thread(serve)
    case.start(case.remote_port)
    with case.connect() as client:
        at_client = side(client, up)
    at_server = server.outcome("the server")
    return (
        same("the server got", at_server, up) + same("the client got", at_client, down),
        len(down),
        len(up),
    )


def server_resets_after_the_end(case):
    part = AFTER[: 1024 * 1024]
    answer = os.path.join(case.workdir, "answer")

    def serve():
        server = case.accept()
        request = read_to_end(server)
        server.sendall(part)
        # Reset once the client has it all: a reset drops what is unsent.
        wait_until(
            "the client to get the part",
            lambda: os.path.getsize(answer) == len(part),
            DEADLINE,
            interval=0.01,
        )
        reset(server)
        return request

    server = Thread(serve)
    case.start(case.remote_port)
    got = case.run(
        ["socat", "-t", str(DEADLINE), "-", f"TCP:127.0.0.1:{case.local_port}"],
        case.file("request", BEFORE),
        answer,
    )
    request = server.outcome("the server")
    return (
        same("the server got", request, BEFORE) + same("socat got", got, part),
        len(part),
        len(BEFORE),
    )


def client_resets_after_the_end(case):
    def serve():
        with case.accept() as server:
            server.sendall(BEFORE)
            server.shutdown(socket.SHUT_WR)
            return read_to_end(server)

    server = Thread(serve)
    case.start(case.remote_port)
    client = case.connect()
    greeting = read_to_end(client)
    reset(client)
    after = server.outcome("the server (its connection should end at the client's reset)")
    return (
        same("the client got", greeting, BEFORE) + same("the server got", after, b""),
        len(BEFORE),
        0,
    )


CASES = [
    (
        "socat client ends first",
        client_ends_first(
            lambda port: ["socat", "-t", str(DEADLINE), "-", f"TCP:127.0.0.1:{port}"]
        ),
    ),
    (
        "nc -N client ends first",
        client_ends_first(lambda port: ["nc", "-N", "127.0.0.1", str(port)]),
    ),
    ("socat server ends first", socat_server_ends_first),
    ("curl, HTTP/1.0", curl_http10),
    ("both end at once", both_end_at_once),
    ("server resets after the end", server_resets_after_the_end),
    ("client resets after the end", client_resets_after_the_end),
]


def one_case(tovrel, run, workdir):
    case = Case(tovrel, workdir)
    tovrel.screen.click_clear()  # each case counts from 0
    try:
        case.remote_port = case.remote()
        problems, from_server, from_client = run(case)
    finally:
        case.close()
    tovrel.wait_status("Connection closed")
    for name, value in (("local stats", from_server), ("remote stats", from_client)):
        if not tovrel.counter_shows(name, value):
            problems.append(f"the {name} counter does not show {value} ({tovrel.screenshot(name)})")
    return problems


def main():
    options = program_options()

    workdir = tempfile.mkdtemp(prefix="tovrel-half-close-")
    try:
        rows = [
            (f"{name:30}", lambda tovrel, run=run: one_case(tovrel, run, workdir))
            for name, run in CASES
        ]
        failures = run_table(
            options.tovrel, options.reference, rows, (Failure, OSError, subprocess.SubprocessError)
        )
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        sys.exit(f"{failures} cases failed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"FAIL: {failure}")
