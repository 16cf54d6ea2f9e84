#!/usr/bin/python3
"""The local network for the desktop app (root): the lab's orchestrator and its node b, with the
desktop's own node in place of node a. That node is the one the Tindrel app starts, beside the
programs the user runs, so that the user's browser signs it on and the user's shell reaches node b
through its tunnel.

What the desktop needs, set up here and removed when the lab closes:
- a link into the lab's underlay: 10.98.0.2/24 (node a's address) in the desktop's namespace, which
  is the machine's own (root) namespace, or for tests one that stands for it;
- the tenant's sign-in page over HTTPS at 10.98.0.1:443, with a certificate for
  TENANT.<sign-in domain> made for this run by an authority made for this run;
- a line in /etc/hosts (for a test's namespace: /etc/netns/NAME/hosts) that names that address.

Run as a program (the main job's desktop road), it also installs the lab's node program for this
run only, with the capability cap_net_admin, in a folder that only the desktop's user can enter and
with the lab's resolver configuration beside it; starts the app as that user pointed at it; says
what to do; greets the desktop's node from node b once it has signed on; and takes everything down
when the app ends, on Ctrl-C, SIGTERM or SIGHUP:
  desktop_lab.py --node PROGRAM --orchestrator PROGRAM --app PROGRAM --user NAME
                 --signin-domain DOMAIN [--domain DOMAIN] [--run-root DIR] [--desktop-netns NAME]
                 [--app-env NAME=VALUE ...] [-- APP ARGUMENTS]
Everything a run makes is named in its folder under the run root (/var/lib/tindrel-lab/TAG), which
the run holds locked while it lives; a run that ended without its clean-up (SIGKILL, a crash) is
cleaned up by the next one, which says so.
"""

import argparse
import datetime
import errno
import fcntl
import ipaddress
import json
import os
import pwd
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindrel_lab  # noqa: E402
from tindrel_lab import (DNS_ADDRESS, UNDERLAY, Lab, LabError, end_namespace_processes, peer_state, run,  # noqa: E402
                         wait_for)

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
RUN_ROOT = "/var/lib/tindrel-lab"
PROGRAM_NAME = "td-vodov-lab"
# The environment variable that points the app at the lab's node program; its value names the run.
NODE_PROGRAM_VARIABLE = "TINDREL_LAB_NODE_PROGRAM"
TAG_PATTERN = re.compile(r"^tdlab[0-9]{1,5}$")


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


# ---- the hosts file, byte by byte -------------------------------------------------------------
#
# /etc/hosts is the machine's, not ours: whatever it holds (another encoding, CRLF line endings, no
# line ending at its end) stays as it is; only the lab's own line comes and goes.


def line_ending(data):
    """The line ending that `data` uses: that of its first line; a line feed when it has none."""
    first = data.find(b"\n")
    return b"\r\n" if first > 0 and data[first - 1:first] == b"\r" else b"\n"


def with_line(data, line):
    """`data` with `line` (bytes without a line ending) as its last line, in the file's own line
    ending. A file whose end has no line ending keeps that: the line goes after a line ending of
    its own and ends without one, so that `without_lines` gives back every byte."""
    ending = line_ending(data)
    if not data or data.endswith((b"\n", b"\r")):
        return data + line + ending
    return data + ending + line


def without_lines(data, unwanted):
    """`data` without the lines for which `unwanted` (a line's bytes without its ending) holds,
    each with its line ending; a last line without one goes with the line ending before it. The
    other bytes stay as they are."""
    lines = data.splitlines(keepends=True)
    kept = []
    for index, line in enumerate(lines):
        body = line.rstrip(b"\r\n")
        if not unwanted(body):
            kept.append(line)
        elif index == len(lines) - 1 and body == line and kept:
            kept[-1] = kept[-1].rstrip(b"\r\n")
    return b"".join(kept)


def replace_file(path, transform, attempts=5):
    """Replaces the file at `path` (a link is followed) with transform(its bytes). The new bytes go
    to a new file beside it, with its mode and owner, which then takes its name: a crash leaves the
    old file or the new one, never a part. When the file changes between the read and the rename
    (someone else edits it), the edit starts again from what they wrote. A file that is a mount point
    (a container's /etc/hosts), which no rename can replace, is rewritten in place. Returns whether
    anything changed."""
    path = os.path.realpath(path)
    directory = os.path.dirname(path)
    for _ in range(attempts):
        with open(path, "rb") as f:
            before = os.fstat(f.fileno())
            data = f.read()
        after = transform(data)
        if after == data:
            return False
        descriptor, temporary = tempfile.mkstemp(prefix=".tindrel-lab-", dir=directory)
        try:
            with os.fdopen(descriptor, "wb") as f:
                f.write(after)
                f.flush()
                os.fchown(f.fileno(), before.st_uid, before.st_gid)
                os.fchmod(f.fileno(), before.st_mode & 0o7777)
                os.fsync(f.fileno())
            if not _unchanged(path, before, data):
                continue
            try:
                os.rename(temporary, path)
                temporary = None
            except OSError as error:
                if error.errno not in (errno.EBUSY, errno.EXDEV):
                    raise
                with open(path, "r+b") as f:
                    f.write(after)
                    f.truncate()
                    os.fsync(f.fileno())
                return True
            folder = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
            return True
        finally:
            if temporary is not None:
                try:
                    os.unlink(temporary)
                except FileNotFoundError:
                    pass
    raise LabError(f"{path} kept changing while the lab edited it; edit it again later")


def _unchanged(path, before, data):
    try:
        with open(path, "rb") as f:
            now = os.fstat(f.fileno())
            return (now.st_ino, now.st_size, now.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns) \
                and f.read() == data
    except OSError:
        return False


# ---- the processes of a run -------------------------------------------------------------------


def is_run_process(pid, program, app, marker):
    """Whether process `pid` runs the run's node program (installed for this run only), or the
    app started with the run's `marker` (NAME=VALUE) in its environment."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return False
    if program and exe in (program, program + " (deleted)"):
        return True
    if not app or exe not in (app, app + " (deleted)"):
        return False
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return marker.encode() in f.read().split(b"\0")
    except OSError:
        return False


def _take_handles(matches, handles):
    """pidfds of the processes for which `matches` holds, each taken before the check, so that a
    process id that passes to another process meanwhile cannot reach that one."""
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in handles:
            continue
        pid = int(name)
        if not matches(pid):
            continue
        try:
            handle = os.pidfd_open(pid)
        except OSError:
            continue
        if matches(pid):
            handles[pid] = handle
        else:
            os.close(handle)


def _wait_handles(handles, timeout):
    """Waits until every process of `handles` has ended, at most `timeout` seconds; those left."""
    deadline = time.monotonic() + timeout
    left = dict(handles)
    while left:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        poller = select.poll()
        for handle in left.values():
            poller.register(handle, select.POLLIN)
        for handle, _ in poller.poll(remaining * 1000):
            left = {pid: h for pid, h in left.items() if h != handle}
    return left


def end_processes(matches, grace=3.0):
    """Ends the processes for which `matches` holds: SIGTERM, SIGKILL after `grace` seconds; those
    that appear meanwhile (a second start of the app on its way) get SIGKILL. Returns how many."""
    handles = {}
    try:
        _take_handles(matches, handles)
        for handle in handles.values():
            try:
                signal.pidfd_send_signal(handle, signal.SIGTERM)
            except ProcessLookupError:
                pass
        left = _wait_handles(handles, grace)
        known = set(handles)
        _take_handles(matches, handles)
        left.update({pid: handle for pid, handle in handles.items() if pid not in known})
        for handle in left.values():
            try:
                signal.pidfd_send_signal(handle, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _wait_handles(left, 2.0)
        return len(handles)
    finally:
        for handle in handles.values():
            os.close(handle)


# ---- the run's folder: what a run made, for its own clean-up and for the next run's ----------


class RunFolder:
    """RUN_ROOT/TAG: root's folder of one run. It holds the run's state (state.json: everything the
    run may make, written before it makes any of it), the lab's work folder with its keys and logs
    (work, root only), what the user may read (public: the sign-in authority's certificate), and the
    lab's node program for this run (bin, which only the desktop user's group can enter). The run
    holds `lock` locked while it lives, so a run that ended without its clean-up is known by a lock
    that anyone can take."""

    def __init__(self, root, tag):
        self.root = root
        self.tag = tag
        self.path = os.path.join(root, tag)
        self.lock = None
        self.state = None

    @property
    def work_dir(self):
        return os.path.join(self.path, "work")

    @property
    def public_dir(self):
        return os.path.join(self.path, "public")

    @property
    def program(self):
        return os.path.join(self.path, "bin", PROGRAM_NAME)

    def create(self):
        os.mkdir(self.path, 0o755)
        self.lock = _lock(os.path.join(self.path, "lock"))
        if self.lock is None:
            raise LabError(f"{self.path} is held by another run")
        os.mkdir(self.work_dir, 0o700)
        os.mkdir(self.public_dir, 0o755)
        os.chmod(self.public_dir, 0o755)

    def save(self, state):
        self.state = state
        write_atomically(os.path.join(self.path, "state.json"), json.dumps(state, indent=1).encode(), 0o600)

    def install_program(self, source, group):
        """The lab's node program for this run: root's, with cap_net_admin, in a folder that only
        `group` (the desktop user's) can enter; with the lab's resolver configuration beside it,
        which the program reads in place of the system's."""
        folder = os.path.dirname(self.program)
        os.mkdir(folder, 0o700)
        os.chown(folder, 0, group)
        os.chmod(folder, 0o750)
        with open(source, "rb") as original:
            write_atomically(self.program, original.read(), 0o755)
        run(["setcap", "cap_net_admin=ep", self.program])
        write_atomically(self.program + ".resolv.conf",
                         f"nameserver {DNS_ADDRESS}\noptions timeout:1 attempts:3\n".encode(), 0o644)
        return self.program

    def release(self):
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None


def write_atomically(path, data, mode):
    temporary = f"{path}.new"
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    with os.fdopen(descriptor, "wb") as f:
        f.write(data)
        os.fchmod(f.fileno(), mode)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, path)


def _lock(path):
    """The run's lock file, locked: its descriptor, or None when a live run holds it."""
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    return descriptor


def prepare_run_root(root):
    """The folder of the runs: made when absent; it must be root's and writable by root alone (it
    holds a program with a capability), on a file system where file capabilities take effect."""
    if not os.path.isdir(root):
        os.makedirs(os.path.dirname(root), exist_ok=True)
        try:
            os.mkdir(root, 0o755)
        except FileExistsError:
            pass
    info = os.lstat(root)
    if not os.path.isdir(root) or os.path.islink(root) or info.st_uid != 0 or info.st_mode & 0o022:
        raise LabError(f"{root} must be a folder that belongs to root and that only root can change")
    if os.statvfs(root).f_flag & os.ST_NOSUID:
        raise LabError(f"{root} lies on a file system mounted nosuid, where the lab's node program cannot carry "
                       "its capability: choose another folder with --run-root")
    return root


def live_run_pid(root, tag):
    """The process of the live run `tag` under `root`, or None when no run by that name lives."""
    path = os.path.join(root, tag, "lock")
    if not os.path.exists(path):
        return None
    lock = _lock(path)
    if lock is not None:
        os.close(lock)
        return None
    try:
        with open(os.path.join(root, tag, "state.json")) as f:
            return json.load(f).get("pid", "?")
    except (OSError, ValueError):
        return "?"


class Step:
    """Runs clean-up steps each on its own: one that fails is reported and the next one runs."""

    def __init__(self, say):
        self.say = say
        self.failed = []

    def __call__(self, what, action, *arguments):
        """The action's result; None when it failed."""
        try:
            return action(*arguments)
        except Exception as error:  # noqa: BLE001 - any failure of one step must leave the others running
            self.failed.append(what)
            self.say(f"  could not {what}: {error}")
            return None

    def done(self, what, action, *arguments):
        """Whether the action went through."""
        failures = len(self.failed)
        self(what, action, *arguments)
        return len(self.failed) == failures


def _valid(state, tag):
    """The state's names, each checked to be one that a run by `tag` makes, so that a damaged or
    foreign state file cannot point the clean-up at anything else."""
    one_letter = re.compile(rf"^{re.escape(tag)}[a-z]$")
    namespaces = [n for n in state.get("namespaces", []) if isinstance(n, str) and one_letter.match(n)]
    links = [n for n in state.get("links", []) if isinstance(n, str) and one_letter.match(n)]
    netns_dirs = [d for d in state.get("netns_dirs", [])
                  if isinstance(d, str) and os.path.dirname(d) == "/etc/netns" and one_letter.match(os.path.basename(d))]
    hosts = state.get("hosts")
    if not (hosts == HOSTS or (isinstance(hosts, str) and re.match(r"^/etc/netns/[A-Za-z0-9_.-]+/hosts$", hosts))):
        hosts = None
    desktop_netns = state.get("desktop_netns")
    if desktop_netns is not None and not (isinstance(desktop_netns, str) and re.match(r"^[A-Za-z0-9_.-]+$", desktop_netns)):
        desktop_netns = None
    return namespaces, links, netns_dirs, hosts, desktop_netns


def sweep(folder, say):
    """Removes whatever the run of `folder` made that is still there, by its state; says what it
    removes. Each step on its own."""
    step = Step(say)
    state = folder.state or {}
    namespaces, links, netns_dirs, hosts, desktop_netns = _valid(state, folder.tag)
    program = folder.program
    app = state.get("app") if isinstance(state.get("app"), str) else None
    marker = f"{NODE_PROGRAM_VARIABLE}={program}"

    ended = step("end the app and its node", end_processes, lambda pid: is_run_process(pid, program, app, marker))
    if ended:
        say(f"  ended the app and the lab's node program ({ended} processes)")
    if os.path.exists(os.path.dirname(program)):
        if step.done("remove the lab's node program", shutil.rmtree, os.path.dirname(program)):
            say(f"  removed the lab's node program {program}")
    # The link first: it goes by itself, later, with the hub's namespace, whose removal the kernel
    # finishes in its own time.
    for link in links:
        if step(f"remove the link {link}", remove_link, desktop_netns, link):
            say(f"  removed the link {link}")
    for name in namespaces:
        if os.path.exists(os.path.join("/run/netns", name)):
            step(f"end the programs in the namespace {name}", end_namespace_processes, name)
            if step.done(f"remove the namespace {name}", run, ["ip", "netns", "del", name]):
                say(f"  removed the network namespace {name}")
    mark = f"{HOSTS_MARK} {folder.tag}".encode()
    if hosts and os.path.exists(hosts):
        if step(f"remove the sign-in line from {hosts}", replace_file, hosts,
                lambda data: without_lines(data, lambda line: line.endswith(mark))):
            say(f"  removed the sign-in page's line from {hosts}")
    for directory in netns_dirs:
        if os.path.isdir(directory):
            step(f"remove {directory}", shutil.rmtree, directory)
    if state.get("made_netns_dir"):
        try:
            os.rmdir("/etc/netns")
        except OSError:
            pass
    step(f"remove {folder.path}", shutil.rmtree, folder.path)
    return not step.failed


def remove_link(netns, link):
    """Removes the link `link` of the namespace `netns` (None: this one); whether it was there. A
    link that goes meanwhile is no failure."""
    prefix = ["ip"] + (["-n", netns] if netns else [])
    if run(prefix + ["link", "show", "dev", link], check=False).returncode != 0:
        return False
    removed = run(prefix + ["link", "del", link], check=False)
    if removed.returncode != 0 and run(prefix + ["link", "show", "dev", link], check=False).returncode == 0:
        raise LabError(f"ip link del {link} failed: {removed.stderr.strip()}")
    return True


def clean_leftovers(root, say):
    """Removes what runs that ended without their clean-up left behind (their lock is free),
    saying so; runs that live are left alone."""
    for tag in sorted(os.listdir(root)):
        path = os.path.join(root, tag)
        if not TAG_PATTERN.match(tag) or os.path.islink(path) or not os.path.isdir(path):
            continue
        folder = RunFolder(root, tag)
        folder.lock = _lock(os.path.join(path, "lock"))
        if folder.lock is None:
            continue
        try:
            try:
                with open(os.path.join(path, "state.json")) as f:
                    folder.state = json.load(f)
            except (OSError, ValueError):
                folder.state = {}
            started = folder.state.get("started")
            when = (f", started {datetime.datetime.fromtimestamp(started).strftime('%Y-%m-%d %H:%M')}"
                    if isinstance(started, (int, float)) else "")
            say(f"An earlier run of the local network ({tag}{when}) ended without taking it down; removing what it "
                "left:")
            if not sweep(folder, say):
                say(f"  Some of it is still there; {path} names it, and the next run tries again.")
        finally:
            folder.release()


def remove_if_empty(root):
    try:
        os.rmdir(root)
    except OSError:
        pass


# ---- what holds a route -------------------------------------------------------------------------


def _namespace_id(netns):
    path = os.path.join("/run/netns", netns) if netns else "/proc/self/ns/net"
    info = os.stat(path)
    return info.st_dev, info.st_ino


def tunnel_holders(device, netns=None):
    """The processes in the namespace that have the TUN device `device` open: (pid, program, user)."""
    namespace = _namespace_id(netns)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            info = os.stat(f"/proc/{name}/ns/net")
            if (info.st_dev, info.st_ino) != namespace:
                continue
            for fd in os.listdir(f"/proc/{name}/fdinfo"):
                with open(f"/proc/{name}/fdinfo/{fd}", "rb") as f:
                    if f"iff:\t{device}\n".encode() in f.read():
                        exe = os.path.basename(os.readlink(f"/proc/{name}/exe"))
                        try:
                            user = pwd.getpwuid(os.stat(f"/proc/{name}").st_uid).pw_name
                        except KeyError:
                            user = str(os.stat(f"/proc/{name}").st_uid)
                        found.append((int(name), exe, user))
                        break
        except OSError:
            continue
    return found


def route_holder(device, netns, run_root):
    """What holds `device`, and how to free it, in words."""
    owners = tunnel_holders(device, netns)
    if owners:
        who = ", ".join(f"{exe} (process {pid}, user {user})" for pid, exe, user in owners)
        return (f"it is the tunnel of {who}; end that node (quit the Tindrel app that started it, or "
                f"kill {' '.join(str(pid) for pid, _, _ in owners)}) and run this again")
    tag = device[:-1]
    if TAG_PATTERN.match(tag) and device.endswith("d"):
        pid = live_run_pid(run_root, tag)
        if pid is not None:
            return f"it is the link of another run of the local network (process {pid}): end that run first"
    where = f"ip -n {netns} " if netns else "ip "
    return f"if nothing of yours needs it, remove it with: {where}link del {device}"


# ---- the desktop's side of the lab ------------------------------------------------------------


class DesktopLab(Lab):
    """The lab with node b only; the desktop's node signs on through the user's browser.

    The desktop is the machine's own namespace, unless `desktop_namespace` (the lab makes a
    namespace that stands for it, role "desktop", for tests) or `desktop_netns` (an existing
    namespace that stands for it, made by the caller, whose hosts file is /etc/netns/NAME/hosts).
    Programs run in the desktop's namespace through `desktop_command`. `public_dir`: where the
    files that the desktop's user may read go (the sign-in authority's certificate); a folder in
    /run made for the lab when None."""

    client_roles = ("b",)

    def __init__(self, node_program, orchestrator_program, signin_domain, desktop_namespace=False, desktop_netns=None,
                 public_dir=None, run_root=RUN_ROOT, **options):
        super().__init__(node_program, orchestrator_program, **options)
        self.desktop_namespace = desktop_namespace
        self.desktop_netns = desktop_netns
        self.run_root = run_root
        self.signin_host = f"{tindrel_lab.TENANT}.{signin_domain}"
        self.own_public_dir = public_dir is None
        self.public_dir = public_dir
        self.certificates = None
        self.hosts_added = False
        self.desktop_links = []
        self.desktop = None  # {"node_id", "address", "name"} once the desktop's node has signed on

    # ---- what the desktop sees ----

    @property
    def signin_authority(self):
        return self.certificates["authority"]

    @property
    def hosts_path(self):
        if self.desktop_namespace:
            return os.path.join("/etc/netns", self.ns("desktop"), "hosts")
        if self.desktop_netns:
            return os.path.join("/etc/netns", self.desktop_netns, "hosts")
        return HOSTS

    @property
    def hosts_mark(self):
        return f"{HOSTS_MARK} {self.tag}"

    def desktop_command(self, argv):
        """`argv` as run in the desktop's namespace."""
        if self.desktop_namespace:
            return ["ip", "netns", "exec", self.ns("desktop")] + argv
        if self.desktop_netns:
            return ["ip", "netns", "exec", self.desktop_netns] + argv
        return argv

    def desktop_ip(self, arguments):
        """An ip command in the desktop's namespace."""
        if self.desktop_namespace:
            return ["ip", "-n", self.ns("desktop")] + arguments
        if self.desktop_netns:
            return ["ip", "-n", self.desktop_netns] + arguments
        return ["ip"] + arguments

    def app_environment(self, desktop_node):
        """What the app needs to be pointed at the lab: the lab's node program, which it starts in
        place of its own, and the tenant it offers."""
        return {NODE_PROGRAM_VARIABLE: desktop_node, "TINDREL_LAB_TENANT": tindrel_lab.TENANT}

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

    def check_free(self):
        """The desktop's namespace must not route the lab's networks elsewhere already."""
        routes = json.loads(run(self.desktop_ip(["-j", "-4", "route", "show", "table", "all"])).stdout or "[]")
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
                    device = route.get("dev", "?")
                    raise LabError(f"this machine already routes {network} through the device {device}, which "
                                   f"overlaps the local network's {wanted}, so the local network cannot run beside it: "
                                   f"{route_holder(device, self.desktop_netns, self.run_root)}")

    def _desktop_link(self):
        """A link from the desktop's namespace to the underlay's bridge."""
        link, peer = f"{self.tag}d", f"{self.tag}dx"
        self.desktop_links.append(link)
        run(self.desktop_ip(["link", "add", link, "type", "veth", "peer", "name", peer, "netns", self.ns("hub")]))
        self.ns_run("hub", ["ip", "link", "set", peer, "master", "br0", "up"])
        run(self.desktop_ip(["addr", "add", f"{DESKTOP_ADDRESS}/24", "dev", link]))
        run(self.desktop_ip(["link", "set", link, "up"]))

    def _hosts_entry(self):
        line = f"{SIGNIN_ADDRESS}\t{self.signin_host}\t{self.hosts_mark}".encode()
        if self.desktop_namespace:
            # "ip netns exec" mounts these files over /etc/hosts and /etc/resolv.conf for the
            # desktop's programs: the machine's names and the sign-in page's, and the lab's DNS.
            directory = os.path.dirname(self.hosts_path)
            os.makedirs(directory, exist_ok=True)
            self.resolv_dirs.append(directory)
            with open(HOSTS, "rb") as f:
                data = f.read()
            with open(self.hosts_path, "wb") as f:
                f.write(with_line(data, line))
            with open(os.path.join(directory, "resolv.conf"), "w") as f:
                f.write(f"nameserver {DNS_ADDRESS}\noptions timeout:1 attempts:3\n")
            return
        # Lines of earlier runs that ended without their clean-up go first: a run that still
        # lives holds the underlay's route, which check_free has refused.
        self.hosts_added = True
        replace_file(self.hosts_path,
                     lambda data: with_line(without_lines(data, lambda l: HOSTS_MARK.encode() in l), line))

    def _remove_hosts_entry(self):
        if self.hosts_added:
            mark = self.hosts_mark.encode()
            replace_file(self.hosts_path, lambda data: without_lines(data, lambda line: line.endswith(mark)))
            self.hosts_added = False

    def start(self, timeout=90):
        try:
            if not self.desktop_namespace:
                self.check_free()
            if self.public_dir is None:
                self.public_dir = tempfile.mkdtemp(prefix="tindrel-lab-", dir="/run" if os.path.isdir("/run") else None)
            # Readable by the user who runs the app and the browser.
            os.chmod(self.public_dir, 0o755)
            self.certificates = make_authority(self.signin_host, self.work_dir, self.public_dir)
        except BaseException:
            self.close()
            raise
        super().start(timeout)
        try:
            if not self.desktop_namespace:
                self._desktop_link()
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
        step = Step(self.say or (lambda text: None))
        if self.hosts_added:
            step(f"remove the sign-in line from {self.hosts_path}", self._remove_hosts_entry)
        for link in self.desktop_links:
            run(self.desktop_ip(["link", "del", link]), check=False)
        self.desktop_links = []
        step("end the lab's programs and remove its namespaces", super().close)
        if self.own_public_dir and self.public_dir is not None:
            shutil.rmtree(self.public_dir, ignore_errors=True)
            self.public_dir = None


# ---- the main job's desktop road -----------------------------------------------------------------


class Terminal:
    """Lines for the person at the terminal. A terminal that has gone (closed: that is also what
    sends SIGHUP) takes no more lines, and the run goes on without them."""

    def __init__(self):
        self.gone = False

    def __call__(self, text, error=False):
        if self.gone:
            return
        try:
            print(text, file=sys.stderr if error else sys.stdout, flush=True)
        except (OSError, ValueError):
            self.gone = True
            # What is still buffered goes nowhere, also at exit.
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.close(null)


# The variables of the user's desktop session, given to the app as they are: those that the main
# job found of that session (desktop_session.py), and the language.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                     "DESKTOP_SESSION", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "XDG_RUNTIME_DIR",
                     "DBUS_SESSION_BUS_ADDRESS")


def user_environment(account):
    """The app's environment as the user's desktop session has it: the user's own names and home,
    the session's variables, and the user's runtime folder and session bus."""
    environment = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": account.pw_dir, "USER": account.pw_name,
                   "LOGNAME": account.pw_name, "SHELL": account.pw_shell or "/bin/sh"}
    for name in SESSION_VARIABLES:
        if os.environ.get(name):
            environment[name] = os.environ[name]
    runtime = f"/run/user/{account.pw_uid}"
    try:
        if "XDG_RUNTIME_DIR" not in environment and os.stat(runtime).st_uid == account.pw_uid:
            environment["XDG_RUNTIME_DIR"] = runtime
            if os.path.exists(os.path.join(runtime, "bus")) and "DBUS_SESSION_BUS_ADDRESS" not in environment:
                environment["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={runtime}/bus"
    except OSError:
        pass
    return environment


def app_command(lab, arguments, account, program):
    """The app's command line: as the user (their groups too), with only the environment it is
    given, in the desktop's namespace."""
    environment = user_environment(account)
    for assignment in arguments.app_env:
        name, _, value = assignment.partition("=")
        environment[name] = value
    environment.update(lab.app_environment(program))
    command = ["env", "-i"] + [f"{k}={v}" for k, v in environment.items()] + [arguments.app] + arguments.app_arguments
    command = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--init-groups", "--"] + command
    return lab.desktop_command(command)


def run_state(lab, folder, arguments):
    """Everything that the run may make, named before it makes any of it."""
    return {"tag": lab.tag, "pid": os.getpid(), "started": time.time(), "desktop_netns": arguments.desktop_netns,
            "namespaces": [lab.ns(role) for role in ["hub", *lab.underlay()]], "links": [f"{lab.tag}d"],
            "hosts": lab.hosts_path, "netns_dirs": [os.path.join("/etc/netns", lab.ns(r)) for r in lab.client_roles],
            "made_netns_dir": not os.path.isdir("/etc/netns"), "app": os.path.realpath(arguments.app),
            "program": folder.program}


def desktop_road(arguments):
    say = Terminal()
    stopping = []

    def stop(signum, _frame):
        # The first signal ends the run; the clean-up that follows is not cut short by more.
        if stopping:
            try:
                say(f"({signal.Signals(signum).name}: still taking the local network down)")
            except Exception:  # noqa: BLE001 - a line that cannot be written now (the handler interrupted another)
                pass
            return
        stopping.append(signum)
        raise KeyboardInterrupt(signal.Signals(signum).name)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    account = pwd.getpwnam(arguments.user)
    root = None
    folder = None
    lab = None
    app = None
    try:
        root = prepare_run_root(arguments.run_root)
        clean_leftovers(root, say)
        folder = RunFolder(root, f"tdlab{os.getpid() % 100000}")
        folder.create()
        lab = DesktopLab(arguments.node, arguments.orchestrator, arguments.signin_domain,
                         desktop_netns=arguments.desktop_netns, public_dir=folder.public_dir, run_root=root,
                         domain=arguments.domain, work_dir=folder.work_dir)
        lab.say = say
        folder.save(run_state(lab, folder, arguments))
        say("Bringing up the local network: an orchestrator and node b, each in a network namespace of its own,\n"
            f"and a link from this machine to them ({DESKTOP_ADDRESS} on {UNDERLAY_NETWORK})")
        lab.check_free()
        program = folder.install_program(arguments.node, account.pw_gid)
        say(f"Installed the lab's node program for this run as {program} (cap_net_admin; only {account.pw_name} "
            "can run it; it goes when the run ends)")
        lab.start()
        b = lab.clients["b"]
        say(f"node b is up: {b.address} in the overlay")
        app = subprocess.Popen(app_command(lab, arguments, account, program), stdin=subprocess.DEVNULL,
                               start_new_session=True)
        say(f"""
The app runs as {account.pw_name}, pointed at the local network. To sign on:
  1. choose "External SSO"; the tenant "{tindrel_lab.TENANT}" is filled in: press OK;
  2. your browser opens https://{lab.signin_host}/...; it warns about the certificate, which an
     authority made for this run only has issued ({lab.signin_authority}): accept it for this page;
  3. click "Sign in" and let the browser open the Tindrel app.
Quit the app from its tray menu ("Quit Tindrel"), or press Ctrl-C here, to take it all down.
""")
        greeted = False
        while app.poll() is None:
            if not greeted and lab.wait_desktop(1.0) is not None:
                lab.greet()
                greeted = True
                say(f"This desktop's node signed on: {lab.desktop['address']} in the overlay, and node b lists it as "
                    f"Connected.\nFrom your own shell:  ping {b.address}   (node b, through the tunnel)")
            else:
                time.sleep(0.5)
        stopping.append("app")
        say(f"The app ended (exit status {app.returncode}); taking the local network down")
        return 0
    except KeyboardInterrupt:
        stopping.append("interrupt")
        say("\nTaking the local network down")
        return 0
    except tindrel_lab.LAB_FAILURES as error:
        stopping.append("failure")
        say(f"The local network did not come up: {error}", error=True)
        if lab is not None:
            say(lab.logs(), error=True)
        return 1
    finally:
        stopping.append("end")
        take_down(folder, lab, app, say)
        if root is not None:
            remove_if_empty(root)


def end_child(child, timeout):
    """Ends a child process: SIGTERM, then SIGKILL after `timeout` seconds; reaps it."""
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def take_down(folder, lab, app, say):
    """Ends the app and its node, closes the lab and removes whatever the run made, each step on
    its own; says how it goes."""
    step = Step(say)
    if app is not None:
        say("Ending the app and its node")
        program, marker = folder.program, f"{NODE_PROGRAM_VARIABLE}={folder.program}"
        step("end the app and its node", end_processes,
             lambda pid: is_run_process(pid, program, folder.state["app"], marker))
        # The process started as the app may not be the app yet (still on its way through setpriv
        # and env): it is this process's child, known by its id until it is reaped here.
        step("end the app", end_child, app, 3)
    if lab is not None:
        step("close the local network", lab.close)
    if folder is not None:
        if folder.state is not None:
            say("Removing what this run installed: the lab's node program, its keys and its logs")
            clean = sweep(folder, say)
        else:
            step(f"remove {folder.path}", shutil.rmtree, folder.path)
            clean = True
        folder.release()
        if clean and not step.failed:
            say("The local network is down; nothing of it is left on this machine.")
        else:
            say(f"Some of the local network is still there; {folder.path} names it, and the next run removes it.")


def main():
    parser = argparse.ArgumentParser(description="The local network for the Tindrel app on this desktop (root)")
    tindrel_lab.add_program_arguments(parser)
    parser.add_argument("--app", required=True, help="the Tindrel app")
    parser.add_argument("--user", required=True, help="the user who runs the app")
    parser.add_argument("--signin-domain", required=True, help="the single-sign-on sign-in domain of the node")
    parser.add_argument("--run-root", default=RUN_ROOT,
                        help="where each run keeps what it makes, the lab's node program for it included")
    parser.add_argument("--desktop-netns", help="a network namespace that stands for this machine's (for tests)")
    parser.add_argument("--app-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the app, beyond those of the user's session")
    parser.add_argument("app_arguments", nargs="*", help="arguments for the app (after --)")
    arguments = parser.parse_args()
    for assignment in arguments.app_env:
        if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", assignment):
            parser.error(f"--app-env takes NAME=VALUE: {assignment}")
    try:
        account = pwd.getpwnam(arguments.user)
    except KeyError:
        parser.error(f"--user: no user {arguments.user}")
    if account.pw_uid == 0:
        # The app would start the lab's node program as root, and the run's folder is for one user.
        parser.error(f"--user {arguments.user}: the app does not run as root; name the user whose desktop it is")
    return desktop_road(arguments) if tindrel_lab.have_root() else 1


if __name__ == "__main__":
    sys.exit(main())
