#!/usr/bin/python3
"""`relay_peer counted`, the load of the Clear figure, through socat: its answers
count what went through each end, in the order the benchmark reads them
(client sent, client received, server sent, server received), never less
than before, and no end receives more than the other has sent; with socat
carrying the client's bytes alone, only the server receives. It ends with 0
when its standard input closes and with 1 when the relay goes away. The two
ports stay held until the test ends.

Usage: counted_load_test.py --peer PATH
"""

import argparse
import os
import subprocess
import sys
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))

from desktop.ports import held_ports, listening  # noqa: E402
from desktop.processes import stop_process  # noqa: E402
from desktop.waiting import DEADLINE, wait_until  # noqa: E402

import run_bench  # noqa: E402

PEER = None


class ThroughSocat(unittest.TestCase):
    def setUp(self):
        self.local_port, self.server_port = self.enterContext(held_ports(2))

    def socat(self, *options):
        socat = subprocess.Popen(
            ["socat", *options]
            + [
                "TCP4-LISTEN:%d,bind=127.0.0.1,reuseaddr" % self.local_port,
                "TCP4:127.0.0.1:%d" % self.server_port,
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.addCleanup(stop_process, socat)
        wait_until("socat to listen", lambda: listening(self.local_port, socat.pid), DEADLINE)
        return socat

    def peers(self):
        peers = run_bench.CountingPeers(PEER, self.server_port, self.local_port)
        self.addCleanup(peers.close)
        return peers

    def test_counts_both_ways(self):
        self.socat()
        peers = self.peers()
        peers.wait_relaying()
        answers = [peers.counts()]

        def grown():
            answers.append(peers.counts())
            return all(now > first for now, first in zip(answers[-1], answers[0]))

        wait_until("every count to grow", grown, DEADLINE, interval=0.01)
        for earlier, later in zip(answers, answers[1:]):
            self.assertTrue(all(b >= a for a, b in zip(earlier, later)), (earlier, later))
        for counts in answers:
            self.assertLessEqual(counts.client_received, counts.server_sent, counts)
            self.assertLessEqual(counts.server_received, counts.client_sent, counts)
        peers.process.stdin.close()
        self.assertEqual(peers.process.wait(timeout=DEADLINE), 0)

    def test_the_client_to_server_direction_alone(self):
        self.socat("-u")  # the client's bytes to the server, none back
        peers = self.peers()

        def received():
            counts = peers.counts()
            return counts if counts.server_received > 0 else None

        counts = wait_until("the server to receive", received, DEADLINE, interval=0.01)
        self.assertGreater(counts.client_sent, 0)
        self.assertEqual(counts.client_received, 0)

    def test_ends_with_the_relay(self):
        socat = self.socat()
        peers = self.peers()
        peers.wait_relaying()
        stop_process(socat)
        self.assertEqual(peers.process.wait(timeout=DEADLINE), 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "--peer", required=True, help="the build tree's tests/relay-peer/relay_peer"
    )
    options, rest = parser.parse_known_args()
    PEER = options.peer
    unittest.main(argv=[sys.argv[0]] + rest)
