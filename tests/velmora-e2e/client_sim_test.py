#!/usr/bin/python3
"""velmora-client-sim from the outside: its answers byte for byte, speaking
the channel's framing over the Unix socket, its options and its errors.

Usage: client_sim_test.py PATH-TO-velmora-client-sim [unittest arguments]
"""

import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from desktop.velmora import ClientSim, private_channel_dir
from desktop.waiting import DEADLINE, wait_until

SIM = None

LIST_REQUEST = bytes.fromhex("01 00 00 00 01")
CONFIRMATION = b"\0\0\0\0"
NOBODY = 65534
# Runs a command as another user, as root may.
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
NEEDS_ROOT = "needs root to act as another user (CI runs as root)"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")


def sanitized_as_nobody(folder):
    """AS_NOBODY for a program of a sanitizer build, the sanitizers' options
    pointing at copies of their suppression files in `folder`, which that
    user can read: in a checkout that other users cannot enter (a clone
    into mktemp -d) the originals are out of that user's reach, and a
    sanitizer that cannot read its suppressions ends the program as it
    starts."""
    settings = []
    for variable in SANITIZER_OPTIONS:
        if not os.environ.get(variable):
            continue
        options = []
        for option in re.split(r"[\s:,]+", os.environ[variable].strip()):
            name, _, value = option.partition("=")
            if name == "suppressions" and value:
                copy = os.path.join(folder, variable.lower() + ".supp")
                shutil.copyfile(value, copy)
                os.chmod(copy, 0o644)
                option = f"suppressions={copy}"
            options.append(option)
        settings.append(f"{variable}={':'.join(options)}")
    return ["env", *settings, *AS_NOBODY]


# Connects as whoever runs it and prints what came before the end of the
# stream or the length of a confirmation.
PEEK = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
data = b""
while len(data) < 4:
    chunk = s.recv(4 - len(data))
    if not chunk:
        break
    data += chunk
print(repr(data))
"""


def unmount_request(name):
    return struct.pack("<II", len(name) + 5, 2) + name + b"\0"


def unmount_answer(status):
    return bytes.fromhex("05 00 00 00 02 00 00 00") + bytes([status])


class Channel:
    """The program's end of the channel, written out by hand: each message in
    a frame of a 32-bit little-endian length and the bytes."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.socket.settimeout(DEADLINE)
            self.socket.connect(path)
            # As the library does, wait for the stand-in to confirm the connection.
            confirmation = self._exactly(4)
        except BaseException:
            self.socket.close()
            raise
        if confirmation != CONFIRMATION:
            self.socket.close()
            raise AssertionError(f"the connection was confirmed with {confirmation!r}")

    def send(self, message):
        self.socket.sendall(struct.pack("<I", len(message)) + message)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                raise EOFError("the stand-in closed the channel")
            data += chunk
        return data

    def receive(self, timeout=5):
        self.socket.settimeout(timeout)
        (length,) = struct.unpack("<I", self._exactly(4))
        return self._exactly(length)

    def nothing_within(self, seconds):
        self.socket.settimeout(seconds)
        try:
            data = self.socket.recv(1)
        except socket.timeout:
            return True
        return data == b""  # closed counts as nothing sent

    def ask(self, message):
        self.send(message)
        return self.receive()

    def close(self):
        self.socket.close()


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = private_channel_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sims = []
        self.addCleanup(self._stop_sims)

    def _stop_sims(self):
        for sim in self.sims:
            sim.stop()

    def start(self, *args, prefix=()):
        sim = ClientSim(SIM, self.dir, list(args), prefix=prefix)
        self.sims.append(sim)
        sim.wait_line(r"^listening on ", DEADLINE)
        return sim

    def connect(self):
        channel = Channel(os.path.join(self.dir, "velmora"))
        self.addCleanup(channel.close)
        return channel


class Answers(SimTestCase):
    def test_confirms_each_connection_with_one_empty_frame_first(self):
        self.start("--device", "usb1")
        for _ in range(2):
            raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(raw.close)
            raw.settimeout(2)
            raw.connect(os.path.join(self.dir, "velmora"))
            self.assertEqual(raw.recv(64), CONFIRMATION)
            raw.settimeout(0.3)
            self.assertRaises(socket.timeout, raw.recv, 1)

    def test_list_answers_byte_for_byte(self):
        cases = [
            ([], "05 00 00 00 01 00 00 00 00"),
            (["usb1", "cd"], "0d 00 00 00 01 00 00 00 02 75 73 62 31 00 63 64 00"),
            (["caf\\xe9", "\\xff\\x80x"], "0e 00 00 00 01 00 00 00 02 63 61 66 e9 00 ff 80 78 00"),
        ]
        for devices, expected in cases:
            with self.subTest(devices=devices):
                self.dir = private_channel_dir()
                self.addCleanup(shutil.rmtree, self.dir, True)
                args = [a for name in devices for a in ("--device", name)]
                sim = self.start(*args)
                self.assertEqual(self.connect().ask(LIST_REQUEST), bytes.fromhex(expected))
                sim.wait_line(r"^request: list$", DEADLINE)
                sim.wait_line(r"^answer: list of %d" % len(devices), DEADLINE)

    def test_default_unmount_succeeds_and_the_device_leaves_the_list(self):
        sim = self.start("--device", "usb1", "--device", "cd", "--device", "dvd")
        channel = self.connect()
        self.assertEqual(channel.ask(unmount_request(b"cd")), unmount_answer(0))
        self.assertEqual(
            channel.ask(LIST_REQUEST),
            bytes.fromhex("0e 00 00 00 01 00 00 00 02 75 73 62 31 00 64 76 64 00"),
        )
        # Gone from the list, so a second unmount finds it not mounted.
        self.assertEqual(channel.ask(unmount_request(b"cd")), unmount_answer(2))
        sim.wait_line(r'^request: unmount "cd"$', DEADLINE)
        sim.wait_line(r'^answer: unmount "cd" status 0 UNMOUNT_OK$', DEADLINE)
        sim.wait_line(r'^answer: list of 2 "usb1" "dvd"$', DEADLINE)
        sim.wait_line(r'^answer: unmount "cd" status 2 UNMOUNT_NOT_MOUNTED$', DEADLINE)

    def test_latin1_name_is_matched_byte_for_byte(self):
        sim = self.start("--device", "caf\\xe9", "--device", "cafe")
        channel = self.connect()
        self.assertEqual(channel.ask(unmount_request(b"caf\xe9")), unmount_answer(0))
        self.assertEqual(
            channel.ask(LIST_REQUEST), bytes.fromhex("0a 00 00 00 01 00 00 00 01 63 61 66 65 00")
        )
        sim.wait_line(r'^request: unmount "caf\\xe9"$', DEADLINE)

    def test_status_option(self):
        cases = [
            ("busy", 1, True, "UNMOUNT_BUSY"),
            ("not-mounted", 2, True, "UNMOUNT_NOT_MOUNTED"),
            ("not-permitted", 3, True, "UNMOUNT_NOT_PERMITTED"),
            ("no-access", 4, True, "UNMOUNT_NO_ACCESS"),
            ("unknown-error", 5, True, "UNMOUNT_UNKNOWN_ERROR"),
            ("3", 3, True, "UNMOUNT_NOT_PERMITTED"),
            ("5", 5, True, "UNMOUNT_UNKNOWN_ERROR"),
            ("6", 6, True, "undefined"),
            ("255", 255, True, "undefined"),
            ("ok", 0, False, "UNMOUNT_OK"),
            ("0", 0, False, "UNMOUNT_OK"),
        ]
        for word, code, stays, printed in cases:
            with self.subTest(status=word):
                self.dir = private_channel_dir()
                self.addCleanup(shutil.rmtree, self.dir, True)
                sim = self.start("--device", "usb1", "--device", "cd", "--status", f"cd={word}")
                channel = self.connect()
                self.assertEqual(channel.ask(unmount_request(b"cd")), unmount_answer(code))
                listed = channel.ask(LIST_REQUEST)
                self.assertEqual(b"cd\0" in listed, stays)
                # Other devices keep the default.
                self.assertEqual(channel.ask(unmount_request(b"usb1")), unmount_answer(0))
                sim.wait_line(r'^answer: unmount "cd" status %d %s$' % (code, printed), DEADLINE)

    def test_status_of_a_name_not_listed(self):
        # What --status gives is the answer, listed or not; only an ok, which
        # would unmount what is not there, becomes not-mounted.
        cases = [("busy", 1), ("no-access", 4), ("6", 6), ("ok", 2), ("0", 2)]
        for word, code in cases:
            with self.subTest(status=word):
                self.dir = private_channel_dir()
                self.addCleanup(shutil.rmtree, self.dir, True)
                self.start("--device", "usb1", "--status", f"ghost={word}")
                channel = self.connect()
                self.assertEqual(channel.ask(unmount_request(b"ghost")), unmount_answer(code))
                self.assertEqual(
                    channel.ask(LIST_REQUEST),
                    bytes.fromhex("0a 00 00 00 01 00 00 00 01 75 73 62 31 00"),
                )
        # A device already unmounted is no longer listed either.
        self.dir = private_channel_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.start("--device", "cd", "--status", "cd=ok")
        channel = self.connect()
        self.assertEqual(channel.ask(unmount_request(b"cd")), unmount_answer(0))
        self.assertEqual(channel.ask(unmount_request(b"cd")), unmount_answer(2))

    def test_a_name_holding_equals_signs_ends_at_the_last_one(self):
        sim = self.start(
            "--device",
            "a=b",
            "--device",
            "x=",
            "--device",
            "x",
            "--status",
            "a=b=busy",
            "--delay",
            "x==0.8",
        )
        channel = self.connect()
        self.assertEqual(channel.ask(unmount_request(b"a=b")), unmount_answer(1))
        started = time.monotonic()
        self.assertEqual(channel.ask(unmount_request(b"x=")), unmount_answer(0))
        self.assertGreaterEqual(time.monotonic() - started, 0.8)
        sim.wait_line(r"^waiting 0.8 s before answering$", DEADLINE)
        # "x" itself got neither option.
        started = time.monotonic()
        self.assertEqual(channel.ask(unmount_request(b"x")), unmount_answer(0))
        self.assertLess(time.monotonic() - started, 0.5)

    def test_delay_holds_back_the_answer_for_that_device_only(self):
        self.start("--device", "slow", "--device", "fast", "--delay", "slow=1.5")
        channel = self.connect()
        started = time.monotonic()
        channel.send(unmount_request(b"slow"))
        self.assertTrue(channel.nothing_within(1.0))
        self.assertEqual(channel.receive(5), unmount_answer(0))
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        started = time.monotonic()
        self.assertEqual(channel.ask(unmount_request(b"fast")), unmount_answer(0))
        self.assertLess(time.monotonic() - started, 1.0)

    def test_silent_reads_but_never_answers(self):
        sim = self.start("--device", "usb1", "--silent")
        channel = self.connect()
        channel.send(LIST_REQUEST)
        channel.send(unmount_request(b"usb1"))
        self.assertTrue(channel.nothing_within(1.5))
        sim.wait_line(r"^request: list$", DEADLINE)
        sim.wait_line(r'^request: unmount "usb1"$', DEADLINE)
        self.assertEqual(sum(line == "no answer (silent)" for line in sim.lines), 2)
        self.assertFalse([line for line in sim.lines if line.startswith("answer")])

    def test_malformed_request_is_reported_and_not_answered(self):
        cases = [
            "01 00 00 00 02",  # list request with command 2
            "01 00 00 00 01 00 00 00",  # four-byte command in a list request
            "02 00 00 00 01",  # length not the bytes that follow
            "09 00 00 00 02 00 00 00 63 64 00 00 00",  # NUL inside the name
            "07 00 00 00 02 00 00 00 63 64 61",  # name without its NUL
            "05 00 00 00 03 00 00 00 00",  # unknown command
            "ff",
        ]
        sim = self.start("--device", "cd")
        channel = self.connect()
        for message in cases:
            with self.subTest(message=message):
                mark = sim.mark()
                channel.send(bytes.fromhex(message))
                line = sim.wait_line(r"^malformed request", DEADLINE, mark)
                self.assertIn(message, line)
                # Not answered, and the channel still serves the next request.
                self.assertEqual(
                    channel.ask(LIST_REQUEST)[:9], bytes.fromhex("08 00 00 00 01 00 00 00 01")
                )

    def test_serves_one_connection_after_another(self):
        sim = self.start("--device", "usb1")
        for served in (1, 2):
            channel = self.connect()
            channel.ask(unmount_request(b"usb1"))
            channel.close()
            wait_until(
                "the stand-in to see the end of the connection",
                lambda: sim.lines.count("disconnected") == served,
                DEADLINE,
            )
        self.assertEqual(sim.lines.count("connected"), 2)
        # State carries over: usb1 was unmounted by the first connection.
        self.assertIn('answer: unmount "usb1" status 2 UNMOUNT_NOT_MOUNTED', sim.lines)

    def test_serves_several_connections_at_once(self):
        sim = self.start("--device", "usb1", "--device", "cd")
        first = self.connect()
        second = self.connect()  # the first stays open, and idle
        self.assertEqual(second.ask(LIST_REQUEST)[8], 2)
        self.assertEqual(first.ask(unmount_request(b"usb1")), unmount_answer(0))
        # One client, one list of devices, whichever connection asks.
        self.assertEqual(
            second.ask(LIST_REQUEST), bytes.fromhex("08 00 00 00 01 00 00 00 01 63 64 00")
        )
        self.assertEqual(first.ask(LIST_REQUEST)[8], 1)
        # The answers can come back before the reader thread has taken the
        # stand-in's lines from its pipe.
        wait_until(
            "the stand-in to print both connections", lambda: sim.count("connected") >= 2, DEADLINE
        )
        self.assertEqual(sim.lines.count("connected"), 2)

    def test_once_ends_after_the_first_connection(self):
        sim = self.start("--once")
        first = self.connect()
        # Only the one connection: another open fails at once, refused, or
        # reset when it came before the stand-in stopped listening.
        started = time.monotonic()
        with self.assertRaises(ConnectionError):
            Channel(os.path.join(self.dir, "velmora"))
        self.assertLess(time.monotonic() - started, 1.5)
        first.close()
        self.assertEqual(sim.process.wait(5), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "velmora")))


class Lifecycle(SimTestCase):
    def test_sigterm_and_sigint_end_cleanly_and_remove_the_socket(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                sim = self.start()
                channel = self.connect()
                channel.send(LIST_REQUEST)
                channel.receive()
                sim.process.send_signal(signum)
                self.assertEqual(sim.process.wait(5), 0)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "velmora")))

    def assert_stops_cleanly(self, sim, signum):
        sim.process.send_signal(signum)
        self.assertEqual(sim.process.wait(5), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "velmora")))
        name = "SIGINT" if signum == signal.SIGINT else "SIGTERM"
        sim.wait_line(r"^stopped by %s$" % name, DEADLINE)

    def test_stops_while_half_a_frame_has_arrived(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                sim = self.start()
                channel = self.connect()
                channel.socket.sendall(bytes.fromhex("10 00 00 00 01 00"))
                time.sleep(0.3)  # the stand-in waits for the rest of the frame
                self.assert_stops_cleanly(sim, signum)

    def test_stops_while_an_answer_cannot_be_sent(self):
        # Long answers to requests whose answers are never read fill the
        # socket until the stand-in's send waits.
        devices = [a for i in range(100) for a in ("--device", "%060d" % i)]
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                sim = self.start(*devices)
                channel = self.connect()
                channel.socket.sendall((struct.pack("<I", 5) + LIST_REQUEST) * 1000)
                stuck = self.wait_until_stuck(sim)
                self.assertEqual(stuck[-1], "request: list")
                self.assertLess(stuck.count("request: list"), 1000)
                self.assert_stops_cleanly(sim, signum)

    def wait_until_stuck(self, sim):
        """The stand-in's lines once they have stopped coming for 0.5 s."""
        last = [None, time.monotonic()]

        def settled():
            now = list(sim.lines)
            if now != last[0]:
                last[:] = [now, time.monotonic()]
                return None
            return now if time.monotonic() - last[1] >= 0.5 else None

        return wait_until("the stand-in to stop answering", settled, DEADLINE)

    def test_stops_while_serving_several_connections(self):
        sim = self.start("--device", "a", "--delay", "a=60")
        waiting = self.connect()
        waiting.send(unmount_request(b"a"))
        sim.wait_line(r"^waiting 60 s", DEADLINE)
        mid_frame = self.connect()
        mid_frame.socket.sendall(bytes.fromhex("09 00 00"))
        self.connect()  # idle
        time.sleep(0.3)
        self.assert_stops_cleanly(sim, signal.SIGINT)
        self.assertEqual(sim.lines.count("disconnected"), 3)

    def test_sigterm_during_a_delay(self):
        sim = self.start("--device", "a", "--delay", "a=60")
        channel = self.connect()
        channel.send(unmount_request(b"a"))
        sim.wait_line(r"^waiting 60 s", DEADLINE)
        sim.process.send_signal(signal.SIGTERM)
        self.assertEqual(sim.process.wait(5), 0)

    def test_leaves_the_socket_of_a_later_stand_in_at_exit(self):
        path = os.path.join(self.dir, "velmora")
        first = self.start("--once", "--device", "old")
        channel = self.connect()

        def stopped_listening():
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                probe.connect(path)
            except ConnectionRefusedError:
                return True
            finally:
                probe.close()
            return False

        # Still serving its one connection, it no longer listens: a second
        # stand-in may take the path over.
        wait_until("the first stand-in to stop listening", stopped_listening, DEADLINE)
        self.start("--device", "new")
        channel.close()
        self.assertEqual(first.process.wait(5), 0)
        self.assertEqual(
            self.connect().ask(LIST_REQUEST),
            bytes.fromhex("09 00 00 00 01 00 00 00 01 6e 65 77 00"),
        )

    def test_creates_a_missing_folder_with_mode_0700(self):
        self.dir = os.path.join(self.dir, "made")
        self.start()
        self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)

    def test_replaces_a_stale_socket_file(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(self.dir, "velmora"))
        stale.close()  # the file stays, nobody listens
        self.start("--device", "usb1")
        self.assertEqual(self.connect().ask(LIST_REQUEST)[8], 1)

    def test_refuses_a_folder_that_is_not_its_users_alone(self):
        def group_writable(path):
            os.chmod(path, 0o770)

        def world_writable(path):
            os.chmod(path, 0o707)

        def not_a_folder(path):
            os.rmdir(path)
            open(path, "w").close()

        def symbolic_link(path):
            real = path + "-real"
            os.rename(path, real)
            os.symlink(real, path)

        def others_may_enter(path):
            os.chmod(path, 0o711)

        def group_may_read(path):
            os.chmod(path, 0o740)

        def other_owner(path):
            os.chown(path, NOBODY, NOBODY)

        cases = [
            (group_writable, ""),
            (world_writable, ""),
            (not_a_folder, ""),
            (symbolic_link, ""),
            (symbolic_link, "/"),
            (symbolic_link, "//"),
            (symbolic_link, "/."),
            (others_may_enter, ""),
            (group_may_read, ""),
        ]
        if os.getuid() == 0:
            cases.append((other_owner, ""))
        for spoil, spelling in cases:
            with self.subTest(case=spoil.__name__, spelling=spelling):
                parent = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, parent, True)
                path = os.path.join(parent, "vc")
                os.mkdir(path, 0o700)
                spoil(path)
                result = subprocess.run(
                    [SIM, "--dir", path + spelling], capture_output=True, text=True, timeout=10
                )
                self.assertEqual(result.returncode, 1)
                self.assertIn(path, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(path, "velmora")))


class WhoConnects(SimTestCase):
    def test_serves_only_its_user_or_root_whatever_the_group(self):
        if os.getuid() != 0:
            self.skipTest(NEEDS_ROOT)
        sim = self.start("--device", "usb1")
        socket_path = os.path.join(self.dir, "velmora")
        # Let the other user reach the socket, as a careless umask would.
        os.chmod(self.dir, 0o711)
        os.chmod(socket_path, 0o777)
        # Root is a user id, not a group.
        cases = [
            ("another user", AS_NOBODY, False),
            (
                "another user in group root",
                ["setpriv", f"--reuid={NOBODY}", "--regid=0", "--clear-groups"],
                False,
            ),
            ("root in another group", ["setpriv", f"--regid={NOBODY}", "--clear-groups"], True),
        ]
        for label, prefix, served in cases:
            with self.subTest(case=label):
                mark = sim.mark()
                result = subprocess.run(
                    [*prefix, sys.executable, "-c", PEEK, socket_path],
                    capture_output=True,
                    text=True,
                    timeout=20,
                )
                self.assertEqual(result.returncode, 0, result.stderr)
                if served:
                    self.assertEqual(result.stdout.strip(), repr(CONFIRMATION))
                    sim.wait_line(r"^connected$", DEADLINE, mark)
                else:
                    # Closed at once, without a confirmation.
                    self.assertEqual(result.stdout.strip(), "b''")
                    sim.wait_line(r"^refused a connection from uid %d" % NOBODY, DEADLINE, mark)
                    self.assertNotIn("connected", sim.lines[mark:])
        # The user's own connections are still served.
        self.assertEqual(self.connect().ask(LIST_REQUEST)[8], 1)

    def test_serves_root_when_it_runs_as_another_user(self):
        if os.getuid() != 0:
            self.skipTest(NEEDS_ROOT)
        os.chown(self.dir, NOBODY, NOBODY)
        sim = self.start("--device", "usb1", prefix=sanitized_as_nobody(self.dir))
        self.assertEqual(self.connect().ask(LIST_REQUEST)[8], 1)
        sim.wait_line(r"^answer: list of 1", DEADLINE)


class CommandLine(unittest.TestCase):
    def run_sim(self, *args):
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=10)

    def test_bad_options_give_a_clear_error(self):
        cases = [
            (["--bogus"], "unknown option --bogus"),
            (["--dir"], "--dir: needs a value"),
            (["--dir", ""], "--dir"),
            (["--device", ""], "cannot be empty"),
            (["--device", "a\\x00"], "NUL"),
            (["--device", "a\\x4"], "bad escape"),
            (["--device", "a\\n"], "bad escape"),
            (["--device", "x" * 2048], "at most 2047 bytes"),
            (["--device", "x"] * 256, "at most 255 devices"),
            ([a for _ in range(5) for a in ("--device", "x" * 2000)], "more than its 8192"),
            (["--status", "usb1"], "expected NAME=VALUE"),
            (["--status", "usb1="], "expected NAME=VALUE"),
            (["--status", "=1"], "cannot be empty"),
            (["--status", "usb1=256"], "neither a code"),
            (["--status", "usb1=-1"], "neither a code"),
            (["--status", "usb1=lost"], "neither a code"),
            (["--delay", "usb1=-1"], "not a number of seconds"),
            (["--delay", "usb1=soon"], "not a number of seconds"),
            (["--delay", "usb1=nan"], "not a number of seconds"),
            (["stray"], 'unexpected argument "stray"'),
        ]
        for args, message in cases:
            with self.subTest(args=args[:3]):
                result = self.run_sim(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertIn("--help", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_help(self):
        result = self.run_sim("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--dir", "--device", "--status", "--delay", "--silent", "--once"):
            self.assertIn(option, result.stdout)

    def test_limits_themselves_are_accepted(self):
        directory = private_channel_dir()
        self.addCleanup(shutil.rmtree, directory, True)
        # 255 names in exactly 8192 bytes: 9 + 254 * 32 + 55 = 8192.
        args = [a for i in range(254) for a in ("--device", "%031d" % i)]
        args += ["--device", "y" * 54]
        sim = ClientSim(SIM, directory, args + ["--once"])
        self.addCleanup(sim.stop)
        sim.wait_line(r"^listening on ", DEADLINE)
        channel = Channel(os.path.join(directory, "velmora"))
        self.addCleanup(channel.close)
        answer = channel.ask(LIST_REQUEST)
        self.assertEqual(len(answer), 8192)
        self.assertEqual(answer[8], 255)


if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    unittest.main()
