#!/usr/bin/python3
"""The local network end to end (root): two lab nodes, started and driven as the app does and
signed on through single sign-on, find the lab's orchestrator through DNS, get their settings from
it and carry traffic to each other.

Usage: lab_test.py --node PROGRAM --orchestrator PROGRAM [--domain DOMAIN]
Exits 77 (skipped) when not run as root.
"""

import argparse
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindrel_lab  # noqa: E402
from tindrel_lab import Lab, peer_state, orchestrator_connected, wait_for  # noqa: E402

ARGS = None
STREAM_PORT = 5201
GUARDED_PORT = 7000
STREAM_BYTES = 16 * 1024 * 1024
CONNECT_SCRIPT = """
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
    data = s.recv(16)
    print("ok" if data == b"lab" else "nodata")
except ConnectionRefusedError:
    print("refused")
except (socket.timeout, TimeoutError):
    print("timeout")
except OSError as error:
    print("error", error)
"""
SERVE_SCRIPT = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.sendall(b"lab")
    c.close()
"""


class LocalNetwork(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(ARGS.node, ARGS.orchestrator, domain=ARGS.domain, log_level="debug")
        try:
            cls.lab.start()
        except BaseException:
            sys.stderr.write("\n" + cls.lab.logs() + "\n")
            raise
        cls.a = cls.lab.clients["a"]
        cls.b = cls.lab.clients["b"]

    @classmethod
    def tearDownClass(cls):
        if cls.lab is not None:
            cls.lab.close()

    def run(self, result=None):
        outcome = super().run(result)
        if result is not None and (result.failures or result.errors) and not getattr(self.lab, "shown", False):
            self.lab.shown = True
            sys.stderr.write("\n" + self.lab.logs() + "\n")
        return outcome

    def ping(self, client, address, count=3):
        return self.lab.ns_run(client.name, ["ping", "-c", str(count), "-i", "0.3", "-W", "2", address],
                               check=False, timeout=30)

    def connect(self, client, address, port):
        return self.lab.ns_run(client.name, [tindrel_lab.PYTHON, "-c", CONNECT_SCRIPT, address, str(port)],
                               check=False, timeout=20).stdout.strip()

    def settings_records(self, client):
        path = os.path.join(client.log_dir, "tunnel-settings.jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_1_signed_on_and_connected_to_the_orchestrator(self):
        for client in (self.a, self.b):
            with self.subTest(client=client.name):
                # The endpoint configuration and the policies follow the orchestrator connection.
                client.wait_status(lambda s: s.get("endpoint_address") is True and s.get("orchestrator_access") is True, 30)
                status = client.status
                self.assertTrue(orchestrator_connected(status), status)
                self.assertEqual(status["orchestrator_id"], tindrel_lab.ORCHESTRATOR_ID)
                self.assertIs(status["endpoint_address"], True, status)
                self.assertIs(status["orchestrator_access"], True, status)
                self.assertEqual(status["network_id"], tindrel_lab.NETWORK_ID)
                # The sign-on went the app's way: the tenant's page was opened through the app.
                urls = [m["args"]["url"] for m in client.messages if m.get("cmd") == "open_url"]
                self.assertTrue(any("/api/client-signin?public_key=" in url for url in urls), urls)
                self.assertTrue(any(m.get("cmd") == "auth_done" for m in client.messages))
                # Its tunnel holds the endpoint address that the orchestrator assigned.
                addresses = self.lab.ns_run(client.name, ["ip", "-j", "addr", "show"]).stdout
                self.assertIn(f'"{client.address}"', addresses)

    def test_2_relayed_through_the_orchestrator_while_the_direct_path_is_cut_then_direct(self):
        self.lab.cut_direct()
        try:
            self.assertTrue(wait_for(lambda: self.ping(self.a, self.b.address, 2).returncode == 0, 60),
                            "no ping through the orchestrator")
            self.assertTrue(self.a.wait_state(self.b.node_id, "Relaying", 20))
            self.assertTrue(self.b.wait_state(self.a.node_id, "Relaying", 20))
        finally:
            self.lab.open_direct()
        for client in (self.a, self.b):
            other = self.lab.other(client)
            self.assertTrue(client.wait_state(other.node_id, "Connected", 90),
                            f"{client.name} lists {other.name} as {peer_state(client.status, other.node_id)}")

    def test_3_ping_and_a_tcp_stream_between_the_clients(self):
        result = self.ping(self.a, self.b.address)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = self.ping(self.b, self.a.address)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        server = self.lab.spawn("b", ["iperf3", "-s", "-1", "-B", self.b.address, "-p", str(STREAM_PORT)], "iperf3-server")
        self.assertTrue(wait_for(lambda: "LISTEN" in self.lab.ns_run(
            "b", ["ss", "-Hltn", f"sport = :{STREAM_PORT}"]).stdout, 20))
        client = self.lab.ns_run("a", ["iperf3", "-c", self.b.address, "-p", str(STREAM_PORT), "-n", str(STREAM_BYTES),
                                       "-J"], check=False, timeout=120)
        self.assertEqual(client.returncode, 0, client.stdout[-2000:] + client.stderr)
        report = json.loads(client.stdout)
        self.assertGreater(report["end"]["sum_received"]["bytes"], 10 * 1000 * 1000)
        server.stop()
        for node in (self.a, self.b):
            other = self.lab.other(node)
            self.assertEqual(peer_state(node.status, other.node_id), "Connected")

    def test_4_policies_from_the_orchestrator_are_enforced(self):
        self.lab.spawn("b", [tindrel_lab.PYTHON, "-c", SERVE_SCRIPT, self.b.address, str(GUARDED_PORT)], "guarded-server")
        # Everything admitted: the port answers.
        self.assertTrue(wait_for(lambda: self.connect(self.a, self.b.address, GUARDED_PORT) == "ok", 20))
        # ICMP and the stream port only: the node resets the connection at once.
        self.lab.set_policies([{"protocols": [1]}, {"protocols": [6], "ports": [STREAM_PORT]}])
        self.assertTrue(wait_for(lambda: self.connect(self.a, self.b.address, GUARDED_PORT) == "refused", 20))
        self.assertEqual(self.ping(self.a, self.b.address, 1).returncode, 0)
        # A policy that admits the port lets it through again.
        self.lab.set_policies([{"protocols": [1]}, {"protocols": [6], "ports": [STREAM_PORT, GUARDED_PORT]}])
        self.assertTrue(wait_for(lambda: self.connect(self.a, self.b.address, GUARDED_PORT) == "ok", 20))

    def test_5_dns_settings_and_proxy_domains_are_recorded_tunnel_settings(self):
        for client in (self.a, self.b):
            with self.subTest(client=client.name):
                records = self.settings_records(client)
                self.assertTrue(any(r.get("ipv4") == [client.address] for r in records), records[-1:])
                dns = [r["dns"] for r in records if r.get("dns")]
                self.assertTrue(dns, records)
                self.assertEqual(dns[-1]["servers"], [tindrel_lab.DNS_CONFIG["dns_server"]])
                self.assertEqual(sorted(dns[-1]["match_domains"]),
                                 sorted([tindrel_lab.DNS_CONFIG["dns_suffix"]] +
                                        tindrel_lab.DNS_CONFIG["additional_dns_suffixes"]))
                proxies = [r["proxy"] for r in records if r.get("proxy")]
                self.assertTrue(proxies, records)
                self.assertEqual(proxies[-1]["match_domains"], tindrel_lab.PROXY_DOMAINS["domains"])
                self.assertRegex(proxies[-1]["url"],
                                 rf"^http://wpad\.{tindrel_lab.DNS_CONFIG['dns_suffix']}/pac/[0-9]+\.pac$")
        # A new DNS configuration from the orchestrator replaces the recorded one.
        changed = {"dns_server": "10.77.0.1", "dns_suffix": "lab.tindrel.internal", "additional_dns_suffixes": []}
        self.lab.service_command({"cmd": "dns_config", "dns_config": changed})
        self.assertTrue(wait_for(lambda: (self.settings_records(self.a)[-1].get("dns") or {}).get("match_domains")
                                   == ["lab.tindrel.internal"], 20), self.settings_records(self.a)[-1])

    CLEARED_DNS = {"servers": ["0.0.0.0"], "match_domains": []}

    def assert_orchestrator_in_use(self):
        for client in (self.a, self.b):
            self.assertTrue(orchestrator_connected(client.status), client.status)
            self.assertNotIn(self.settings_records(client)[-1].get("dns"), (None, self.CLEARED_DNS))

    def assert_dns_cleared(self, timeout):
        for client in (self.a, self.b):
            self.assertTrue(wait_for(lambda: self.settings_records(client)[-1].get("dns") == self.CLEARED_DNS,
                                       timeout, 1), self.settings_records(client)[-1])
            self.assertTrue(client.wait_status(lambda s: not orchestrator_connected(s), 20), client.status)
            self.assertIsNone(client.status.get("orchestrator_id"), client.status)

    # A node gives up its orchestrator at once when the orchestration service lists it with another
    # registered key: its session to it has to start again and cannot be verified. (When only the
    # orchestration service ends, the orchestrator node still answers and the node keeps trying to
    # connect; when the orchestrator node ends, the node notices the silence after 180 s, which
    # test_5c shows.)
    @unittest.skipIf(os.environ.get("TINDREL_LAB_SLOW"), "TINDREL_LAB_SLOW=1 runs test_5c instead")
    def test_5b_an_orchestrator_the_node_can_no_longer_use_clears_the_dns_settings(self):
        self.assert_orchestrator_in_use()
        self.lab.service_command({"cmd": "orchestrator_key", "key": "replaced"})
        self.assert_dns_cleared(30)
        for client in (self.a, self.b):
            orchestrators = client.status.get("orchestrator_peers", [])
            self.assertEqual([p["state"] for p in orchestrators if p["id"] == tindrel_lab.ORCHESTRATOR_ID],
                             ["SendingHello"], client.status)

    @unittest.skipUnless(os.environ.get("TINDREL_LAB_SLOW"),
                         "the nodes notice a silent orchestrator after 180 s; TINDREL_LAB_SLOW=1 runs it")
    def test_5c_the_orchestrator_going_away_clears_the_dns_settings(self):
        self.assert_orchestrator_in_use()
        self.lab.stop_orchestrator()
        self.assert_dns_cleared(300)

    def test_6_the_app_closing_its_channel_cancels_and_sigterm_stops(self):
        self.a.driver.write("close")
        self.a.wait(lambda c: c.exit is not None, 30, "the node's end")
        self.assertEqual(self.a.exit["status"], 2, self.a.exit)
        self.assertIn("Tunnel cancelled: User disconnected from app", self.a.exit["stderr"])

        self.b.driver.write("term")
        self.b.wait(lambda c: c.exit is not None, 30, "the node's end")
        # Ended by itself (status 0), not killed by the driver after 10 s.
        self.assertEqual(self.b.exit["status"], 0, self.b.exit)
        sys.stderr.write(f"SIGTERM stopped the node in {self.b.exit['seconds']:.2f} s\n")

    def test_7_nothing_is_left_behind(self):
        lab = self.lab
        namespaces = list(lab.namespaces)
        resolv_dirs = list(lab.resolv_dirs)
        programs = {os.path.realpath(ARGS.node), os.path.realpath(ARGS.orchestrator)}
        lab.close()
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for name in namespaces:
            self.assertNotIn(name, listed.split())
        for directory in resolv_dirs:
            self.assertFalse(os.path.exists(directory), directory)
        # Neither the node programs nor the lab's own (drivers, orchestration service, DNS server,
        # all started on files in the lab's work directory) are left; one left would also keep its
        # namespace, and the links in it, alive.
        work_dir = lab.work_dir + os.sep
        left = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().decode(errors="replace").split("\0")
                    if (os.path.realpath(f"/proc/{pid}/exe") in programs
                            or any(arg.startswith(work_dir) for arg in argv)):
                        left.append((pid, argv))
                except OSError:
                    pass
        self.assertEqual(left, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    tindrel_lab.add_program_arguments(parser)
    ARGS = parser.parse_known_args()[0]
    tindrel_lab.run_test_cases(parser)


if __name__ == "__main__":
    main()
