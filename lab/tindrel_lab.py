#!/usr/bin/python3
"""A local Tindrel network on one machine (root): an orchestrator node and two clients, each in a
network namespace of its own, joined by a bridge in a fourth one.

- hub: the bridge (underlay 10.98.0.0/24) and the lab's DNS server at 10.98.0.254, which publishes
  the orchestrator's records signed with the lab's lighthouse test key;
- orchestrator: the node engine in role 0 (tindrel_tunnel_node) with a Linux TUN that holds its
  control address and the overlay's first address, and the orchestration service behind it
  (orchestration_service.py: the management service, the orchestrator's WebSocket over TLS and a
  tenant's sign-in page);
- a and b: the lab's node program (td-vodov-lab) each, started and driven by app_driver.py as the
  app would, signing on with single sign-on; their DNS is the lab's (/etc/netns/NAME/resolv.conf).

Run as a program it brings the network up, shows each node's status, a ping and a few seconds of
TCP throughput between the clients, and takes it all down again:
  tindrel_lab.py demo --node PROGRAM --orchestrator PROGRAM
Everything is undone when the lab closes, also after a failure.
"""

import argparse
import ipaddress
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
DOMAIN_DEFAULT = "lab.tindrel.test"
LIGHTHOUSE_KEY_FILE = os.path.join(HERE, "fixtures", "lighthouse-test-key.pem")
NETWORK_ID = "1ab0000000000001"
ORCHESTRATOR_ID = "00000000000000a1"
SUBNET = "10.77.0.0"
PREFIX = 16
ORCHESTRATOR_ADDRESS = "10.77.0.1"
UNDERLAY = {"orchestrator": "10.98.0.1", "a": "10.98.0.2", "b": "10.98.0.3"}
DNS_ADDRESS = "10.98.0.254"
NODE_PORT = 4500
SIGNIN_PORT = 8080
TENANT = "lab"
DNS_CONFIG = {"dns_server": "10.77.0.1", "dns_suffix": "lab.tindrel.internal",
              "additional_dns_suffixes": ["corp.lab.test"]}
PROXY_DOMAINS = {"domains": ["intranet.lab.test"],
                 "proxies": [{"domains": ["intranet.lab.test"], "port": 3128, "proxies": ["10.77.0.1:3128"]}]}
ALLOW_ALL = [{}]


class LabError(RuntimeError):
    pass


def control_address(network_id, node_id):
    """A node's control-tunnel address: 0xfc, bytes 1 to 7 of the network id, the node id."""
    network = bytes.fromhex(network_id)
    return str(ipaddress.IPv6Address(b"\xfc" + network[1:8] + bytes.fromhex(node_id)))


def sign_record(network_id, orchestrator_id, public_key):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    with open(LIGHTHOUSE_KEY_FILE, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    message = bytes.fromhex(network_id) + bytes.fromhex(orchestrator_id) + bytes.fromhex(public_key)
    r, s = decode_dss_signature(key.sign(message, ec.ECDSA(hashes.SHA256())))
    return (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex()


def run(argv, check=True, timeout=30, **kwargs):
    # In a session of its own: a Ctrl-C at the terminal, which reaches the whole foreground group,
    # does not cut a step of the set-up or the clean-up short; this program ends it if it must.
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                            start_new_session=True, **kwargs)
    if check and result.returncode != 0:
        raise LabError(f"{' '.join(argv)} failed: {result.stderr.strip()}")
    return result


class Process:
    """A child that talks in lines: its output lines land in a queue that a thread fills."""

    def __init__(self, argv, stderr_path, name):
        self.name = name
        self.stderr_path = stderr_path
        # In a session of its own, like run()'s commands: the lab ends it in its order when it
        # closes, not a Ctrl-C at the terminal all at once.
        with open(stderr_path, "wb") as errors:
            self.popen = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                          text=True, bufsize=1, start_new_session=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.popen.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def write(self, line):
        try:
            self.popen.stdin.write(line + "\n")
            self.popen.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def events(self):
        """Its output lines that are JSON, decoded, until it ends; other lines are skipped."""
        for line in iter(self.lines.get, None):
            try:
                yield json.loads(line)
            except ValueError:
                continue

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self, timeout=10):
        self.ask_to_end()
        return self.finish(time.monotonic() + timeout)

    def ask_to_end(self):
        """Closes its input, which ends it; also when it has ended by itself, so that nothing is
        left open."""
        try:
            self.popen.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def finish(self, deadline):
        """Waits for its end until `deadline` (monotonic), then kills it; its exit status."""
        if self.popen.poll() is None:
            try:
                self.popen.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self.reader.join(5)
        if not self.reader.is_alive():
            self.popen.stdout.close()
        return self.popen.returncode


class Client:
    """A client node: its namespace, its driver, the last status and every message it got."""

    def __init__(self, name, namespace):
        self.name = name
        self.namespace = namespace
        self.driver = None
        self.log_dir = None
        self.node_id = None
        self.address = None
        self.status = None
        self.messages = []
        self.exit = None
        self.changed = threading.Condition()

    def pump(self):
        for event in self.driver.events():
            with self.changed:
                if event.get("event") == "message":
                    message = event["message"]
                    self.messages.append(message)
                    if message.get("cmd") == "status":
                        self.status = message.get("args")
                elif event.get("event") == "exited":
                    self.exit = event
                self.changed.notify_all()

    def wait_state(self, node_id, state, timeout):
        """Whether the status lists the peer in `state` within `timeout` seconds."""
        return self.wait_status(lambda status: peer_state(status, node_id) == state, timeout)

    def wait_status(self, predicate, timeout):
        """Whether a status for which `predicate` holds comes within `timeout` seconds."""
        try:
            self.wait(lambda c: c.status is not None and predicate(c.status), timeout, "status")
            return True
        except LabError:
            return False

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise LabError(f"{self.name}: {what} did not happen within {timeout} s")
                self.changed.wait(left)


class Lab:
    def __init__(self, node_program, orchestrator_program, domain=DOMAIN_DEFAULT, work_dir=None, log_level="info"):
        self.node_program = node_program
        self.orchestrator_program = orchestrator_program
        self.domain = domain
        self.log_level = log_level
        self.tag = f"tdlab{os.getpid() % 100000}"
        self.own_work_dir = work_dir is None
        self.work_dir = work_dir or tempfile.mkdtemp(prefix="tindrel-lab-")
        self.namespaces = []
        self.resolv_dirs = []
        self.made_netns_dir = False
        self.saved_logs = None
        self.processes = []
        self.clients = {}
        self.service = None
        self.orchestrator_key = None
        self.orchestrator_control = control_address(NETWORK_ID, ORCHESTRATOR_ID)
        # Takes a line of progress while the lab closes; None: closes quietly.
        self.say = None

    # ---- set-up ----

    # The clients that the lab starts and drives, and the namespaces on the underlay.
    client_roles = ("a", "b")

    def underlay(self):
        return UNDERLAY

    def service_config(self):
        """What the orchestration service is told beyond the network itself."""
        return {}

    def ns(self, role):
        return f"{self.tag}{role[0]}"

    def ns_run(self, role, argv, check=True, timeout=30):
        return run(["ip", "netns", "exec", self.ns(role)] + argv, check=check, timeout=timeout)

    def _namespace(self, role):
        name = self.ns(role)
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        self.ns_run(role, ["ip", "link", "set", "lo", "up"])
        return name

    def _underlay(self):
        self._namespace("hub")
        self.ns_run("hub", ["ip", "link", "add", "br0", "type", "bridge"])
        self.ns_run("hub", ["ip", "addr", "add", f"{DNS_ADDRESS}/24", "dev", "br0"])
        self.ns_run("hub", ["ip", "link", "set", "br0", "up"])
        for role, address in self.underlay().items():
            name = self._namespace(role)
            outer = f"{self.tag}{role[0]}x"
            self.ns_run("hub", ["ip", "link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns", name])
            self.ns_run("hub", ["ip", "link", "set", outer, "master", "br0", "up"])
            self.ns_run(role, ["ip", "addr", "add", f"{address}/24", "dev", "eth0"])
            self.ns_run(role, ["ip", "link", "set", "eth0", "up"])
            # The orchestrator's control address must be usable the moment the node adds it.
            self.ns_run(role, ["sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"])
            if role in self.client_roles:
                # "ip netns exec" mounts this file over /etc/resolv.conf.
                if not os.path.isdir("/etc/netns"):
                    os.makedirs("/etc/netns")
                    self.made_netns_dir = True
                directory = os.path.join("/etc/netns", name)
                os.makedirs(directory, exist_ok=True)
                self.resolv_dirs.append(directory)
                with open(os.path.join(directory, "resolv.conf"), "w") as f:
                    f.write(f"nameserver {DNS_ADDRESS}\noptions timeout:1 attempts:3\n")

    def spawn(self, role, argv, name):
        """A program in a node's namespace, ended when the lab closes."""
        stderr_path = os.path.join(self.work_dir, f"{name}.stderr")
        process = Process(["ip", "netns", "exec", self.ns(role)] + argv, stderr_path, name)
        self.processes.append(process)
        return process

    def _expect(self, process, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            line = process.next_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                raise LabError(f"{process.name}: {what} did not come ({self.tail(process.stderr_path)})")
            if predicate(line):
                return line

    def start_orchestrator_node(self, extra_args=()):
        """The orchestrator node, with the key it keeps across restarts in the work directory; its
        public key."""
        log_dir = os.path.join(self.work_dir, "orchestrator")
        os.makedirs(log_dir, exist_ok=True)
        node = self.spawn("orchestrator", [self.orchestrator_program, "--id", ORCHESTRATOR_ID, "--network", NETWORK_ID,
                                           "--role", "orchestrator", "--port", str(NODE_PORT), "--log-dir", log_dir,
                                           "--log-level", self.log_level,
                                           "--key-file", os.path.join(self.work_dir, "orchestrator-node.key"),
                                           *extra_args], "orchestrator-node")
        ready = json.loads(self._expect(node, lambda line: '"ready"' in line, 20, "the orchestrator node"))
        return ready["public_key"]

    def _orchestrator(self):
        self.orchestrator_key = self.start_orchestrator_node()
        config = {
            "network_id": NETWORK_ID, "orchestrator_id": ORCHESTRATOR_ID,
            "orchestrator_public_key": self.orchestrator_key, "subnet": SUBNET, "prefixlen": PREFIX,
            "orchestrator_address": ORCHESTRATOR_ADDRESS, "control_address": self.orchestrator_control,
            "signin_address": UNDERLAY["orchestrator"], "signin_port": SIGNIN_PORT, "work_dir": self.work_dir,
            "dns_config": DNS_CONFIG, "proxy_domains": PROXY_DOMAINS, "policies": ALLOW_ALL,
        }
        config.update(self.service_config())
        config_path = os.path.join(self.work_dir, "service.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        self.service = self.spawn("orchestrator", [PYTHON, os.path.join(HERE, "orchestration_service.py"), config_path],
                                  "orchestration-service")
        self._expect(self.service, lambda line: '"ready"' in line, 30, "the orchestration service")
        self.service_events = queue.Queue()
        threading.Thread(target=self._pump_service, daemon=True).start()

    def _pump_service(self):
        for event in self.service.events():
            self.service_events.put(event)

    def _dns(self):
        base = f"{NETWORK_ID}.{self.domain}"
        record = f"{ORCHESTRATOR_ID}.{base}"
        zone = {
            f"orchestrators.{base}": {"TXT": [[ORCHESTRATOR_ID]]},
            # One record a text: port, key and the lighthouse key's signature over network id,
            # orchestrator id and key.
            record: {"TXT": [[f"port={NODE_PORT}"], [f"key={self.orchestrator_key}"],
                             [f"signature={sign_record(NETWORK_ID, ORCHESTRATOR_ID, self.orchestrator_key)}"]],
                     "A": [UNDERLAY["orchestrator"]]},
        }
        zone_path = os.path.join(self.work_dir, "zone.json")
        with open(zone_path, "w") as f:
            json.dump(zone, f)
        dns = self.spawn("hub", [PYTHON, os.path.join(HERE, "dns_server.py"), DNS_ADDRESS, "53", zone_path], "dns")
        self._expect(dns, lambda line: line == "ready", 20, "the DNS server")

    def _client(self, role):
        client = Client(role, self.ns(role))
        log_dir = os.path.join(self.work_dir, role)
        os.makedirs(log_dir)
        client.driver = self.spawn(role, [PYTHON, os.path.join(HERE, "app_driver.py"), self.node_program, log_dir,
                                          UNDERLAY["orchestrator"], str(SIGNIN_PORT), TENANT], f"driver-{role}")
        client.log_dir = log_dir
        threading.Thread(target=client.pump, daemon=True).start()
        self.clients[role] = client
        return client

    def start(self, timeout=90):
        """Brings the network up and waits until both clients are connected to the orchestrator."""
        try:
            self._underlay()
            self._orchestrator()
            self._dns()
            for role in self.client_roles:
                self._client(role)
            for client in self.clients.values():
                client.wait(lambda c: orchestrator_connected(c.status), timeout, "the orchestrator connection")
            self._learn_ids()
        except BaseException:
            self.close()
            raise

    def meet(self, timeout=60):
        """Sends traffic between the clients until each lists the other as Connected."""
        for client in self.clients.values():
            other = self.other(client)
            if not wait_for(lambda: self.ns_run(client.name, ["ping", "-c", "1", "-W", "1", other.address],
                                                check=False).returncode == 0
                            and client.wait_state(other.node_id, "Connected", 2), timeout):
                raise LabError(f"{client.name} does not list {other.name} as Connected: "
                               f"{peer_state(client.status, other.node_id)}")

    def _learn_ids(self):
        registered = {}
        while len(registered) < len(self.clients):
            event = self.service_events.get(timeout=10)
            if event.get("event") == "registered":
                registered[event["node_id"]] = event["address"]
        for client in self.clients.values():
            client.node_id = client.status["node_id"]
            client.address = registered[client.node_id]

    def other(self, client):
        return next(c for c in self.clients.values() if c is not client)

    # ---- actions ----

    def service_command(self, command, timeout=10):
        self.service.write(json.dumps(command))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                event = self.service_events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if event.get("event") == "done" and event.get("cmd") == command["cmd"]:
                return
        raise LabError(f"the orchestration service did not take {command['cmd']}")

    def set_policies(self, policies):
        self.service_command({"cmd": "policies", "policies": policies})

    def cut_direct(self):
        """Drops everything between the clients on the underlay, in a's namespace."""
        other = UNDERLAY["b"]
        self.ns_run("a", ["nft", f"add table inet {self.tag}; "
                          f"add chain inet {self.tag} in {{ type filter hook input priority 0; }}; "
                          f"add chain inet {self.tag} out {{ type filter hook output priority 0; }}; "
                          f"add rule inet {self.tag} in ip saddr {other} drop; "
                          f"add rule inet {self.tag} out ip daddr {other} drop"])

    def open_direct(self):
        self.ns_run("a", ["nft", "delete", "table", "inet", self.tag])

    def stop_orchestrator(self):
        """The orchestrator goes away: its node ends."""
        node = next(p for p in reversed(self.processes) if p.name == "orchestrator-node")
        node.stop()

    # ---- tear-down ----

    def tail(self, path, lines=20):
        try:
            with open(path, errors="replace") as f:
                return "".join(f.readlines()[-lines:]).strip()
        except OSError:
            return ""

    def logs(self):
        """The end of every program's error output and log; kept when the lab closes."""
        if self.saved_logs is not None:
            return self.saved_logs
        parts = []
        for process in self.processes:
            parts.append(f"--- {process.name} stderr\n{self.tail(process.stderr_path)}")
        for root, _, files in os.walk(self.work_dir):
            for name in files:
                if name.endswith(".log"):
                    parts.append(f"--- {os.path.join(root, name)}\n{self.tail(os.path.join(root, name), 40)}")
        return "\n".join(parts)

    def close(self):
        """Ends every program of the lab and removes everything it made; each step on its own, so
        that one that fails does not keep the others from running."""
        say = self.say or (lambda text: None)
        if self.processes:
            say("Ending the lab's programs (node b, the orchestrator, the DNS server)")
        # Last started, first ended: the nodes leave the orchestration service before it ends, so
        # that it closes no connection to a peer that has gone. Ten seconds in all, then each that
        # is left gets one more before it is killed.
        deadline = time.monotonic() + 10
        for process in reversed(self.processes):
            try:
                process.ask_to_end()
                process.finish(max(deadline, time.monotonic() + 1))
            except (OSError, subprocess.SubprocessError) as error:
                say(f"  could not end {process.name}: {error}")
        self.processes = []
        if self.namespaces:
            say(f"Removing the network namespaces {', '.join(self.namespaces)}")
        for name in reversed(self.namespaces):
            try:
                end_namespace_processes(name)
                run(["ip", "netns", "del", name], check=False)
            except (OSError, subprocess.SubprocessError) as error:
                say(f"  could not remove the namespace {name}: {error}")
        self.namespaces = []
        for directory in self.resolv_dirs:
            shutil.rmtree(directory, ignore_errors=True)
        self.resolv_dirs = []
        if self.made_netns_dir:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass
            self.made_netns_dir = False
        if self.own_work_dir and os.environ.get("TINDREL_LAB_KEEP") is None and os.path.isdir(self.work_dir):
            self.saved_logs = self.logs()
            shutil.rmtree(self.work_dir, ignore_errors=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.close()


def child_pids(pid):
    """The processes that `pid` started and that still run."""
    children = set()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children.update(int(p) for p in f.read().split())
    except (OSError, ValueError):
        pass
    return children


def end_namespace_processes(name, signum=signal.SIGKILL):
    """Sends `signum` to every process in the network namespace `name`. Each is signalled through
    a pidfd taken before it is checked to be in that namespace, so that an id that has meanwhile
    passed to another process never reaches that one."""
    try:
        info = os.stat(os.path.join("/run/netns", name))
    except OSError:
        return
    namespace = (info.st_dev, info.st_ino)
    for text in run(["ip", "netns", "pids", name], check=False).stdout.split():
        try:
            handle = os.pidfd_open(int(text))
        except (ValueError, OSError):
            continue
        try:
            inside = os.stat(f"/proc/{text}/ns/net")
            if (inside.st_dev, inside.st_ino) == namespace:
                signal.pidfd_send_signal(handle, signum)
        except OSError:
            pass
        finally:
            os.close(handle)


# What keeps the lab from coming up, as its programs report it.
LAB_FAILURES = (LabError, subprocess.SubprocessError, OSError, ValueError, KeyError)


def report_failure(lab, error):
    """Says what did not come up and shows the end of every log; the exit status for it."""
    print(f"The local network did not come up: {error}", file=sys.stderr)
    print(lab.logs(), file=sys.stderr)
    return 1


def add_program_arguments(parser):
    """The programs that the lab runs, and the domain the lab's node program was built with."""
    parser.add_argument("--node", required=True, help="the lab's node program (td-vodov-lab)")
    parser.add_argument("--orchestrator", required=True, help="the orchestrator node program (tindrel_tunnel_node)")
    parser.add_argument("--domain", default=DOMAIN_DEFAULT, help="the orchestrator domain td-vodov-lab was built with")


def have_root():
    """Whether this process runs as root; says why it is needed when not."""
    if os.geteuid() == 0:
        return True
    print("The local network needs root (network namespaces and tunnel devices)", file=sys.stderr)
    return False


def run_test_cases(parser):
    """The main of a test program of the lab: takes the arguments that `parser` knows and leaves
    the rest to unittest; exits 77 (skipped) without root, else 0 when every case passed."""
    rest = parser.parse_known_args()[1]
    if os.geteuid() != 0:
        print("needs root: skipped")
        sys.exit(77)
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


def wait_for(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def orchestrator_connected(status):
    if not status or not status.get("orchestrator_id"):
        return False
    return any(peer.get("state") == "Connected" for peer in status.get("orchestrator_peers", []))


def peer_state(status, node_id):
    for peer in (status or {}).get("peers", []):
        if peer.get("id") == node_id:
            return peer.get("state")
    return None


# ---- the demo ----------------------------------------------------------------------------------


def describe(client, lab):
    status = client.status or {}
    lines = [f"node {client.name}: id {status.get('node_id')}, endpoint address {client.address}"
             f" ({'assigned' if status.get('endpoint_address') else 'none yet'}),"
             f" orchestrator {status.get('orchestrator_id')}"
             f" ({'reachable' if status.get('orchestrator_access') else 'no access'})"]
    names = {c.node_id: f"node {c.name}" for c in lab.clients.values()}
    names[ORCHESTRATOR_ID] = "orchestrator"
    for peer in status.get("peers", []):
        lines.append(f"  peer {names.get(peer.get('id'), peer.get('id'))}: {peer.get('state')}"
                     f" at {peer.get('transport_address')}")
    return "\n".join(lines)


def demo(arguments):
    lab = Lab(arguments.node, arguments.orchestrator, domain=arguments.domain, log_level=arguments.log_level)
    print("Bringing up the local network: an orchestrator and two nodes, each in a network namespace of its own")
    try:
        lab.start()
        lab.meet()
        a, b = lab.clients["a"], lab.clients["b"]
        print()
        for client in (a, b):
            print(describe(client, lab))
        print()
        print(f"ping from node a ({a.address}) to node b ({b.address}) through the tunnel:")
        ping = lab.ns_run("a", ["ping", "-c", "4", "-i", "0.3", "-W", "2", b.address], check=False)
        print(ping.stdout.strip())
        if ping.returncode != 0:
            raise LabError("the ping between the nodes got no answer")
        print()
        print(f"TCP throughput from node a to node b for {arguments.seconds} s (iperf3):")
        server = lab.spawn("b", ["iperf3", "-s", "-1", "-B", b.address], "iperf3-server")
        if not wait_for(lambda: "LISTEN" in lab.ns_run("b", ["ss", "-Hltn", "sport = :5201"]).stdout, 20):
            raise LabError("iperf3 did not start listening in node b's namespace")
        stream = lab.ns_run("a", ["iperf3", "-c", b.address, "-t", str(arguments.seconds), "-J"], check=False,
                            timeout=arguments.seconds + 30)
        server.stop()
        if stream.returncode != 0:
            raise LabError(f"the TCP stream between the nodes failed: {stream.stderr.strip() or stream.stdout[-500:]}")
        end = json.loads(stream.stdout)["end"]["sum_received"]
        print(f"  {end['bytes'] / 1e6:.1f} MB in {end['seconds']:.1f} s: {end['bits_per_second'] / 1e6:.1f} Mbit/s")
        print()
        print("Taking the local network down")
        return 0
    except LAB_FAILURES as error:
        return report_failure(lab, error)
    finally:
        lab.close()


def main():
    parser = argparse.ArgumentParser(description="A local Tindrel network on this machine (root)")
    parser.add_argument("command", choices=["demo"])
    add_program_arguments(parser)
    parser.add_argument("--seconds", type=int, default=3, help="seconds of TCP throughput")
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning"],
                        help="log level of the orchestrator node")
    arguments = parser.parse_args()
    return demo(arguments) if have_root() else 1


if __name__ == "__main__":
    sys.exit(main())
