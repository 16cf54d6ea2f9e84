#!/usr/bin/python3
"""The desktop road end to end (root): the Tindrel app on a desktop signs on to the local network
through the desktop's browser and its URL handler, and ends connected to node b.

The desktop is a virtual X server (Xvfb) with a session bus and the accessibility bus, in a network
namespace that stands for the machine's own (the lab makes it), with folders of its own for
everything the desktop's programs keep (HOME and the XDG folders). Into it the test installs the
app's desktop entry, as the main job installs it, and a stand-in browser (standin_browser.py) as the
desktop's default browser (xdg-settings). It then starts the app as the desktop entry starts it
(gio launch), pointed at the lab as the main job points it, and works it as a person would: it
reads the window through the accessibility bus and clicks with the pointer. The app starts the lab's
node program; the node asks the app to open the sign-in page; the app hands the address to xdg-open,
which starts the stand-in browser; that signs on and hands the redirect to xdg-open, which starts
the app's desktop entry with it; that second start passes it to the running app, and the app to its
node. Nothing here calls into the app or the node.

Usage: desktop_test.py --app PROGRAM --desktop-entry FILE --icons DIR --node PROGRAM
                       --orchestrator PROGRAM --signin-domain DOMAIN [--domain DOMAIN]
Exits 77 (skipped) when not run as root.
"""

import argparse
import ctypes
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindrel_lab  # noqa: E402
from desktop_lab import DESKTOP_NAME, B_NAME, DesktopLab, end_child  # noqa: E402
from tindrel_lab import wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None
APP_ID_SCHEME = "x-scheme-handler/td-sso-authorized"
BROWSER_ENTRY = "tindrel-standin-browser.desktop"
PR_SET_CHILD_SUBREAPER = 36


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Desktop:
    """The virtual desktop: X server, session bus, accessibility bus, and the folders and
    environment of the programs that run on it, all in the desktop's namespace (`wrap` turns a
    command into one that runs there). With `account` (a pwd entry) the desktop is that user's:
    its folders belong to them and its programs run as them; the X server, which any local user
    may reach, stays root's."""

    def __init__(self, wrap, root, account=None):
        self.wrap = wrap
        self.root = root
        self.account = account if account is not None and account.pw_uid != 0 else None
        self.processes = []
        self.env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        os.makedirs(root, mode=0o700)
        self._own(root)
        runtime = os.path.join(root, "xdg_runtime_dir")
        os.makedirs(runtime, mode=0o700)
        self._own(runtime)
        self.env["XDG_RUNTIME_DIR"] = runtime
        # The system's shared data (its MIME database); nothing installed under /usr/local.
        self.env["XDG_DATA_DIRS"] = "/usr/share"
        self.new_home("")

    def _own(self, path):
        if self.account is not None:
            os.chown(path, self.account.pw_uid, self.account.pw_gid)

    def new_home(self, name):
        """Folders for what the desktop's programs keep (HOME and the XDG folders) under `name`,
        empty; the session (X server and buses) stays."""
        for variable in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_DIRS"):
            path = os.path.join(self.root, name, variable.lower())
            os.makedirs(path, mode=0o700)
            self._own(os.path.dirname(path))
            self._own(path)
            self.env[variable] = path
        self.applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(self.applications)
        self._own(self.applications)

    def command(self, argv, as_root=False):
        command = ["env", "-i"] + [f"{k}={v}" for k, v in self.env.items()] + argv
        if self.account is not None and not as_root:
            command = ["setpriv", f"--reuid={self.account.pw_uid}", f"--regid={self.account.pw_gid}",
                       "--init-groups", "--"] + command
        return self.wrap(command)

    def run(self, argv, check=True, timeout=30):
        result = subprocess.run(self.command(argv), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(argv)}: {result.returncode} {result.stderr.strip()}")
        return result

    def spawn(self, argv, name, as_root=False):
        log = open(os.path.join(self.root, f"{name}.log"), "wb")
        process = subprocess.Popen(self.command(argv, as_root), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=log)
        self.processes.append(process)
        return process

    def start(self):
        xvfb = self.spawn(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"], "xvfb",
                          as_root=True)
        display = xvfb.stdout.readline().decode().strip()
        if not display.isdigit():
            raise AssertionError("Xvfb did not start")
        self.env["DISPLAY"] = f":{display}"
        bus = os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
        self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}"], "dbus")
        if not wait_for(lambda: os.path.exists(bus), 10, 0.05):
            raise AssertionError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "at-spi")

    def accessibility_bus(self):
        """The accessibility bus's address, which the session bus names (it lets root in too)."""
        found = []

        def ask():
            reply = self.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
                              "org.a11y.Bus.GetAddress"], check=False)
            found[:] = [reply.stdout.strip()] if reply.returncode == 0 and reply.stdout.strip() else []
            return bool(found)

        if not wait_for(ask, 10, 0.2):
            raise AssertionError("the accessibility bus did not start")
        return found[0]

    def stop(self):
        for process in reversed(self.processes):
            end_child(process, 5)
            if process.stdout:
                process.stdout.close()
        self.processes = []

    def screenshot(self, name):
        path = os.path.join(self.root, f"{name}.png")
        subprocess.run(self.command(["import", "-window", "root", path], as_root=True), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
        return path


class Screen:
    """The app's window as the accessibility bus shows it to a screen reader."""

    def __init__(self, desktop):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = desktop.env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DISPLAY"] = desktop.env["DISPLAY"]
        if desktop.account is not None:
            # Another user's session bus does not let root in; their accessibility bus does.
            os.environ["AT_SPI_BUS_ADDRESS"] = desktop.accessibility_bus()
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.atspi = Atspi
        Atspi.init()
        self.desktop = desktop

    def app(self):
        root = self.atspi.get_desktop(0)
        for i in range(root.get_child_count()):
            child = root.get_child_at_index(i)
            if child is not None and child.get_name() == "Tindrel":
                return child
        return None

    def texts(self):
        """Every showing object with a name: (name, x, y, width, height) in screen pixels."""
        app = self.app()
        found = []
        if app is None:
            return found
        app.clear_cache()
        stack = [app]
        while stack:
            node = stack.pop()
            try:
                states = node.get_state_set()
                if node is not app and not states.contains(self.atspi.StateType.SHOWING):
                    continue
                name = node.get_name()
                component = node.get_component_iface()
                if name and component is not None:
                    box = component.get_extents(self.atspi.CoordType.SCREEN)
                    found.append((name, box.x, box.y, box.width, box.height))
                stack.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
            except Exception:  # noqa: BLE001 - an object that went away while it was read
                continue
        return found

    def find(self, name, timeout):
        """The showing object named `name`, once there is one."""
        result = []

        def look():
            result[:] = [t for t in self.texts() if t[0] == name and t[3] > 0 and t[4] > 0]
            return bool(result)

        return result[0] if wait_for(look, timeout, 0.3) else None

    def gone(self, name, timeout):
        return wait_for(lambda: not any(t[0] == name for t in self.texts()), timeout, 0.3)

    def click(self, name, timeout=60):
        """Clicks the middle of `name` until its screen has gone: a click that lands while the
        screen still moves into place can miss."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.find(name, max(0.0, deadline - time.monotonic()))
            if found is None:
                break
            # Where it stays put, twice in a row.
            time.sleep(0.3)
            if self.find(name, 1) != found:
                continue
            _, x, y, width, height = found
            self.desktop.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"])
            if self.gone(name, 5):
                return
        raise AssertionError(f"clicking {name!r} changed nothing: {[t[0] for t in self.texts()]}")


def installed_entry(desktop):
    return os.path.join(desktop.applications, os.path.basename(ARGS.desktop_entry))


def install_desktop(desktop, browser_log, authority, by_tool=True):
    """The app's entry and icon, as the main job installs them, and the stand-in browser as the
    desktop's default browser, which trusts `authority` and notes its steps in `browser_log`.
    `by_tool`: the browser is made the default with the desktop's own tool (xdg-settings), else by
    writing the desktop's choices (mimeapps.list) as that tool does, which takes a fraction of
    its time."""
    # The entry's MIME types are registered in the folder's cache, so that it handles its scheme
    # without a choice of the user.
    desktop.run(["desktop-file-install", f"--dir={desktop.applications}", ARGS.desktop_entry])
    desktop.run(["update-desktop-database", desktop.applications])
    desktop.run(["mkdir", "-p", os.path.join(desktop.env["XDG_DATA_HOME"], "icons")])
    desktop.run(["cp", "-r", os.path.join(ARGS.icons, "hicolor"), os.path.join(desktop.env["XDG_DATA_HOME"], "icons")])
    # The stand-in browser, made the desktop's default browser by the desktop's own tool.
    entry = (f"[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
             f"Exec={tindrel_lab.PYTHON} {os.path.join(HERE, 'standin_browser.py')} %u\n"
             "MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n")
    desktop.run(["sh", "-c", 'printf "%s" "$1" > "$2"', "sh", entry, os.path.join(desktop.applications, BROWSER_ENTRY)])
    if by_tool:
        desktop.run(["xdg-settings", "set", "default-web-browser", BROWSER_ENTRY])
    else:
        choices = "".join(f"{kind}={BROWSER_ENTRY}\n" for kind in ("x-scheme-handler/http", "x-scheme-handler/https",
                                                                    "text/html"))
        desktop.run(["sh", "-c", 'printf "[Default Applications]\\n%s" "$1" > "$2"', "sh", choices,
                     os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list")])
    desktop.env["STANDIN_BROWSER_LOG"] = browser_log
    desktop.env["STANDIN_BROWSER_AUTHORITY"] = authority


class DesktopRoad(unittest.TestCase):
    lab = None
    desktop = None
    desktop_netns = None

    @classmethod
    def setUpClass(cls):
        # The app's start through gio ends with the app as an orphan: it comes back to this process.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        cls.lab = DesktopLab(ARGS.node, ARGS.orchestrator, ARGS.signin_domain, desktop_namespace=True,
                             domain=ARGS.domain, log_level="debug")
        try:
            cls.lab.start()
            # Known by its inode also after the lab has removed its name.
            cls.desktop_netns = f"net:[{os.stat(os.path.join('/run/netns', cls.lab.ns('desktop'))).st_ino}]"
            cls.desktop = Desktop(cls.lab.desktop_command, os.path.join(cls.lab.work_dir, "desktop"))
            cls.desktop.start()
            cls.browser_log = os.path.join(cls.desktop.root, "browser.jsonl")
            cls.install()
            cls.screen = Screen(cls.desktop)
        except BaseException:
            sys.stderr.write("\n" + cls.lab.logs() + "\n")
            cls.tearDownClass()
            raise
        cls.b = cls.lab.clients["b"]

    @classmethod
    def install(cls):
        install_desktop(cls.desktop, cls.browser_log, cls.lab.signin_authority)

    @classmethod
    def tearDownClass(cls):
        if cls.desktop is not None:
            cls.end_app()
            cls.desktop.stop()
        if cls.lab is not None:
            cls.lab.close()

    @classmethod
    def app_processes(cls):
        """The processes in the desktop's namespace that run the app or the lab's node program."""
        programs = {os.path.realpath(ARGS.app), os.path.realpath(ARGS.node)}
        found = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if (os.path.realpath(f"/proc/{pid}/exe") in programs
                            and os.readlink(f"/proc/{pid}/ns/net") == cls.desktop_netns):
                        found.append(int(pid))
                except OSError:
                    pass
        return found

    @classmethod
    def end_app(cls):
        for pid in cls.app_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break

    def run(self, result=None):
        outcome = super().run(result)
        if result is not None and (result.failures or result.errors) and not getattr(self.lab, "shown", False):
            self.lab.shown = True
            if self.desktop is not None:
                sys.stderr.write(f"\nscreen: {self.desktop.screenshot('failure')}\n")
                for name in ("app", "browser"):
                    path = os.path.join(self.desktop.root, f"{name}.log")
                    if os.path.exists(path):
                        sys.stderr.write(f"--- {name}\n{self.lab.tail(path, 40)}\n")
                if os.path.exists(self.browser_log):
                    sys.stderr.write(f"--- browser steps\n{self.lab.tail(self.browser_log, 10)}\n")
            sys.stderr.write("\n" + self.lab.logs() + "\n")
        return outcome

    def browser_steps(self):
        try:
            with open(self.browser_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def test_1_the_desktop_entry_handles_the_redirect_scheme(self):
        entry = installed_entry(self.desktop)
        validated = self.desktop.run(["desktop-file-validate", entry], check=False)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        default = self.desktop.run(["xdg-mime", "query", "default", APP_ID_SCHEME]).stdout.strip()
        self.assertEqual(default, os.path.basename(entry))
        browser = self.desktop.run(["xdg-settings", "get", "default-web-browser"]).stdout.strip()
        self.assertEqual(browser, BROWSER_ENTRY)

    def test_2_the_app_signs_on_through_the_browser_and_connects_to_node_b(self):
        app_env = self.lab.app_environment(os.path.realpath(ARGS.node))
        for name, value in app_env.items():
            self.desktop.env[name] = value
        # The app's node keeps its log with the lab's, which shows it when a check fails.
        node_log = os.path.join(self.lab.work_dir, "desktop-node")
        os.makedirs(node_log)
        self.desktop.env["TINDREL_LAB_LOG_DIRECTORY"] = node_log
        # The app runs from the build with the sanitizers; Qt's own allocations that live until
        # the process ends are no finding of this test.
        self.desktop.env["ASAN_OPTIONS"] = "detect_leaks=0"
        self.desktop.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        with open(os.path.join(self.desktop.root, "app.log"), "wb") as log:
            launched = subprocess.run(self.desktop.command(["gio", "launch", installed_entry(self.desktop)]),
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=30)
        self.assertEqual(launched.returncode, 0)

        # A person chooses single sign-on, and finds the local network's tenant filled in.
        self.screen.click("External SSO")
        self.screen.click("OK")
        # The browser signed on and handed the redirect over.
        self.assertTrue(wait_for(lambda: any(s["step"] in ("shown", "failed") for s in self.browser_steps()), 60),
                        self.browser_steps())
        steps = {s["step"]: s for s in self.browser_steps()}
        self.assertNotIn("failed", steps, steps)
        self.assertTrue(steps["page"]["url"].startswith(f"https://{tindrel_lab.TENANT}.{ARGS.signin_domain}/"
                                                        "api/client-signin?public_key="), steps)
        self.assertIn("Why did the browser warn about this page?", steps["page"]["text"])
        self.assertEqual(steps["handed_over"]["status"], 0, steps)
        # What the browser shows once it has handed the sign-in over: no button to press again.
        self.assertEqual(steps["shown"]["buttons"], [], steps["shown"])
        self.assertIn("You can close this tab", steps["shown"]["text"])

        # The app's node signed on as the desktop's node; node b greets it.
        desktop_node = self.lab.wait_desktop(60)
        self.assertIsNotNone(desktop_node, "the desktop's node did not sign on")
        self.assertEqual(desktop_node["name"], DESKTOP_NAME)
        self.assertIsNotNone(self.screen.find("Current Network", 60), [t[0] for t in self.screen.texts()])
        self.lab.greet()

        # The app lists node b as Connected.
        self.screen.click("Peer Connections")
        name = self.screen.find(B_NAME, 30)
        self.assertIsNotNone(name, [t[0] for t in self.screen.texts()])

        def b_is_connected():
            rows = self.screen.texts()
            row = next((t for t in rows if t[0] == B_NAME), None)
            return row is not None and any(t[0] == "Connected" and abs(t[2] - row[2]) < row[4] for t in rows)

        self.assertTrue(wait_for(b_is_connected, 30, 0.5), [t[:3] for t in self.screen.texts()])
        self.desktop.screenshot("connected")

        # From the desktop's own shell, node b answers through the tunnel.
        ping = self.desktop.run(["ping", "-c", "3", "-i", "0.3", "-W", "2", self.b.address], check=False)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

    def test_3_nothing_is_left_behind(self):
        lab = self.lab
        namespaces = list(lab.namespaces)
        directories = list(lab.resolv_dirs) + [lab.public_dir]
        type(self).end_app()
        self.desktop.stop()
        lab.close()
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
        for name in namespaces:
            self.assertNotIn(name, listed)
        for directory in directories:
            self.assertFalse(os.path.exists(directory), directory)
        with open("/etc/hosts") as f:
            self.assertNotIn(lab.tag, f.read())
        self.assertEqual([pid for pid in self.app_processes() if alive(pid)], [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--desktop-entry", required=True)
    parser.add_argument("--icons", required=True)
    parser.add_argument("--signin-domain", required=True)
    tindrel_lab.add_program_arguments(parser)
    ARGS = parser.parse_known_args()[0]
    tindrel_lab.run_test_cases(parser)


if __name__ == "__main__":
    main()
