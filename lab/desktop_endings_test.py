#!/usr/bin/python3
"""How the main job's desktop road ends (root): every way leaves nothing behind, and the run after
one that was killed removes what that one left and works.

Each run is lab/desktop_lab.py as the main job runs it, in a terminal of its own (a
pseudo-terminal whose session it leads), for a desktop that a network namespace of this test stands
for (--desktop-netns; its hosts file is /etc/netns/NAME/hosts, edited as /etc/hosts is). The app
runs as the user nobody on a virtual X server with its own session and accessibility buses, as in
desktop_test.py; it starts the lab's node program that the run installed for it.

The endings, in order:
  1. Ctrl-C typed at the terminal (a hosts file with CRLF line endings);
  2. SIGTERM, and SIGTERM again while the run takes the network down (a hosts file that is not
     UTF-8 and has no line ending at its end);
  3. the terminal closing, which sends SIGHUP;
  4. SIGKILL once the desktop's node has signed on, which leaves everything behind;
  5. the next run: it removes what run 4 left, signs on, reaches node b through the tunnel, and ends
     when the app ends.
After each: no namespace, link or route of the run; the hosts file as it was, byte for byte; no run
folder (the lab's node program, the keys, the logs); no process of the run; no file with a
capability under the install folders but td-vodov. While each runs: the lab's node program carries
its capability, the app's user can run it, and another user cannot.

Usage: desktop_endings_test.py --app PROGRAM --desktop-entry FILE --icons DIR --node PROGRAM
                               --orchestrator PROGRAM --signin-domain DOMAIN [--domain DOMAIN]
Exits 77 (skipped) when not run as root, or when nobody cannot reach the build's programs.
"""

import argparse
import ctypes
import ipaddress
import json
import os
import pty
import pwd
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_lab  # noqa: E402
import desktop_test  # noqa: E402
import tindrel_lab  # noqa: E402
from tindrel_lab import wait_for  # noqa: E402
from desktop_test import Desktop, Screen  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None
USER = "nobody"
PR_SET_CHILD_SUBREAPER = 36
# Where programs with a capability may lie: the runs' folder and the main job's install prefix.
INSTALL_FOLDERS = (desktop_lab.RUN_ROOT, "/usr/local")
LAB_NETWORKS = (ipaddress.ip_network("10.98.0.0/24"), ipaddress.ip_network("10.77.0.0/16"))

HOSTS_CRLF = b"127.0.0.1\tlocalhost\r\n::1\tlocalhost ip6-localhost ip6-loopback\r\n# printers\r\n10.1.2.3\tprinter\r\n"
HOSTS_LATIN1_UNTERMINATED = b"127.0.0.1 localhost\n# caf\xe9 \xff\xfe\n10.1.2.3 imprimante-\xe9t\xe9"
HOSTS_PLAIN = b"127.0.0.1\tlocalhost\n::1\tlocalhost\n"


class Terminal:
    """A pseudo-terminal that a run leads as its session's controlling terminal: what the run
    prints, line by line; Ctrl-C typed at it; its closing (a hang-up)."""

    def __init__(self, argv):
        self.master, slave = pty.openpty()
        # setsid -c: a session of its own with this terminal as its controlling terminal; it runs
        # the program in its own place (no fork), so that the process is the run's.
        self.popen = subprocess.Popen(["setsid", "-c"] + argv, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.lines = queue.Queue()
        self.transcript = []
        self.open = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while self.open:
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                data = b""
            if not data:
                break
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode(errors="replace").rstrip("\r")
                self.transcript.append(text)
                self.lines.put(text)
        self.lines.put(None)

    def expect(self, pattern, timeout):
        """The match of the first line from now on that matches `pattern` within `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"no line like {pattern!r}; the run said:\n" + "\n".join(self.transcript[-60:]))
            match = re.search(pattern, line)
            if match:
                return match

    def type(self, data):
        os.write(self.master, data)

    def hang_up(self):
        """Closes the terminal, as a person closes its window: the run gets SIGHUP."""
        self.open = False
        self.reader.join(5)
        os.close(self.master)
        self.master = None

    def close(self):
        if self.master is not None:
            self.hang_up()


def capability_files():
    """The files with a capability under the install folders, as getcap lists them."""
    folders = [f for f in INSTALL_FOLDERS if os.path.isdir(f)]
    if not folders:
        return []
    listed = subprocess.run(["getcap", "-r", *folders], capture_output=True, text=True).stdout
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def unused_id():
    """A user and group id that no account has."""
    taken = {entry.pw_uid for entry in pwd.getpwall()} | {entry.pw_gid for entry in pwd.getpwall()}
    return next(i for i in range(64000, 65000) if i not in taken)


class Endings(unittest.TestCase):
    desktop = None
    netns = None
    terminals = []

    @classmethod
    def setUpClass(cls):
        # The app, started by the run in a session of its own, is reaped here once the run has gone.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        cls.account = pwd.getpwnam(USER)
        # The node opens the tunnel device as the app's user: open to every user, as udev has it
        # on a standard system and as the main job sets it; as it was again at the end.
        cls.tun_mode = os.stat("/dev/net/tun").st_mode & 0o7777
        os.chmod("/dev/net/tun", 0o666)
        cls.netns = f"tdend{os.getpid() % 100000}"
        cls.root = tempfile.mkdtemp(prefix="tindrel-endings-")
        os.chmod(cls.root, 0o755)
        try:
            subprocess.run(["ip", "netns", "add", cls.netns], check=True)
            subprocess.run(["ip", "-n", cls.netns, "link", "set", "lo", "up"], check=True)
            cls.hosts = os.path.join("/etc/netns", cls.netns, "hosts")
            os.makedirs(os.path.dirname(cls.hosts))
            cls.desktop = Desktop(lambda argv: ["ip", "netns", "exec", cls.netns] + argv,
                                  os.path.join(cls.root, "desktop"), cls.account)
            cls.desktop.start()
            cls.screen = Screen(cls.desktop)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for terminal in cls.terminals:
            if terminal.popen.poll() is None:
                terminal.popen.kill()
                terminal.popen.wait()
            terminal.close()
        # Whatever a failed case left: the next run would remove it; so does this.
        if os.path.isdir(desktop_lab.RUN_ROOT):
            desktop_lab.clean_leftovers(desktop_lab.RUN_ROOT, lambda text: sys.stderr.write(text + "\n"))
            desktop_lab.remove_if_empty(desktop_lab.RUN_ROOT)
        if cls.desktop is not None:
            cls.desktop.stop()
        if cls.netns is not None:
            subprocess.run(["ip", "netns", "del", cls.netns], capture_output=True)
            shutil.rmtree(os.path.join("/etc/netns", cls.netns), ignore_errors=True)
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass
        shutil.rmtree(cls.root, ignore_errors=True)
        os.chmod("/dev/net/tun", cls.tun_mode)

    # ---- a run ----

    def start_run(self, name, hosts, signed_on=False):
        """A run of the desktop road with `hosts` as the machine's hosts file, up to the moment its
        app runs its node (the user has chosen single sign-on) or, when `signed_on`, until that
        node has signed on and node b lists it as Connected. Sets self.terminal, self.tag, self.run_dir,
        self.program, self.b_address."""
        with open(self.hosts, "wb") as f:
            f.write(hosts)
        self.hosts_before = hosts
        self.desktop.new_home(name)
        self.browser_log = os.path.join(self.desktop.root, name, "browser.jsonl")
        authority = os.path.join(self.desktop.root, name, "authority.pem")
        node_log = os.path.join(self.desktop.root, name, "node-log")
        os.mkdir(node_log, 0o700)
        os.chown(node_log, self.account.pw_uid, self.account.pw_gid)
        self.node_log = node_log
        desktop_test.install_desktop(self.desktop, self.browser_log, authority, by_tool=False)
        environment = dict(self.desktop.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", ASAN_OPTIONS="detect_leaks=0",
                           TINDREL_LAB_LOG_DIRECTORY=node_log)
        argv = [tindrel_lab.PYTHON, os.path.join(HERE, "desktop_lab.py"), "--node", ARGS.node,
                "--orchestrator", ARGS.orchestrator, "--domain", ARGS.domain, "--app", ARGS.app, "--user", USER,
                "--signin-domain", ARGS.signin_domain, "--desktop-netns", self.netns]
        for variable, value in environment.items():
            argv += ["--app-env", f"{variable}={value}"]
        self.terminal = Terminal(argv)
        self.terminals.append(self.terminal)
        self.tag = f"tdlab{self.terminal.popen.pid % 100000}"
        self.program = self.terminal.expect(r"node program for this run as (\S+) ", 60).group(1)
        self.run_dir = os.path.dirname(os.path.dirname(self.program))
        self.assertEqual(self.run_dir, os.path.join(desktop_lab.RUN_ROOT, self.tag))
        self.b_address = self.terminal.expect(r"node b is up: (\S+) in the overlay", 90).group(1)
        issued = self.terminal.expect(r"authority made for this run only has issued \((\S+)\)", 30).group(1)
        shutil.copyfile(issued, authority)
        os.chmod(authority, 0o644)
        # The app starts its node once the user has chosen how to sign on; the node then waits
        # for the tenant, which the user confirms with OK.
        self.screen.click("External SSO")
        self.assertTrue(wait_for(self.node_processes, 60, 0.2),
                        "the app did not start the lab's node program:\n" + self.app_log())
        if signed_on:
            self.sign_on()

    def node_processes(self):
        return [pid for pid in self.pids() if desktop_lab.is_run_process(pid, self.program, None, "")]

    def app_processes(self):
        marker = f"{desktop_lab.NODE_PROGRAM_VARIABLE}={self.program}"
        return [pid for pid in self.pids() if desktop_lab.is_run_process(pid, None, os.path.realpath(ARGS.app), marker)]

    @staticmethod
    def pids():
        return [int(p) for p in os.listdir("/proc") if p.isdigit()]

    def app_log(self):
        parts = []
        for folder, _, files in os.walk(self.node_log):
            for name in files:
                with open(os.path.join(folder, name), errors="replace") as f:
                    parts.append(f"--- {name}\n" + "".join(f.readlines()[-30:]))
        return "\n".join(parts + ["--- the run", *self.terminal.transcript[-40:]])

    def sign_on(self):
        """As a person would: the filled-in tenant, the browser's page; until the run says that
        node b lists the desktop's node as Connected."""
        self.screen.click("OK")
        try:
            self.terminal.expect(r"This desktop's node signed on", 120)
        except AssertionError as error:
            raise AssertionError(f"{error}\nbrowser: {self.browser_steps()}\nscreen: {[t[0] for t in self.screen.texts()]}\n"
                                 + self.app_log()) from None

    def browser_steps(self):
        try:
            with open(self.browser_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def wait_end(self, timeout=60):
        try:
            return self.terminal.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end:\n" + "\n".join(self.terminal.transcript[-40:]))

    # ---- checks ----

    def assert_only_the_user_runs_the_program(self):
        self.assertIn(self.program, capability_files())
        caps = subprocess.run(["getcap", self.program], capture_output=True, text=True).stdout
        self.assertIn("cap_net_admin=ep", caps)
        own = subprocess.run([self.program, "--timer-limits"], capture_output=True, text=True, user=self.account.pw_uid,
                             group=self.account.pw_gid, extra_groups=[], timeout=10)
        self.assertEqual(own.returncode, 0, own.stderr)
        self.assertIn("divisor", json.loads(own.stdout))
        other = unused_id()
        with self.assertRaises(PermissionError):
            subprocess.run([self.program, "--timer-limits"], capture_output=True, user=other, group=other,
                           extra_groups=[], timeout=10)

    def leftovers(self, tag, run_dir, program):
        """What of the run `tag` is still on the machine, by kind."""
        found = {}
        if os.path.isdir("/run/netns"):
            namespaces = [n for n in os.listdir("/run/netns") if re.match(rf"^{tag}.$", n)]
            if namespaces:
                found["namespaces"] = namespaces
        if subprocess.run(["ip", "-n", self.netns, "link", "show", "dev", f"{tag}d"], capture_output=True).returncode == 0:
            found["link"] = f"{tag}d"
        with open(self.hosts, "rb") as f:
            if f"{desktop_lab.HOSTS_MARK} {tag}".encode() in f.read():
                found["hosts line"] = self.hosts
        files = [p for p in [run_dir, *[os.path.join("/etc/netns", f"{tag}{r}") for r in "hob"]] if os.path.exists(p)]
        if files:
            found["files"] = files
        marker = f"{desktop_lab.NODE_PROGRAM_VARIABLE}={program}"
        processes = []
        for pid in self.pids():
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if (exe.startswith(run_dir + "/") or any(run_dir in arg for arg in argv)
                    or desktop_lab.is_run_process(pid, program, os.path.realpath(ARGS.app), marker)):
                processes.append((pid, exe))
        if processes:
            found["processes"] = processes
        capabilities = [path for path in capability_files() if path.startswith(run_dir + "/")]
        if capabilities:
            found["capabilities"] = capabilities
        return found

    def desktop_leftovers(self):
        """What the runs left on the desktop's side: links, the lab's routes, changes to the hosts
        file, files with a capability but td-vodov."""
        found = {}
        links = [link["ifname"] for link in json.loads(subprocess.run(
            ["ip", "-n", self.netns, "-j", "link", "show"], capture_output=True, text=True).stdout) if link["ifname"] != "lo"]
        if links:
            found["links"] = links
        routes = []
        for route in json.loads(subprocess.run(["ip", "-n", self.netns, "-j", "-4", "route", "show", "table", "all"],
                                               capture_output=True, text=True).stdout or "[]"):
            try:
                network = ipaddress.ip_network(route.get("dst", ""), strict=False)
            except ValueError:
                continue
            if any(network.overlaps(lab) for lab in LAB_NETWORKS):
                routes.append(f"{route['dst']} dev {route.get('dev')}")
        if routes:
            found["routes"] = routes
        with open(self.hosts, "rb") as f:
            if f.read() != self.hosts_before:
                found["hosts"] = "changed"
        capabilities = [path for path in capability_files() if os.path.basename(path) != "td-vodov"]
        if capabilities:
            found["capabilities"] = capabilities
        return found

    def assert_nothing_left(self):
        self.assertEqual(self.leftovers(self.tag, self.run_dir, self.program), {})
        self.assertEqual(self.desktop_leftovers(), {})

    # ---- the endings ----

    def test_1_ctrl_c(self):
        self.start_run("ctrl-c", HOSTS_CRLF)
        self.assert_only_the_user_runs_the_program()
        started = time.monotonic()
        self.terminal.type(b"\x03")
        self.terminal.expect(r"^Taking the local network down", 30)
        # Progress while it comes down, to its end.
        self.terminal.expect(r"^Ending the app and its node", 30)
        self.terminal.expect(r"^Removing the network namespaces", 30)
        self.terminal.expect(r"nothing of it is left on this machine", 30)
        self.assertEqual(self.wait_end(), 0)
        sys.stderr.write(f"Ctrl-C took the local network down in {time.monotonic() - started:.1f} s\n")
        self.assert_nothing_left()

    def test_2_sigterm_twice(self):
        self.start_run("sigterm", HOSTS_LATIN1_UNTERMINATED)
        self.terminal.popen.send_signal(signal.SIGTERM)
        self.terminal.expect(r"^Taking the local network down", 30)
        self.terminal.popen.send_signal(signal.SIGTERM)
        self.terminal.expect(r"SIGTERM: still taking the local network down", 30)
        self.terminal.expect(r"nothing of it is left on this machine", 60)
        self.assertEqual(self.wait_end(), 0)
        self.assert_nothing_left()

    def test_3_the_terminal_closes(self):
        self.start_run("sighup", HOSTS_PLAIN)
        self.terminal.hang_up()
        self.assertEqual(self.wait_end(), 0)
        self.assert_nothing_left()

    def test_4_sigkill_then_the_next_run_removes_what_it_left_and_works(self):
        self.start_run("sigkill", HOSTS_PLAIN, signed_on=True)
        killed = (self.tag, self.run_dir, self.program)
        self.terminal.popen.kill()
        self.wait_end()
        self.terminal.close()
        # Everything is still there: the network, the app with its node and their tunnel.
        left = self.leftovers(*killed)
        for kind in ("namespaces", "link", "hosts line", "files", "processes", "capabilities"):
            self.assertIn(kind, left)
        self.assertIn("10.77.0.0/16 dev tindrel0", self.desktop_leftovers().get("routes", []))

        # The next run first removes all of that, saying so, and then works.
        self.start_run("after-sigkill", HOSTS_PLAIN, signed_on=True)
        self.assertIn(f"An earlier run of the local network ({killed[0]}", "\n".join(self.terminal.transcript))
        self.assertEqual(self.leftovers(*killed), {})
        self.assert_only_the_user_runs_the_program()
        ping = subprocess.run(["ip", "netns", "exec", self.netns, "ping", "-c", "3", "-i", "0.3", "-W", "2",
                               self.b_address], capture_output=True, text=True, timeout=30)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

        # The app ends (as when the user quits it): so does the run, with nothing left.
        for pid in self.app_processes():
            os.kill(pid, signal.SIGTERM)
        self.terminal.expect(r"^The app ended", 30)
        self.assertEqual(self.wait_end(), 0)
        self.assert_nothing_left()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--desktop-entry", required=True)
    parser.add_argument("--icons", required=True)
    parser.add_argument("--signin-domain", required=True)
    tindrel_lab.add_program_arguments(parser)
    ARGS = parser.parse_known_args()[0]
    desktop_test.ARGS = ARGS
    if os.geteuid() == 0:
        for program in (ARGS.app, ARGS.node, os.path.join(HERE, "standin_browser.py")):
            reach = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-r",
                                    program], capture_output=True)
            if reach.returncode != 0:
                print(f"{USER} cannot read {program}: skipped")
                sys.exit(77)
    tindrel_lab.run_test_cases(parser)


if __name__ == "__main__":
    main()
