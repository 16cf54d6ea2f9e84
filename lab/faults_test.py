#!/usr/bin/python3
"""The local network on an impaired underlay (root): 3 % of the frames lost, 5 % reordered, 1 %
duplicated, all jittered (faults.py). Streams between the clients arrive intact, relayed and
direct; a client killed with SIGKILL and the orchestrator's node killed are each whole again
within RECOVERY_BOUND seconds of their start; a damaged segment slipped into the tunnel never
reaches the receiving socket; and no node fails to verify a frame that the lab did not corrupt.

Usage: faults_test.py --node PROGRAM --orchestrator PROGRAM [--domain DOMAIN]
Exits 77 (skipped) when not run as root.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import labtesting  # noqa: E402
from faults import FaultLab, stream_intact  # noqa: E402
from tindrel_lab import orchestrator_connected, peer_state, wait_for  # noqa: E402

STREAM_BYTES = 64 * 1024 * 1024
# How long after a node has been started again the network must be whole.
RECOVERY_BOUND = 15


class ImpairedNetwork(labtesting.LabTestCase):
    @classmethod
    def make_lab(cls, arguments):
        return FaultLab(arguments.node, arguments.orchestrator, domain=arguments.domain, log_level="debug")

    @classmethod
    def prepare(cls):
        cls.lab.impair()

    def states(self):
        return {role: [(p.get("id"), p.get("state")) for p in (c.status or {}).get("peers", [])]
                for role, c in self.lab.clients.items()}

    def assert_transfer(self, size=STREAM_BYTES):
        started = time.monotonic()
        sent, received = self.lab.transfer(size)
        self.assertTrue(stream_intact(sent, received, size), f"sent {sent}, received {received}, {self.states()}")
        sys.stderr.write(f"{size >> 20} MiB checked in {time.monotonic() - started:.1f} s\n")

    def assert_whole_within(self, since, bound=RECOVERY_BOUND):
        whole = wait_for(self.lab.whole, max(0.0, since + bound - time.monotonic()), 0.5)
        self.assertTrue(whole, f"not whole {bound} s after the node started: {self.states()}, "
                               f"orchestrator {self.lab.orchestrator_status().get('peers')}")
        sys.stderr.write(f"whole again {time.monotonic() - since:.1f} s after the start\n")

    def test_1_a_relayed_stream_arrives_intact(self):
        # Cut before the clients first meet, so that they find each other through the orchestrator;
        # the stream also runs across the nodes' first local-address check, 10 s after their start.
        self.lab.cut_direct()
        try:
            a, b = self.lab.clients["a"], self.lab.clients["b"]
            self.assertTrue(wait_for(lambda: self.lab.clients_connected(("Relaying",)), 60, 0.5), self.states())
            self.assert_transfer()
            self.assertEqual(peer_state(a.status, b.node_id), "Relaying")
        finally:
            self.lab.open_direct()
        self.assertTrue(wait_for(self.lab.clients_connected, 60, 0.5), self.states())

    def test_2_a_killed_client_comes_back_and_a_direct_stream_arrives_intact(self):
        a = self.lab.clients["a"]
        node_id, address = a.node_id, a.address
        self.lab.kill_client("a")
        started = time.monotonic()
        a = self.lab.start_client("a", node_id, address)
        a.wait(lambda c: c.status is not None, 30, "the first status")
        self.assertEqual(a.status["node_id"], node_id)
        self.assert_whole_within(started)
        # Straight after the start: the stream crosses the node's first local-address check.
        self.assert_transfer()
        self.assertEqual(peer_state(a.status, self.lab.clients["b"].node_id), "Connected")

    def test_3_a_killed_orchestrator_node_comes_back(self):
        self.lab.kill_orchestrator()
        started = time.monotonic()
        self.lab.start_orchestrator()
        self.assert_whole_within(started)
        for client in self.lab.clients.values():
            self.assertTrue(orchestrator_connected(client.status), client.status)
        self.assert_transfer(8 * 1024 * 1024)

    def test_4_a_damaged_segment_inside_the_tunnel_never_reaches_the_socket(self):
        # The damaged segment and the good ones after it must reach the node whole and in order
        # for it to be tempted to join them; the underlay's loss and reordering would sometimes
        # split them.
        self.lab.calm()
        try:
            seen, received = self.lab.injected_segment()
        finally:
            self.lab.impair()
        self.assertTrue(seen, "the damaged segment never reached the receiving node's tunnel interface")
        self.assertEqual(received.get("bytes"), 512 * 1024, received)
        self.assertIsNone(received.get("first_mismatch"), f"damaged bytes reached the socket: {received}")

    def test_5_only_frames_the_lab_corrupted_fail_their_check(self):
        before = len(self.lab.decrypt_failures())
        intact, stream = self.lab.transfer_across_corruption(8 * 1024 * 1024)
        self.assertTrue(intact, stream)
        # The corrupted frames are seen and logged: the check below reads what it should.
        self.assertTrue(wait_for(lambda: len(self.lab.decrypt_failures()) > before, 10),
                        "no node logged the corrupted frames")
        self.assertEqual(self.lab.unexplained_decrypt_failures(), [])
        stats, drops = self.lab.underlay_stats()
        sys.stderr.write(f"underlay: {stats}, {drops} dropped\n")
        self.assertGreater(drops, 0)
        self.assertGreater(sum(link["reordered"] for link in stats.values()), 0)
        self.assertGreater(sum(link["duplicated"] for link in stats.values()), 0)


if __name__ == "__main__":
    labtesting.main()
