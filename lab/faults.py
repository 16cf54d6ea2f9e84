#!/usr/bin/python3
"""The local network while its network misbehaves (root): the lab of tindrel_lab.py on an impaired
underlay, with the faults that a node has to live through and checks that it did.

The underlay: every frame that a node sends into the hub's bridge passes a forwarder
(underlay.py) that delays it by a random jitter, reorders some and duplicates some; the bridge
drops some with nftables ("numgen random"). On top of that the lab can
- cut the direct path between the clients (their traffic is then relayed by the orchestrator),
- cut one node off entirely for a while (its peers fall silent),
- kill a client node (SIGKILL) and start it again, as the app would after a crash,
- kill the orchestrator's node and start it again with the key it keeps,
- corrupt encrypted frames on the wire (they must fail their check and nothing else),
- slip a damaged TCP segment into a stream inside the tunnel (it must never reach the socket),
and checks every byte of TCP streams between the clients with SHA-256.

  faults.py soak --node PROGRAM --orchestrator PROGRAM [--minutes N]
cycles the faults on the impaired underlay for N minutes (default 10), one line per fault with the
time until the network was whole again and the streams checked during and after it, then a
summary with the resident memory of every node at the start and at the end. PROGRAM should be
td-vodov-lab-soak, whose peers fall silent (and start their handshakes again) after a fraction of
the protocol's times; the orchestrator node gets the same fraction. It exits 1 when a fault was
not recovered from or a byte was wrong.
"""

import argparse
import datetime
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tindrel_lab import (LAB_FAILURES, Lab, LabError, child_pids, PYTHON, UNDERLAY, NODE_PORT, ORCHESTRATOR_ADDRESS,  # noqa: E402
                         add_program_arguments, have_root, orchestrator_connected, peer_state, report_failure,
                         wait_for)

STREAMS = os.path.join(HERE, "streams.py")
# The impairment of the underlay: per frame that enters the bridge.
IMPAIRMENT = {"loss": 0.03, "reorder": 0.05, "duplicate": 0.01, "jitter_ms": 1.0, "reorder_ms": [2.0, 6.0]}
DECRYPT_FAILURE = "Failed to verify decrypted message"
# Log lines of a frame the lab corrupted may follow its corruption by this much.
CORRUPTION_SLACK = 5.0
STREAM_PORT = 5301
OFFLOADS = ["tx", "off", "sg", "off", "tso", "off", "gso", "off", "gro", "off"]


class FaultLab(Lab):
    """The lab on an impaired underlay, with the means to break it."""

    def __init__(self, *args, orchestrator_args=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.orchestrator_args = list(orchestrator_args)
        self.forwarder = None
        self.forwarder_events = queue.Queue()
        self.corruptions = []  # (node role the frames went to, unix times)
        self.corrupting = {}  # source role -> the role its corrupted frames go to
        self.node_restarts = {}
        self.stream_seed = 1
        self.dropped = 0  # by the loss rules that were flushed

    # ---- the underlay ----

    def _underlay(self):
        super()._underlay()
        links = []
        for role in self.underlay():
            outer, inner, port = (f"{self.tag}{role[0]}{end}" for end in "xyz")
            self.ns_run("hub", ["ip", "link", "set", outer, "nomaster"])
            self.ns_run("hub", ["ip", "link", "add", inner, "type", "veth", "peer", "name", port])
            self.ns_run("hub", ["ip", "link", "set", port, "master", "br0", "up"])
            for name in (outer, inner):
                self.ns_run("hub", ["sysctl", "-qw", f"net.ipv6.conf.{name}.disable_ipv6=1"])
                self.ns_run("hub", ["ip", "link", "set", name, "promisc", "on", "up"])
            # Frames as a wire carries them: one datagram each, checksums written out; the
            # forwarder sees and sends plain frames.
            for name in (outer, inner, port):
                self.ns_run("hub", ["ethtool", "-K", name] + OFFLOADS)
            self.ns_run(role, ["ethtool", "-K", "eth0"] + OFFLOADS)
            links.append(f"{role}:{outer}:{inner}")
        self.ns_run("hub", ["nft", f"add table bridge {self.tag}; "
                            f"add chain bridge {self.tag} loss {{ type filter hook forward priority 0; }}; "
                            f"add chain bridge {self.tag} cut {{ type filter hook forward priority -10; }}"])
        self.forwarder = self.spawn("hub", [PYTHON, os.path.join(HERE, "underlay.py")] + links, "underlay")
        self._expect(self.forwarder, lambda line: '"ready"' in line, 20, "the underlay forwarder")
        threading.Thread(target=self._pump_forwarder, daemon=True).start()

    def _pump_forwarder(self):
        for event in self.forwarder.events():
            if event.get("event") == "corrupted":
                self.corruptions.append((self.corrupting.pop(event["link"], None), event["times"]))
            self.forwarder_events.put(event)

    def underlay_event(self, predicate, timeout, what):
        """The next event of the forwarder for which `predicate` holds; an error event fails."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                event = self.forwarder_events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if event.get("event") == "error":
                raise LabError(f"the underlay refused {what}: {event.get('message')}")
            if predicate(event):
                return event
        raise LabError(f"the underlay: no {what} within {timeout} s")

    def underlay_command(self, command, timeout=10):
        self.forwarder.write(json.dumps(command))
        self.underlay_event(lambda event: event.get("event") == "done" and event.get("cmd") == command["cmd"],
                            timeout, command["cmd"])

    def impair(self, impairment=IMPAIRMENT):
        per_mille = round(impairment["loss"] * 1000)
        self.dropped += self.loss_counter()
        self.ns_run("hub", ["nft", f"flush chain bridge {self.tag} loss; "
                            f"add rule bridge {self.tag} loss meta protocol ip numgen random mod 1000 < {per_mille} "
                            f"counter drop"])
        self.underlay_command({"cmd": "impair", **{k: v for k, v in impairment.items() if k != "loss"}})

    def loss_counter(self):
        """Frames the loss rule has dropped since it was last set."""
        listed = self.ns_run("hub", ["nft", "-j", "list", "chain", "bridge", self.tag, "loss"]).stdout
        return sum(item["counter"]["packets"] for entry in json.loads(listed)["nftables"]
                   for item in entry.get("rule", {}).get("expr", []) if "counter" in item)

    def calm(self):
        self.dropped += self.loss_counter()
        self.ns_run("hub", ["nft", "flush", "chain", "bridge", self.tag, "loss"])
        self.underlay_command({"cmd": "clear"})

    def underlay_stats(self):
        """What the forwarder counted per link, and the frames that the bridge dropped."""
        self.forwarder.write(json.dumps({"cmd": "stats"}))
        event = self.underlay_event(lambda event: event.get("event") == "stats", 10, "stats")
        return event["links"], self.dropped + self.loss_counter()

    def isolate(self, role):
        """Drops every frame to or from `role` in the bridge: its peers hear nothing from it."""
        port = f"{self.tag}{role[0]}z"
        self.ns_run("hub", ["nft", f"add rule bridge {self.tag} cut iifname {port} drop; "
                            f"add rule bridge {self.tag} cut oifname {port} drop"])

    def reconnect(self):
        self.ns_run("hub", ["nft", "flush", "chain", "bridge", self.tag, "cut"])

    def corrupt_frames(self, source, destination, count, timeout=60):
        """Corrupts the next `count` encrypted frames from `source` to `destination`; waits until
        they have passed."""
        self.corrupting[source] = destination
        self.underlay_command({"cmd": "corrupt", "link": source, "to": UNDERLAY[destination],
                               "port": node_port(destination), "count": count})
        return self.underlay_event(lambda event: event.get("event") == "corrupted" and event.get("link") == source,
                                   timeout, f"{count} frames from {source} to {destination} to corrupt")["times"]

    def withhold_encrypted(self, source, destination=None):
        """Drops the encrypted frames from `source` to `destination` (its handshake passes); None
        lets them through again."""
        command = {"cmd": "withhold", "link": source}
        if destination is not None:
            command.update(to=UNDERLAY[destination], port=node_port(destination))
        self.underlay_command(command)

    # ---- nodes ----

    def node_pid(self, role):
        """The process id of a client's node program (the driver's child)."""
        program = os.path.realpath(self.node_program)
        for child in child_pids(self.clients[role].driver.popen.pid):
            try:
                if os.path.realpath(f"/proc/{child}/exe") == program:
                    return child
            except OSError:
                continue
        raise LabError(f"node {role} is not running")

    def orchestrator_pid(self):
        return next(p for p in reversed(self.processes) if p.name == "orchestrator-node").popen.pid

    def node_pids(self):
        pids = {"orchestrator": self.orchestrator_pid()}
        for role in self.clients:
            pids[role] = self.node_pid(role)
        return pids

    def kill_client(self, role):
        """SIGKILL for a client's node; its driver goes with it, and its logs are kept aside."""
        client = self.clients[role]
        os.kill(self.node_pid(role), signal.SIGKILL)
        client.driver.stop()
        count = self.node_restarts.get(role, 0) + 1
        self.node_restarts[role] = count
        os.rename(client.log_dir, f"{client.log_dir}.{count}")

    def start_client(self, role, node_id, address):
        """Starts a client again, as the app does; it signs on again and keeps its node id."""
        client = self._client(role)
        client.node_id = node_id
        client.address = address
        return client

    def kill_orchestrator(self):
        os.kill(self.orchestrator_pid(), signal.SIGKILL)
        next(p for p in reversed(self.processes) if p.name == "orchestrator-node").stop()
        # The node keeps one earlier log; the lab keeps them all.
        count = self.node_restarts.get("orchestrator", 0) + 1
        self.node_restarts["orchestrator"] = count
        log = os.path.join(self.work_dir, "orchestrator", "td-vodov.log")
        os.rename(log, f"{log}.{count}")

    def start_orchestrator(self):
        key = self.start_orchestrator_node(self.orchestrator_args)
        if key != self.orchestrator_key:
            raise LabError("the orchestrator node came back with another key")

    def orchestrator_status(self):
        """The orchestrator node's peer status."""
        node = next(p for p in reversed(self.processes) if p.name == "orchestrator-node")
        node.write(json.dumps({"cmd": "status"}))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = node.next_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                break
            if '"status"' in line:
                return json.loads(line)["status"]
        raise LabError("the orchestrator node gave no status")

    def resident_memory(self):
        """Resident memory of every node program in KiB."""
        memory = {}
        for role, pid in self.node_pids().items():
            with open(f"/proc/{pid}/status") as f:
                memory[role] = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return memory

    # ---- checks ----

    def ping(self, role, address, count=1, wait=1):
        return self.ns_run(role, ["ping", "-c", str(count), "-i", "0.2", "-W", str(wait), address],
                           check=False, timeout=count + wait + 10).returncode == 0

    def clients_connected(self, states=("Connected",)):
        """Whether each client lists the other in one of `states`, after traffic between them."""
        for client in self.clients.values():
            other = self.other(client)
            self.ping(client.name, other.address)
            if peer_state(client.status, other.node_id) not in states:
                return False
        return True

    def orchestrator_lists_clients(self):
        """Whether the orchestrator node lists both clients as Connected, after traffic to it."""
        for client in self.clients.values():
            self.ping(client.name, ORCHESTRATOR_ADDRESS)
        peers = {peer.get("id"): peer.get("state") for peer in self.orchestrator_status().get("peers", [])}
        return all(peers.get(client.node_id) == "Connected" for client in self.clients.values())

    def whole(self):
        """Every node back: each client connected to the orchestrator and to the other, and the
        orchestrator connected to both."""
        return (all(orchestrator_connected(client.status) for client in self.clients.values())
                and self.clients_connected() and self.orchestrator_lists_clients())

    def transfer(self, size, source="a", destination="b", timeout=180):
        """A checked TCP stream of `size` bytes from `source` to `destination`: what the receiver
        and the sender reported."""
        self.stream_seed += 1
        receiver_client = self.clients[destination]
        receiver = self.spawn(destination, [PYTHON, STREAMS, "receive", receiver_client.address, str(STREAM_PORT),
                                            str(self.stream_seed)], f"receiver-{self.stream_seed}")
        try:
            self._expect(receiver, lambda line: "listening" in line, 20, "the stream's receiver")
            sender = self.ns_run(source, [PYTHON, STREAMS, "send", receiver_client.address, str(STREAM_PORT),
                                          str(size), str(self.stream_seed)], check=False, timeout=timeout)
            sent = last_json(sender.stdout)
            received = json.loads(self._expect(receiver, lambda line: line.startswith("{"), 70,
                                               "the receiver's report"))
        finally:
            receiver.stop(timeout=1)
        return sent, received

    def transfer_across_corruption(self, size, count=3, source="a", destination="b"):
        """A checked stream from `source` to `destination` during which `count` of its encrypted
        frames are corrupted on the wire: whether it arrived intact."""
        stream = []
        thread = threading.Thread(target=lambda: stream.append(self.transfer(size, source, destination)),
                                  daemon=True)
        thread.start()
        self.corrupt_frames(source, destination, count)
        thread.join(200)
        return bool(stream) and stream_intact(*stream[0], size), stream

    def injected_segment(self, source="a", destination="b", attempts=5):
        """A stream from `source` to `destination` with a damaged segment slipped into it: whether
        the segment reached the receiving node's tunnel interface, and the receiver's report."""
        self.stream_seed += 1
        seed = str(self.stream_seed)
        target = self.clients[destination]
        interface = tunnel_interface(self, destination)
        receiver = self.spawn(destination, [PYTHON, STREAMS, "receive", target.address, str(STREAM_PORT), seed],
                              f"receiver-{seed}")
        try:
            self._expect(receiver, lambda line: "listening" in line, 20, "the stream's receiver")
            pause_at = 256 * 1024
            sender = self.spawn(source, [PYTHON, STREAMS, "send", target.address, str(STREAM_PORT), str(2 * pause_at),
                                         seed, str(pause_at)], f"sender-{seed}")
            try:
                paused = json.loads(self._expect(sender, lambda line: "paused" in line, 60, "the paused sender"))
                seen = self._inject(source, destination, paused, pause_at, seed, interface, attempts)
                sender.write("go")
                received = json.loads(self._expect(
                    receiver, lambda line: line.startswith("{") and "listening" not in line, 120,
                    "the receiver's report"))
            finally:
                sender.stop(timeout=1)
        finally:
            receiver.stop(timeout=1)
        return seen, received

    def _inject(self, source, destination, paused, pause_at, seed, interface, attempts):
        """Slips the damaged segment and 15 good ones after it into the paused stream, again until
        the receiving node's tunnel interface has seen it; whether it did."""
        target = self.clients[destination]
        seen = False
        for attempt in range(attempts):
            marker = os.urandom(16).hex()
            tap = self.spawn(destination, [PYTHON, STREAMS, "tap", interface, marker, "3"], f"tap-{seed}-{attempt}")
            self._expect(tap, lambda line: "listening" in line, 20, "the tap")
            # The receiving node stands still while the segments arrive, so that it reads them in
            # one batch, as a busy node would.
            receiving_node = self.node_pid(destination)
            os.kill(receiving_node, signal.SIGSTOP)
            try:
                self.ns_run(source, [PYTHON, STREAMS, "inject", paused["source"], str(paused["port"]), target.address,
                                     str(STREAM_PORT), str(paused["seq"]), str(paused["ack"]), str(pause_at), seed,
                                     "16", marker])
                time.sleep(0.3)
            finally:
                os.kill(receiving_node, signal.SIGCONT)
            seen = json.loads(self._expect(tap, lambda line: "seen" in line, 10, "the tap's report"))["seen"]
            tap.stop()
            if seen:
                break
        return seen

    def decrypt_failures(self):
        """Every "Failed to verify decrypted message" line of every node's log: (role, unix time)."""
        found = []
        for root, _, files in os.walk(self.work_dir):
            role = os.path.basename(root).split(".")[0]
            for name in files:
                if not name.startswith("td-vodov.log"):
                    continue
                with open(os.path.join(root, name), errors="replace") as f:
                    for line in f:
                        if DECRYPT_FAILURE in line:
                            found.append((role, log_time(line)))
        return found

    def unexplained_decrypt_failures(self):
        """The decrypt failures that no corruption of frames to that node explains."""
        left = []
        for role, when in self.decrypt_failures():
            if not any(destination == role and times and times[0] - 1 <= when <= times[-1] + CORRUPTION_SLACK
                       for destination, times in self.corruptions):
                left.append((role, datetime.datetime.fromtimestamp(when, datetime.timezone.utc).isoformat()))
        return left


def node_port(role):
    """The UDP port of a node's tunnel: the orchestrator's is the lab's, a client's its own choice."""
    return NODE_PORT if role == "orchestrator" else None


def last_json(text):
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return {}


def log_time(line):
    """The time of a log line ("YYYY-MM-DD HH:MM:SS.micro: ..." in UTC) as unix seconds."""
    match = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)", line)
    if not match:
        return 0.0
    return datetime.datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def tunnel_interface(lab, role):
    """The name of the tunnel interface that the node made in its namespace."""
    links = json.loads(lab.ns_run(role, ["ip", "-j", "link", "show"]).stdout)
    names = [link["ifname"] for link in links if link["ifname"] not in ("lo", "eth0")]
    if len(names) != 1:
        raise LabError(f"node {role} has no single tunnel interface: {names}")
    return names[0]


def stream_intact(sent, received, size):
    return (sent.get("bytes") == size and received.get("bytes") == size
            and sent.get("sha256") == received.get("sha256") and received.get("first_mismatch") is None)


def timer_limits(program):
    """The limits of the peers' timers that a lab node program runs with."""
    return json.loads(subprocess.run([program, "--timer-limits"], capture_output=True, text=True, timeout=30,
                                     check=True).stdout)


# ---- the soak ------------------------------------------------------------------------------------


class Soak:
    """Cycles the faults on the impaired underlay and records each one."""

    TRANSFER = 16 * 1024 * 1024

    def __init__(self, lab, limits, minutes):
        self.lab = lab
        self.limits = limits
        self.minutes = minutes
        self.records = []
        self.bound = 30.0 + limits["client_restart_silence"]
        self.intact = []  # the sizes of the streams found intact since the last record

    def record(self, kind, seconds, ok, note=""):
        """One fault's line, with the streams found intact during it."""
        checked, streams = sum(self.intact), len(self.intact)
        self.intact = []
        self.records.append({"kind": kind, "seconds": seconds, "bytes": checked, "streams": streams, "ok": ok,
                             "note": note})
        state = "recovered" if ok else "NOT RECOVERED"
        time_text = f"{seconds:6.1f} s" if seconds is not None else "     - "
        print(f"fault {len(self.records):3d}  {kind:<22} {state:<13} in {time_text}  bytes checked {checked:>10}"
              f" in {streams} stream{'s' if streams != 1 else ''}" + (f"  ({note})" if note else ""), flush=True)

    def verified(self, intact, size):
        """Whether a stream of `size` bytes arrived intact; counts it when it did."""
        if intact:
            self.intact.append(size)
        return intact

    def wait_whole(self, since):
        """Seconds from `since` until the network is whole, or None within the bound."""
        if wait_for(self.lab.whole, self.bound, 0.5):
            return time.monotonic() - since
        return None

    def checked_stream(self, source="a", destination="b", size=None):
        """Whether a stream arrived intact, and what its ends reported."""
        size = size or self.TRANSFER
        sent, received = self.lab.transfer(size, source, destination)
        return self.verified(stream_intact(sent, received, size), size), (sent, received)

    def fault(self, kind, action):
        """Runs one fault: `action` breaks the network and returns the moment it was mended; then
        the time until the network is whole and a checked stream."""
        try:
            mended = action()
            seconds = self.wait_whole(mended)
            if seconds is None:
                self.record(kind, None, False, self.describe())
                return
            intact, reports = self.checked_stream()
            self.record(kind, seconds, intact, "" if intact else f"stream: {reports}")
        except LAB_FAILURES as error:
            self.record(kind, None, False, f"{type(error).__name__}: {error}")

    def describe(self):
        states = {role: [(peer.get("id"), peer.get("state")) for peer in (client.status or {}).get("peers", [])]
                  for role, client in self.lab.clients.items()}
        try:
            states["orchestrator"] = [(p.get("id"), p.get("state"))
                                      for p in self.lab.orchestrator_status().get("peers", [])]
        except LabError:
            states["orchestrator"] = "no status"
        return f"states {states}"

    # The faults.

    def kill_client(self, role):
        def action():
            client = self.lab.clients[role]
            node_id, address = client.node_id, client.address
            self.lab.kill_client(role)
            started = time.monotonic()
            self.lab.start_client(role, node_id, address)
            return started
        self.fault(f"kill node {role}", action)

    def restart_orchestrator(self):
        def action():
            self.lab.kill_orchestrator()
            started = time.monotonic()
            self.lab.start_orchestrator()
            return started
        self.fault("restart orchestrator", action)

    def isolate(self, role):
        """Cuts a node off for longer than a client waits before it drops a silent peer, so that
        every side of it starts its handshakes again by its own timers."""
        def action():
            self.lab.isolate(role)
            time.sleep(max(self.limits["client_remove_silence"], self.limits["orchestrator_remove_silence"]) + 3)
            self.lab.reconnect()
            return time.monotonic()
        self.fault(f"silence of node {role}", action)

    def relayed(self):
        """The direct path between the clients goes while they are Connected: they find each other
        again through the orchestrator once their silence restarts the handshake."""
        try:
            cut = time.monotonic()
            self.lab.cut_direct()
            try:
                if not wait_for(lambda: self.lab.clients_connected(("Relaying",)), self.bound, 0.5):
                    self.record("direct path cut", None, False, self.describe())
                    return
                seconds = time.monotonic() - cut
                intact, reports = self.checked_stream()
            finally:
                self.lab.open_direct()
            self.record("direct path cut", seconds, intact, "" if intact else f"stream: {reports}")
        except LAB_FAILURES as error:
            self.record("direct path cut", None, False, f"{type(error).__name__}: {error}")

    def aborted_handshakes(self, role, count=17):
        """A client that starts again and again, each time before the orchestrator has seen its
        first encrypted frame: more handshakes cut off than the orchestrator remembers keys for.
        Once its frames pass again, the last one must get through."""
        def action():
            self.lab.withhold_encrypted(role, "orchestrator")
            try:
                for _ in range(count):
                    client = self.lab.clients[role]
                    node_id, address = client.node_id, client.address
                    self.lab.kill_client(role)
                    client = self.lab.start_client(role, node_id, address)
                    # Its KeyExchange reaches the orchestrator within a few paced tries.
                    client.wait(lambda c: c.status is not None, 30, "the first status")
                    time.sleep(3)
            finally:
                self.lab.withhold_encrypted(role)
            return time.monotonic()
        self.fault(f"aborted handshakes {role}", action)

    def corrupted_frames(self):
        def action():
            size = 4 * 1024 * 1024
            intact, stream = self.lab.transfer_across_corruption(size)
            if not self.verified(intact, size):
                raise LabError(f"the stream across the corrupted frames: {stream}")
            return time.monotonic()
        self.fault("corrupted frames", action)

    def corrupted_segment(self):
        try:
            self.lab.calm()
            try:
                seen, received = self.lab.injected_segment()
            finally:
                self.lab.impair()
            size = 512 * 1024
            ok = self.verified(seen and received.get("first_mismatch") is None and received.get("bytes") == size, size)
            self.record("damaged segment", 0.0, ok, "" if ok else f"seen {seen}, receiver {received}")
        except LAB_FAILURES as error:
            self.record("damaged segment", None, False, f"{type(error).__name__}: {error}")

    def run(self):
        deadline = time.monotonic() + self.minutes * 60
        cycle = [lambda: self.kill_client("a"), self.restart_orchestrator, lambda: self.isolate("b"),
                 self.relayed, self.corrupted_frames, lambda: self.kill_client("b"), self.corrupted_segment,
                 lambda: self.isolate("a"), lambda: self.aborted_handshakes("b")]
        step = 0
        while time.monotonic() < deadline:
            cycle[step % len(cycle)]()
            step += 1

    def summary(self, memory_start, memory_end, started):
        failed = [r for r in self.records if not r["ok"]]
        times = [r["seconds"] for r in self.records if r["ok"] and r["seconds"] is not None]
        kinds = {}
        for r in self.records:
            counts = kinds.setdefault(r["kind"], [0, 0])
            counts[0] += 1
            counts[1] += 1 if r["ok"] else 0
        lines = [f"summary: {len(self.records)} faults in {(time.monotonic() - started) / 60:.1f} min, "
                 f"{len(self.records) - len(failed)} recovered, {len(failed)} not; "
                 f"{sum(r['bytes'] for r in self.records)} bytes checked in "
                 f"{sum(r['streams'] for r in self.records)} streams"]
        if times:
            lines.append(f"  time to recover: mean {sum(times) / len(times):.1f} s, longest {max(times):.1f} s")
        for kind, (count, ok) in kinds.items():
            lines.append(f"  {kind:<22} {ok}/{count} recovered")
        unexplained = self.lab.unexplained_decrypt_failures()
        lines.append(f"  decrypt failures not caused by the lab: {len(unexplained)}"
                     + (f" {unexplained[:5]}" if unexplained else ""))
        stats, drops = self.lab.underlay_stats()
        frames = sum(link["frames"] for link in stats.values())
        lines.append(f"  underlay: {frames} frames into the bridge, {drops} dropped, "
                     f"{sum(link['reordered'] for link in stats.values())} reordered, "
                     f"{sum(link['duplicated'] for link in stats.values())} duplicated, "
                     f"{sum(link['corrupted'] for link in stats.values())} corrupted")
        lines.append("  resident memory (KiB) at start -> end: " + ", ".join(
            f"{role} {memory_start.get(role)} -> {memory_end.get(role)}"
            + (f" (restarted {self.lab.node_restarts.get(role, 0)}x)" if self.lab.node_restarts.get(role) else "")
            for role in memory_start))
        return "\n".join(lines), not failed and not unexplained


def soak(arguments):
    limits = timer_limits(arguments.node)
    print(f"Peer timer limits of {os.path.basename(arguments.node)}: {limits}", flush=True)
    lab = FaultLab(arguments.node, arguments.orchestrator, domain=arguments.domain,
                   orchestrator_args=["--timer-divisor", str(limits["divisor"])], log_level="debug")
    try:
        lab.start()
        lab.impair()
        soak_run = Soak(lab, limits, arguments.minutes)
        if not wait_for(lab.whole, soak_run.bound, 0.5):
            raise LabError(f"the network did not come up whole: {soak_run.describe()}")
        started = time.monotonic()
        memory_start = lab.resident_memory()
        print(f"Soak of {arguments.minutes} min on an underlay with {IMPAIRMENT}", flush=True)
        soak_run.run()
        memory_end = lab.resident_memory()
        text, ok = soak_run.summary(memory_start, memory_end, started)
        print(text, flush=True)
        return 0 if ok else 1
    except LAB_FAILURES as error:
        return report_failure(lab, error)
    finally:
        lab.close()


def main():
    parser = argparse.ArgumentParser(description="The local network under faults (root)")
    parser.add_argument("command", choices=["soak"])
    add_program_arguments(parser)
    parser.add_argument("--minutes", type=float, default=10, help="how long the faults go on")
    arguments = parser.parse_args()
    return soak(arguments) if have_root() else 1


if __name__ == "__main__":
    sys.exit(main())
