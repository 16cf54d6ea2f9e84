#!/usr/bin/python3
"""Whose desktop the main job starts the app on (desktop_session.py), and what the app gets of it:
logind's sessions come from a stand-in loginctl on PATH, the user's runtime folder, X authority
files and programs from a machine of the test's own (a folder with sockets, files and /proc
environments), the accounts from a table. No root, but for the main job's own first line.

Usage: desktop_session_test.py [unittest arguments]
"""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_session  # noqa: E402
from desktop_session import DesktopUserError, find_desktop, logind_sessions  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ALICE, BOB, GDM = 1000, 1001, 117
ACCOUNTS = [pwd.struct_passwd((name, "x", uid, uid, "", f"/home/{name}", "/bin/bash"))
            for name, uid in (("root", 0), ("alice", ALICE), ("bob", BOB), ("Debian-gdm", GDM))]
RUN_A = f"/run/user/{ALICE}"

# A stand-in for loginctl: its sessions come from loginctl.json beside it; "down" answers as
# loginctl does on a machine without systemd.
STANDIN_LOGINCTL = r'''#!/usr/bin/python3
import json, os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "loginctl.json")) as f:
    sessions = json.load(f)
if sessions == "down":
    print("System has not been booted with systemd as init system (PID 1). Can't operate.", file=sys.stderr)
    sys.exit(1)
if sys.argv[1:] == ["list-sessions", "--no-legend"]:
    for s in sessions:
        print(f"{s['Id']:>7} {s['User']:>5} {s.get('Name', '?'):<8} seat0 tty2")
    sys.exit(0)
if sys.argv[1] == "show-session":
    session = next((s for s in sessions if s["Id"] == sys.argv[2]), None)
    if session is None:
        print(f"Failed to get session path: No session '{sys.argv[2]}' known", file=sys.stderr)
        sys.exit(1)
    for argument in sys.argv[3:]:
        name = argument.split("=", 1)[1]
        print(f"{name}={session.get(name, '')}")
    sys.exit(0)
sys.exit(2)
'''


def session(id, uid, type, display="", desktop="", klass="user", state="active", active="yes"):
    return {"Id": id, "User": uid, "Type": type, "Display": display, "Desktop": desktop, "Class": klass,
            "State": state, "Active": active}


class Accounts:
    @staticmethod
    def by_name(name):
        return next((a for a in ACCOUNTS if a.pw_name == name), None)

    @staticmethod
    def by_uid(uid):
        return next((a for a in ACCOUNTS if a.pw_uid == uid), None)


class Machine(desktop_session.Machine):
    """The test's machine: real files and sockets under a folder, their owners from a table
    (files of several users need no root)."""

    def __init__(self, root):
        super().__init__(root)
        self.owners = {}

    def uid_of(self, path, info):
        return self.owners.get(os.path.normpath(path), 0)

    def make(self, path, uid, kind="file", content=b""):
        real = self.path(path)
        os.makedirs(os.path.dirname(real), exist_ok=True)
        if kind == "dir":
            os.makedirs(real, exist_ok=True)
        elif kind == "socket":
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(real)
            listener.close()
        else:
            with open(real, "wb") as f:
                f.write(content)
        self.owners[os.path.normpath(path)] = uid

    def process(self, pid, uid, **environment):
        self.make(f"/proc/{pid}", uid, "dir")
        self.make(f"/proc/{pid}/environ", uid, content=b"\0".join(f"{k}={v}".encode() for k, v in environment.items()))


# Root's own shell after "su -": its own runtime folder, bus and session type, none of which is the
# desktop user's.
ROOT_LOGIN = {"XDG_RUNTIME_DIR": "/run/user/0", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/run/user/0/bus",
              "XDG_SESSION_TYPE": "tty", "XAUTHORITY": "/root/.Xauthority", "HOME": "/root"}
ALICE_BUS = {"XDG_RUNTIME_DIR": RUN_A, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={RUN_A}/bus"}
# Alice's wayland session: its socket, and Xwayland's display and authority as her programs have them.
ALICE_WAYLAND = {"WAYLAND_DISPLAY": "wayland-0", "XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME",
                 "DISPLAY": ":0", "XAUTHORITY": f"{RUN_A}/.mutter-Xwaylandauth.Q1", **ALICE_BUS}
ALICE_X11 = {"DISPLAY": ":1", "XDG_SESSION_TYPE": "x11", "XDG_CURRENT_DESKTOP": "XFCE",
             "XAUTHORITY": f"{RUN_A}/xauth_Zx", **ALICE_BUS}

ALICE_WAYLAND_SESSION = session("3", ALICE, "wayland", desktop="GNOME")
ALICE_X11_SESSION = session("4", ALICE, "x11", ":1", "XFCE")
BOB_X11_SESSION = session("7", BOB, "x11", ":2")
ROOT_SESSION = session("1", 0, "x11", ":0")


class FindDesktop(unittest.TestCase):
    # name: (logind's sessions or "down", this shell's environment, --desktop-user, --local-network,
    #        expected: (user, the app's variables), None (no desktop) or an error's words)
    CASES = {
        "no session": ([], ROOT_LOGIN, None, False, None),
        "no logind: the one user's wayland socket": ("down", {}, None, False, ("alice", ALICE_WAYLAND)),
        "one x11 session, from root's login shell": ([ALICE_X11_SESSION], ROOT_LOGIN, None, False, ("alice", ALICE_X11)),
        "one wayland session": ([ALICE_WAYLAND_SESSION], ROOT_LOGIN, None, False, ("alice", ALICE_WAYLAND)),
        "a greeter and a closing session are no desktop": (
            [session("c1", GDM, "wayland", klass="greeter"), dict(BOB_X11_SESSION, State="closing"),
             ALICE_WAYLAND_SESSION], {}, None, False, ("alice", ALICE_WAYLAND)),
        "two sessions of one user: the active one": (
            [dict(ALICE_WAYLAND_SESSION, Active="no", State="online"), ALICE_X11_SESSION], {}, None, False,
            ("alice", ALICE_X11)),
        "two users": ([ALICE_WAYLAND_SESSION, BOB_X11_SESSION], ROOT_LOGIN, None, False,
                      ["several users", "(alice, bob)", "--desktop-user NAME"]),
        "two users, one named": ([ALICE_WAYLAND_SESSION, BOB_X11_SESSION], ROOT_LOGIN, "bob", False,
                                 ("bob", {"DISPLAY": ":2", "XDG_SESSION_TYPE": "x11"})),
        "two users, this shell on bob's display (su)": ([ALICE_WAYLAND_SESSION, BOB_X11_SESSION], {"DISPLAY": ":2"},
                                                        None, False, ("bob", {"DISPLAY": ":2", "XDG_SESSION_TYPE": "x11"})),
        "this shell on alice's wayland display (su)": (
            [ALICE_WAYLAND_SESSION, BOB_X11_SESSION], {"WAYLAND_DISPLAY": "wayland-0", "XDG_RUNTIME_DIR": RUN_A},
            None, False, ("alice", ALICE_WAYLAND)),
        "a named user that does not exist": ([ALICE_X11_SESSION], {}, "carol", False,
                                             ["there is no user carol", "(desktop sessions here: alice)"]),
        "a named user without a desktop": ([ALICE_X11_SESSION], {}, "bob", False,
                                           ["bob has no desktop session", "(desktop sessions here: alice)"]),
        "root named": ([ALICE_X11_SESSION], {}, "root", False, ["--desktop-user root", "does not run as root"]),
        "root's own session": ([ROOT_SESSION], {"DISPLAY": ":0"}, None, False, ["root's", "--desktop-user NAME"]),
        "a display nobody holds": ([], {"DISPLAY": ":5"}, None, False, ["(DISPLAY)", "cannot tell", "--desktop-user"]),
        "sudo keeps the display": ([], {"SUDO_UID": str(ALICE), "SUDO_USER": "alice", "DISPLAY": ":1",
                                        "XAUTHORITY": "/home/alice/.Xauthority"}, None, False,
                                   ("alice", dict(ALICE_X11, XAUTHORITY="/home/alice/.Xauthority"))),
        "sudo without a desktop": ([], {"SUDO_UID": str(BOB), "SUDO_USER": "bob"}, None, False, ("bob", {})),
        "sudo, another user's display": ([BOB_X11_SESSION], {"SUDO_UID": str(ALICE), "DISPLAY": ":2"}, None, False,
                                         ("alice", ALICE_WAYLAND)),
        "local network, root": ([ALICE_X11_SESSION, BOB_X11_SESSION], {}, None, True, None),
        "local network, a named user": ([ALICE_X11_SESSION, BOB_X11_SESSION], {}, "bob", True, ("bob", {})),
    }

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tindrel-session-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.bin = os.path.join(self.directory, "bin")
        os.mkdir(self.bin)
        loginctl = os.path.join(self.bin, "loginctl")
        with open(loginctl, "w") as f:
            f.write(STANDIN_LOGINCTL)
        os.chmod(loginctl, 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = f"{self.bin}:{path}"
        self.addCleanup(os.environ.__setitem__, "PATH", path)

        machine = self.machine = Machine(os.path.join(self.directory, "machine"))
        # Alice's runtime folder: her compositor's socket, her bus, Xwayland's and her X server's
        # authorities; an X authority in her home. Bob has none of that.
        machine.make(RUN_A, ALICE, "dir")
        machine.make(f"{RUN_A}/wayland-0", ALICE, "socket")
        machine.make(f"{RUN_A}/bus", ALICE, "socket")
        machine.make(f"{RUN_A}/.mutter-Xwaylandauth.Q1", ALICE)
        machine.make(f"{RUN_A}/xauth_Zx", ALICE)
        machine.make("/home/alice/.Xauthority", ALICE)
        machine.make("/tmp/.X11-unix/X1", ALICE, "socket")
        machine.make("/tmp/.X11-unix/X0", 0, "socket")
        # Programs: root's on display :1 with root's authority (not alice's), then alice's on each of
        # her displays, and one of hers elsewhere.
        machine.process(10, 0, DISPLAY=":1", XAUTHORITY="/root/.Xauthority")
        machine.process(20, ALICE, LANG="C.UTF-8")
        machine.process(30, ALICE, WAYLAND_DISPLAY="wayland-0", DISPLAY=":0",
                        XAUTHORITY=f"{RUN_A}/.mutter-Xwaylandauth.Q1", XDG_CURRENT_DESKTOP="GNOME")
        machine.process(40, ALICE, DISPLAY=":1", XAUTHORITY=f"{RUN_A}/xauth_Zx", XDG_CURRENT_DESKTOP="XFCE")

    def find(self, sessions, environ, user, local_network):
        with open(os.path.join(self.bin, "loginctl.json"), "w") as f:
            json.dump(sessions, f)
        return find_desktop(environ, logind_sessions(), user, local_network, Accounts(), self.machine)

    def test_cases(self):
        for name, (sessions, environ, user, local_network, expected) in self.CASES.items():
            with self.subTest(name):
                if isinstance(expected, list):
                    with self.assertRaises(DesktopUserError) as raised:
                        self.find(sessions, environ, user, local_network)
                    message = str(raised.exception)
                    self.assertNotIn("\n", message)
                    for words in expected:
                        self.assertIn(words, message)
                    continue
                desktop = self.find(sessions, environ, user, local_network)
                if expected is None:
                    self.assertIsNone(desktop)
                else:
                    self.assertEqual((desktop.account.pw_name, desktop.variables), expected)

    def test_loginctl_lists_only_the_users_graphical_sessions(self):
        sessions = [ALICE_X11_SESSION, session("5", ALICE, "tty"), session("c2", GDM, "x11", ":9", klass="greeter"),
                    dict(BOB_X11_SESSION, Display="localhost:10.0", Desktop="GNOME $(id)"),
                    session("bad id", BOB, "x11"), session("8", "1001x", "x11")]
        with open(os.path.join(self.bin, "loginctl.json"), "w") as f:
            json.dump(sessions, f)
        self.assertEqual(logind_sessions(), [desktop_session.Session("4", ALICE, "x11", ":1", "XFCE", True),
                                             desktop_session.Session("7", BOB, "x11", "", "", True)])
        os.remove(os.path.join(self.bin, "loginctl"))
        self.assertIsNone(logind_sessions(os.path.join(self.bin, "loginctl")))


class Program(unittest.TestCase):
    """desktop_session.py as the main job runs it, on this machine's accounts: the lines it prints
    and its one line when it cannot tell."""

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="tindrel-session-bin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        with open(os.path.join(self.bin, "loginctl"), "w") as f:
            f.write(STANDIN_LOGINCTL)
        os.chmod(os.path.join(self.bin, "loginctl"), 0o755)
        self.nobody = pwd.getpwnam("nobody")

    def run_program(self, sessions, *arguments):
        with open(os.path.join(self.bin, "loginctl.json"), "w") as f:
            json.dump(sessions, f)
        environment = {"PATH": f"{self.bin}:/usr/bin:/bin", **ROOT_LOGIN}
        return subprocess.run([sys.executable, os.path.join(HERE, "desktop_session.py"), *arguments], env=environment,
                              capture_output=True, text=True, timeout=30)

    def test_the_user_and_the_session_as_name_value_lines(self):
        found = self.run_program([session("2", self.nobody.pw_uid, "x11", ":7", "LXQt")])
        self.assertEqual(found.returncode, 0, found.stderr)
        lines = dict(line.split("=", 1) for line in found.stdout.splitlines())
        self.assertEqual({k: lines.get(k) for k in ("user", "uid", "gid", "home", "DISPLAY", "XDG_SESSION_TYPE",
                                                     "XDG_CURRENT_DESKTOP", "XDG_RUNTIME_DIR")},
                         {"user": "nobody", "uid": str(self.nobody.pw_uid), "gid": str(self.nobody.pw_gid),
                          "home": self.nobody.pw_dir, "DISPLAY": ":7", "XDG_SESSION_TYPE": "x11",
                          "XDG_CURRENT_DESKTOP": "LXQt", "XDG_RUNTIME_DIR": None})
        self.assertTrue(set(lines) <= {"user", "uid", "gid", "home", "how", *desktop_session.VARIABLES}, lines)

    def test_no_desktop_prints_nothing_and_a_doubt_prints_one_line(self):
        none = self.run_program([])
        self.assertEqual((none.returncode, none.stdout, none.stderr), (0, "", ""))
        stranger = next(uid for uid in range(64000, 65000) if uid not in {a.pw_uid for a in pwd.getpwall()})
        several = self.run_program([session("2", self.nobody.pw_uid, "x11", ":7"), session("3", 0, "x11", ":0"),
                                    session("4", stranger, "wayland")])
        self.assertEqual(several.returncode, 1)
        self.assertEqual(several.stdout, "")
        # A user without an account is named by their uid.
        self.assertRegex(several.stderr, rf"^Desktop sessions of several users run here \(nobody, {stranger}\): .*"
                                         r"--desktop-user NAME \(or with --local-network\)\n$")
        self.assertEqual(self.run_program([], "--desktop-user", "root").stderr.count("\n"), 1)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_the_main_job_tells_a_user_without_root_how_to_run_it(self):
        script = os.path.join(os.path.dirname(HERE), "scripts", "run.sh")
        result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", script],
                                capture_output=True, text=True, timeout=30, cwd="/")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn("sudo bash scripts/run.sh", result.stderr)
        self.assertIn("su -", result.stderr)
        self.assertIn(f"bash {os.path.realpath(script)}", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
