#!/usr/bin/python3
"""The local network for the desktop app (root): the lab's orchestrator and its node b, with the
desktop's own node in place of node a. That node is the one the Tindrel app starts, beside the
programs the user runs, so that the user's browser signs it on and the user's shell reaches node b
through its tunnel.

What the desktop needs, set up here and removed when the lab closes:
- a link into the lab's underlay: 10.98.0.2/24 (node a's address) in the desktop's namespace, which
  is the machine's own (root) namespace, or for tests one that the lab makes;
- a resolver configuration that names the lab's DNS server, for the lab's node program only
  (TINDREL_LAB_RESOLV_CONF, which the app passes on to it); the system's resolver is not touched;
- the tenant's sign-in page over HTTPS at 10.98.0.1:443, with a certificate for
  TENANT.<sign-in domain> made for this run by an authority made for this run;
- a line in /etc/hosts (in a test's namespace: /etc/netns/NAME/hosts) that names that address.

Run as a program, it brings the network up, starts the app as the given user pointed at it, says
what to do, greets the desktop's node from node b once it has signed on, and takes everything down
when the app ends or on Ctrl-C:
  desktop_lab.py --node PROGRAM --orchestrator PROGRAM --desktop-node PROGRAM --app PROGRAM
                 --user NAME --signin-domain DOMAIN [--domain DOMAIN] [-- APP ARGUMENTS]
"""

import argparse
import datetime
import ipaddress
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindrel_lab  # noqa: E402
from tindrel_lab import DNS_ADDRESS, UNDERLAY, Lab, LabError, peer_state, run, wait_for  # noqa: E402

DESKTOP_ADDRESS = UNDERLAY["a"]
SIGNIN_ADDRESS = UNDERLAY["orchestrator"]
SIGNIN_HTTPS_PORT = 443
UNDERLAY_NETWORK = ipaddress.ip_network("10.98.0.0/24")
OVERLAY_NETWORK = ipaddress.ip_network(f"{tindrel_lab.SUBNET}/{tindrel_lab.PREFIX}")
B_NAME = "node-b"
NETWORK_NAME = "Local network"
DESKTOP_NAME = "desktop"
HOSTS_MARK = "# tindrel local network"
HOSTS = "/etc/hosts"


def make_authority(host, directory, public_directory):
    """An authority for this run and the sign-in page's certificate for `host`, which it issues.
    The keys stay in `directory`; the authority's certificate goes to `public_directory`."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    authority_key = ec.generate_private_key(ec.SECP256R1())
    authority_name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tindrel local network"),
                                x509.NameAttribute(NameOID.COMMON_NAME, "Tindrel local network, this run only")])
    authority = (x509.CertificateBuilder().subject_name(authority_name).issuer_name(authority_name)
                 .public_key(authority_key.public_key()).serial_number(x509.random_serial_number())
                 .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
                 .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                 .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
                 .sign(authority_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    certificate = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
                   .issuer_name(authority_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                   .sign(authority_key, hashes.SHA256()))
    paths = {"authority": os.path.join(public_directory, "signin-authority.pem"),
             "certificate": os.path.join(directory, "signin-certificate.pem"),
             "key": os.path.join(directory, "signin-key.pem")}
    with open(paths["authority"], "wb") as f:
        f.write(authority.public_bytes(serialization.Encoding.PEM))
    os.chmod(paths["authority"], 0o644)
    with open(paths["certificate"], "wb") as f:
        f.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(os.open(paths["key"], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def lines_without(text, unwanted):
    """`text` without the lines for which `unwanted` holds, ending in a line feed unless empty."""
    kept = "".join(line for line in text.splitlines(keepends=True) if not unwanted(line))
    return kept if not kept or kept.endswith("\n") else kept + "\n"


class DesktopLab(Lab):
    """The lab with node b only; the desktop's node signs on through the user's browser.

    `desktop_namespace` False: the desktop is the machine's own namespace. True: the lab makes a
    namespace that stands for it (role "desktop"), for tests; programs run there through
    `desktop_command`."""

    client_roles = ("b",)

    def __init__(self, node_program, orchestrator_program, signin_domain, desktop_namespace=False, **options):
        super().__init__(node_program, orchestrator_program, **options)
        self.desktop_namespace = desktop_namespace
        self.signin_host = f"{tindrel_lab.TENANT}.{signin_domain}"
        self.public_dir = None
        self.certificates = None
        self.hosts_file = None
        self.desktop_links = []
        self.desktop = None  # {"node_id", "address", "name"} once the desktop's node has signed on

    # ---- what the desktop sees ----

    @property
    def resolv_conf(self):
        return os.path.join(self.public_dir, "resolv.conf")

    @property
    def signin_authority(self):
        return self.certificates["authority"]

    def desktop_command(self, argv):
        """`argv` as run in the desktop's namespace."""
        if self.desktop_namespace:
            return ["ip", "netns", "exec", self.ns("desktop")] + argv
        return argv

    def app_environment(self, desktop_node):
        """What the app needs to be pointed at the lab: the lab's node program, which it starts in
        place of its own, the tenant it offers, and the lab node's resolver."""
        return {"TINDREL_LAB_NODE_PROGRAM": desktop_node, "TINDREL_LAB_TENANT": tindrel_lab.TENANT,
                "TINDREL_LAB_RESOLV_CONF": self.resolv_conf}

    # ---- set-up ----

    def underlay(self):
        roles = {"orchestrator": UNDERLAY["orchestrator"], "b": UNDERLAY["b"]}
        if self.desktop_namespace:
            roles["desktop"] = DESKTOP_ADDRESS
        return roles

    def service_config(self):
        return {"node_names": [B_NAME, DESKTOP_NAME],
                "signin_https": {"address": SIGNIN_ADDRESS, "port": SIGNIN_HTTPS_PORT,
                                 "certificate": self.certificates["certificate"], "key": self.certificates["key"],
                                 "tenant": tindrel_lab.TENANT, "host": self.signin_host,
                                 "authority": self.signin_authority, "network_name": NETWORK_NAME}}

    def _check_free(self):
        """The desktop's own namespace must not route the lab's networks elsewhere already."""
        routes = json.loads(run(["ip", "-j", "-4", "route", "show", "table", "all"]).stdout or "[]")
        for route in routes:
            destination = route.get("dst", "")
            if destination in ("", "default") or route.get("type") in ("local", "broadcast"):
                continue
            try:
                network = ipaddress.ip_network(destination, strict=False)
            except ValueError:
                continue
            for wanted in (UNDERLAY_NETWORK, OVERLAY_NETWORK):
                if network.overlaps(wanted):
                    raise LabError(f"this machine already routes {network} (device {route.get('dev')}), which "
                                   f"overlaps the local network's {wanted}: the local network cannot run beside it")

    def _root_link(self):
        """A link from the machine's own namespace to the underlay's bridge."""
        link, peer = f"{self.tag}d", f"{self.tag}dx"
        run(["ip", "link", "add", link, "type", "veth", "peer", "name", peer, "netns", self.ns("hub")])
        self.desktop_links.append(link)
        self.ns_run("hub", ["ip", "link", "set", peer, "master", "br0", "up"])
        run(["ip", "addr", "add", f"{DESKTOP_ADDRESS}/24", "dev", link])
        run(["ip", "link", "set", link, "up"])

    def _hosts_entry(self):
        line = f"{SIGNIN_ADDRESS}\t{self.signin_host}\t{HOSTS_MARK} {self.tag}\n"
        if self.desktop_namespace:
            # "ip netns exec" mounts this file over /etc/hosts for the desktop's programs.
            directory = os.path.join("/etc/netns", self.ns("desktop"))
            os.makedirs(directory, exist_ok=True)
            self.resolv_dirs.append(directory)
            self.hosts_file = os.path.join(directory, "hosts")
            with open(HOSTS) as f:
                text = lines_without(f.read(), lambda _: False)
            with open(self.hosts_file, "w") as f:
                f.write(text + line)
            return
        # Lines of an earlier run that ended without its clean-up go first.
        self.hosts_file = HOSTS
        with open(HOSTS) as f:
            text = lines_without(f.read(), lambda l: HOSTS_MARK in l)
        # Written in place: /etc/hosts may be a mount point that cannot be replaced.
        with open(HOSTS, "w") as f:
            f.write(text + line)

    def _remove_hosts_entry(self):
        if self.hosts_file != HOSTS:
            return
        try:
            with open(HOSTS) as f:
                text = f.read()
            mark = f"{HOSTS_MARK} {self.tag}"
            kept = lines_without(text, lambda l: l.rstrip().endswith(mark))
            if kept != text:
                with open(HOSTS, "w") as f:
                    f.write(kept)
        except OSError:
            pass
        self.hosts_file = None

    def start(self, timeout=90):
        try:
            if not self.desktop_namespace:
                self._check_free()
            # Readable by the user who runs the app: its node reads the resolver configuration.
            self.public_dir = tempfile.mkdtemp(prefix="tindrel-lab-", dir="/run" if os.path.isdir("/run") else None)
            os.chmod(self.public_dir, 0o755)
            with open(self.resolv_conf, "w") as f:
                f.write(f"nameserver {DNS_ADDRESS}\noptions timeout:1 attempts:3\n")
            os.chmod(self.resolv_conf, 0o644)
            self.certificates = make_authority(self.signin_host, self.work_dir, self.public_dir)
        except BaseException:
            self.close()
            raise
        super().start(timeout)
        try:
            if not self.desktop_namespace:
                self._root_link()
            self._hosts_entry()
        except BaseException:
            self.close()
            raise

    # ---- the desktop's node ----

    def wait_desktop(self, timeout):
        """Waits until the desktop's node has signed on; its registration, or None."""
        deadline = time.monotonic() + timeout
        while self.desktop is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.service_events.get(timeout=min(left, 1.0))
            except queue.Empty:
                continue
            if event.get("event") == "registered" and event.get("name") == DESKTOP_NAME:
                self.desktop = {"node_id": event["node_id"], "address": event["address"], "name": event["name"]}
        return self.desktop

    def greet(self, timeout=60):
        """Node b sends to the desktop's node until each lists the other as Connected (a node
        makes a peer of another when traffic first goes between them)."""
        b = self.clients["b"]
        address = self.desktop["address"]
        if not wait_for(lambda: self.ns_run("b", ["ping", "-c", "1", "-W", "1", address], check=False).returncode == 0
                        and b.wait_state(self.desktop["node_id"], "Connected", 2), timeout):
            raise LabError(f"node b does not reach the desktop's node at {address}: it lists it as "
                           f"{peer_state(b.status, self.desktop['node_id'])}")

    # ---- tear-down ----

    def close(self):
        self._remove_hosts_entry()
        for link in self.desktop_links:
            run(["ip", "link", "del", link], check=False)
        self.desktop_links = []
        super().close()
        if self.public_dir is not None:
            shutil.rmtree(self.public_dir, ignore_errors=True)
            self.public_dir = None


# ---- the main job's desktop road -----------------------------------------------------------------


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


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def user_environment(user):
    """The app's environment as the user's desktop session has it, from what sudo passed on."""
    environment = {}
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                 "DESKTOP_SESSION", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        if os.environ.get(name):
            environment[name] = os.environ[name]
    uid = int(run(["id", "-u", user]).stdout.strip())
    runtime = f"/run/user/{uid}"
    try:
        if os.stat(runtime).st_uid == uid:
            environment["XDG_RUNTIME_DIR"] = runtime
            if os.path.exists(os.path.join(runtime, "bus")):
                environment["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={runtime}/bus"
    except OSError:
        pass
    return environment


def desktop_road(arguments):
    lab = DesktopLab(arguments.node, arguments.orchestrator, arguments.signin_domain, domain=arguments.domain)
    app = None
    app_children = set()

    def stop(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    print("Bringing up the local network: an orchestrator and node b, each in a network namespace of its own,\n"
          f"and a link from this machine to them ({DESKTOP_ADDRESS} on {UNDERLAY_NETWORK})")
    try:
        lab.start()
        b = lab.clients["b"]
        print(f"node b is up: {b.address} in the overlay")
        environment = user_environment(arguments.user) if arguments.user != "root" else {
            k: v for k, v in os.environ.items()}
        environment.update(lab.app_environment(arguments.desktop_node))
        command = [arguments.app] + arguments.app_arguments
        if arguments.user != "root":
            command = ["runuser", "-u", arguments.user, "--", "env"] + [f"{k}={v}" for k, v in environment.items()] + command
            app = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        else:
            app = subprocess.Popen(command, stdin=subprocess.DEVNULL, env=environment)
        print(f"""
The app runs as {arguments.user}, pointed at the local network. To sign on:
  1. choose "External SSO"; the tenant "{tindrel_lab.TENANT}" is filled in: press OK;
  2. your browser opens https://{lab.signin_host}/...; it warns about the certificate, which an
     authority made for this run only has issued ({lab.signin_authority}): accept it for this page;
  3. click "Sign in" and let the browser open the Tindrel app.
Quit the app from its tray menu ("Quit Tindrel"), or press Ctrl-C here, to take it all down.
""", flush=True)
        greeted = False
        while app.poll() is None:
            app_children |= child_pids(app.pid) | {c for p in child_pids(app.pid) for c in child_pids(p)}
            if not greeted and lab.wait_desktop(1.0) is not None:
                lab.greet()
                greeted = True
                print(f"This desktop's node signed on: {lab.desktop['address']} in the overlay, and node b lists it as "
                      f"Connected.\nFrom your own shell:  ping {b.address}   (node b, through the tunnel)", flush=True)
            else:
                time.sleep(0.5)
        print(f"The app ended (exit status {app.returncode}); taking the local network down")
        return 0
    except KeyboardInterrupt:
        print("\nTaking the local network down")
        return 0
    except tindrel_lab.LAB_FAILURES as error:
        return tindrel_lab.report_failure(lab, error)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        end_app(app, app_children)
        lab.close()
        signal.signal(signal.SIGINT, signal.SIG_DFL)


def end_child(child, timeout):
    """Ends a child process: SIGTERM, then SIGKILL after `timeout` seconds."""
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def end_app(app, children):
    """Ends the app and whatever it started that outlived it (its node), as the app ends its node:
    SIGTERM, then SIGKILL after 3 s."""
    pids = set(children)
    if app is not None:
        pids |= child_pids(app.pid)
        end_child(app, 3)
    pids = {pid for pid in pids if alive(pid)}
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if wait_for(lambda: not any(alive(pid) for pid in pids), 3, 0.1):
        return
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def main():
    parser = argparse.ArgumentParser(description="The local network for the Tindrel app on this desktop (root)")
    tindrel_lab.add_program_arguments(parser)
    parser.add_argument("--desktop-node", required=True,
                        help="the lab's node program as installed for the app (td-vodov-lab with cap_net_admin)")
    parser.add_argument("--app", required=True, help="the Tindrel app")
    parser.add_argument("--user", required=True, help="the user who runs the app")
    parser.add_argument("--signin-domain", required=True, help="the single-sign-on sign-in domain of the node")
    parser.add_argument("app_arguments", nargs="*", help="arguments for the app (after --)")
    arguments = parser.parse_args()
    return desktop_road(arguments) if tindrel_lab.have_root() else 1


if __name__ == "__main__":
    sys.exit(main())
