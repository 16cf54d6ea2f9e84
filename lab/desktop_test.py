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
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_lab  # noqa: E402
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
        with open(os.path.join(self.root, f"{name}.log"), "wb") as log:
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


def install_app_entry(desktop):
    """The app's entry and icon, as the main job installs them."""
    # The entry's MIME types are registered in the folder's cache, so that it handles its scheme
    # without a choice of the user.
    desktop.run(["desktop-file-install", f"--dir={desktop.applications}", ARGS.desktop_entry])
    desktop.run(["update-desktop-database", desktop.applications])
    desktop.run(["mkdir", "-p", os.path.join(desktop.env["XDG_DATA_HOME"], "icons")])
    desktop.run(["cp", "-r", os.path.join(ARGS.icons, "hicolor"), os.path.join(desktop.env["XDG_DATA_HOME"], "icons")])


def install_desktop(desktop, browser_log, authority, by_tool=True):
    """The app's entry and icon, as the main job installs them, and the stand-in browser as the
    desktop's default browser, which trusts `authority` and notes its steps in `browser_log`.
    `by_tool`: the browser is made the default with the desktop's own tool (xdg-settings), else by
    writing the desktop's choices (mimeapps.list) as that tool does, which takes a fraction of
    its time."""
    install_app_entry(desktop)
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


# ---- the same road with a real browser (not in CI: it has none) ---------------------------------

BROWSER_USER = "nobody"
REAL_BROWSER_ENTRY = "tindrel-test-browser.desktop"
# The application name under which the browser shows itself on the accessibility bus.
BROWSER_APPLICATION = "Chromium"
# The machine reaches nothing outside: no fetches of the browser's own, no first-run screens.
BROWSER_FLAGS = ("--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--disable-gpu", "--no-default-browser-check", "--password-store=basic",
                 "--force-renderer-accessibility")
HOSTS_PLAIN = b"127.0.0.1\tlocalhost\n::1\tlocalhost\n"


class Browser:
    """The desktop's real browser (Chromium), made its default browser and worked as a person
    works it: what it shows is read through the accessibility bus, as the desktop's user (its
    objects come over a connection that takes no other user), and clicked with the pointer."""

    def __init__(self, desktop, program):
        self.desktop = desktop
        self.program = program
        self.steps = []  # what was clicked, for a failure's message

    def install(self):
        """The browser as the desktop's default browser, set with the desktop's own tool."""
        entry = (f"[Desktop Entry]\nType=Application\nName=Web browser\n"
                 f"Exec={self.program} {' '.join(BROWSER_FLAGS)} %U\n"
                 "MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n")
        self.desktop.run(["sh", "-c", 'printf "%s" "$1" > "$2"', "sh", entry,
                          os.path.join(self.desktop.applications, REAL_BROWSER_ENTRY)])
        self.desktop.run(["xdg-settings", "set", "default-web-browser", REAL_BROWSER_ENTRY])
        # Browsers on Linux expose their objects to a screen reader when the desktop asks for it.
        self.desktop.env["ACCESSIBILITY_ENABLED"] = "1"

    def objects(self):
        """The browser's showing objects: [name, role, x, y, width, height]."""
        listed = self.desktop.run([tindrel_lab.PYTHON, os.path.join(HERE, "desktop_user.py"), "objects",
                                   BROWSER_APPLICATION], check=False, timeout=60)
        try:
            return json.loads(listed.stdout) if listed.returncode == 0 else []
        except ValueError:
            return []

    def texts(self):
        return " ".join(" ".join(o[0] for o in self.objects() if o[0]).split())

    def find(self, match, timeout):
        """The first showing object, on the screen, for which match(name, role) holds."""
        found = []

        def look():
            found[:] = [o for o in self.objects() if o[4] > 0 and o[5] > 0 and o[2] >= 0 and o[3] >= 0
                        and match(o[0], o[1])][:1]
            return bool(found)

        return found[0] if wait_for(look, timeout, 0.5) else None

    def click(self, match, what, timeout=60):
        """Clicks the middle of the object until it has gone (a click on a page that still moves
        can miss); the object clicked."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.find(match, max(0.0, deadline - time.monotonic()))
            if found is None:
                break
            time.sleep(0.3)
            if self.find(match, 2) != found:
                continue
            name, role, x, y, width, height = found
            self.desktop.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"])
            self.steps.append(f"clicked {role} {name!r}")
            if wait_for(lambda: self.find(lambda n, r: (n, r) == (name, role), 0) is None, 10, 0.5):
                return found
        raise AssertionError(f"clicking {what} changed nothing; the browser shows: {self.texts()[:3000]}")

    def sign_in(self, screenshot):
        """Signs on at the page that the app asked the browser to open, as a person does: the
        certificate warning (the authority is the run's own) clicked through, the page's button,
        the browser's question whether it may open the app. Returns what it saw: whether it warned,
        the question's button, the page on show at the end and when the question was answered."""
        seen = {}
        page = self.find(lambda n, r: (r, n) in (("push button", "Advanced"), ("push button", "Sign in")), 90)
        if page is None:
            raise AssertionError(f"the browser showed no sign-in page: {self.texts()[:3000]}")
        screenshot("browser-1-opened")
        seen["warned"] = page[0] == "Advanced"
        if seen["warned"]:
            seen["warning"] = self.texts()
            self.click(lambda n, r: r == "push button" and n == "Advanced", "the warning's Advanced")
            screenshot("browser-2-advanced")
            self.click(lambda n, r: r == "link" and n.startswith("Proceed to "), "the warning's Proceed link")
        if self.find(lambda n, r: r == "push button" and n == "Sign in", 60) is None:
            raise AssertionError(f"the sign-in page did not show: {self.texts()[:3000]}")
        seen["page"] = self.texts()
        screenshot("browser-3-page")
        self.click(lambda n, r: r == "push button" and n == "Sign in", "Sign in")
        # The browser asks whether the page may open the app (xdg-open hands the address over).
        question = self.find(lambda n, r: r == "push button" and n.startswith("Open"), 60)
        if question is None:
            raise AssertionError(f"the browser did not ask to open the app: {self.texts()[:3000]}")
        seen["question"] = self.texts()
        screenshot("browser-4-question")
        seen["open_button"] = question[0]
        self.click(lambda n, r: r == "push button" and n == question[0], question[0])
        seen["opened_at"] = time.monotonic()
        if not wait_for(lambda: "You can close this tab" in self.texts(), 30, 0.5):
            raise AssertionError(f"the page does not say that the sign-in is done: {self.texts()[:3000]}")
        seen["shown"] = self.objects()
        screenshot("browser-5-done")
        return seen


def end_session_guests(desktop, netns):
    """Ends what the desktop's user runs on the desktop beyond its session (the X server and
    buses): the browser, as a person closes it. SIGTERM, SIGKILL after 5 s."""
    session = {process.pid for process in desktop.processes}
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    # The session's processes and those they started (the accessibility bus's own daemons).
    grown = True
    while grown:
        children = {pid for pid, parent in parents.items() if parent in session} - session
        grown = bool(children)
        session |= children
    namespace = os.stat(f"/run/netns/{netns}").st_ino

    def guests():
        found = []
        for pid in parents:
            try:
                if (pid not in session and os.stat(f"/proc/{pid}").st_uid == desktop.account.pw_uid
                        and os.stat(f"/proc/{pid}/ns/net").st_ino == namespace):
                    found.append(pid)
            except OSError:
                pass
        return found

    def first(pids):
        """Those that no other guest started: a browser's own process, which closes its windows
        and the processes it started, and removes its temporary files."""
        return [pid for pid in pids if parents.get(pid) not in pids]

    for pick, sig, wait in ((first, signal.SIGTERM, 10), (list, signal.SIGTERM, 5), (list, signal.SIGKILL, 5)):
        for pid in pick(guests()):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if wait_for(lambda: not [pid for pid in guests() if alive(pid)], wait, 0.2):
            break
    # Those of them that came back to this process (a subreaper) are reaped here.
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break


class RealBrowserRoad(unittest.TestCase):
    """The main job's desktop road (desktop_lab.py in a terminal of its own, as run.sh runs it) on
    a virtual desktop of the user nobody whose default browser is a real one (--browser): the user
    signs on through the browser's page and ends the run as a person does, and nothing is left.
    The desktop's network namespace stands for the machine's (--desktop-netns), as in
    desktop_endings_test.py, whose checks of what is left this uses."""

    desktop = None
    netns = None
    terminals = []

    @classmethod
    def setUpClass(cls):
        import desktop_endings_test
        cls.endings = desktop_endings_test
        desktop_endings_test.ARGS = ARGS
        desktop_endings_test.desktop_test.ARGS = ARGS
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        cls.account = pwd.getpwnam(BROWSER_USER)
        cls.tun_mode = os.stat("/dev/net/tun").st_mode & 0o7777
        os.chmod("/dev/net/tun", 0o666)
        cls.netns = f"tdbrw{os.getpid() % 100000}"
        cls.root = tempfile.mkdtemp(prefix="tindrel-browser-")
        os.chmod(cls.root, 0o755)
        try:
            subprocess.run(["ip", "netns", "add", cls.netns], check=True)
            subprocess.run(["ip", "-n", cls.netns, "link", "set", "lo", "up"], check=True)
            cls.hosts = os.path.join("/etc/netns", cls.netns, "hosts")
            os.makedirs(os.path.dirname(cls.hosts))
            cls.desktop = Desktop(lambda argv: ["ip", "netns", "exec", cls.netns] + argv,
                                  os.path.join(cls.root, "desktop"), cls.account)
            cls.desktop.start()
            # The browser's temporary files (its single-instance socket outlives its end) stay
            # with the desktop's folders.
            temporary = os.path.join(cls.desktop.root, "tmp")
            os.mkdir(temporary, 0o700)
            os.chown(temporary, cls.account.pw_uid, cls.account.pw_gid)
            cls.desktop.env["TMPDIR"] = temporary
            cls.screen = Screen(cls.desktop)
            # The desktop's tray host, there before the app, which offers its icon only to one.
            tray = cls.desktop.spawn([tindrel_lab.PYTHON, os.path.join(HERE, "desktop_user.py"), "tray-host"], "tray")
            if not select.select([tray.stdout], [], [], 20)[0] or tray.stdout.readline().strip() != b"ready":
                raise AssertionError("the tray host did not start")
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
        if os.path.isdir(desktop_lab.RUN_ROOT):
            desktop_lab.clean_leftovers(desktop_lab.RUN_ROOT, lambda text: sys.stderr.write(text + "\n"))
            desktop_lab.remove_if_empty(desktop_lab.RUN_ROOT)
        if cls.desktop is not None:
            end_session_guests(cls.desktop, cls.netns)
            cls.desktop.stop()
        if cls.netns is not None:
            subprocess.run(["ip", "netns", "del", cls.netns], capture_output=True)
            shutil.rmtree(os.path.join("/etc/netns", cls.netns), ignore_errors=True)
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass
        if os.environ.get("TINDREL_LAB_KEEP") is None:
            shutil.rmtree(cls.root, ignore_errors=True)
        else:
            sys.stderr.write(f"kept the desktop's folders and screenshots in {cls.root}\n")
        os.chmod("/dev/net/tun", cls.tun_mode)

    # ---- a run ----

    def start_run(self, name, new_home=True):
        """A run of the desktop road, up to the app's tenant screen with its node started (the
        user has chosen single sign-on). Without `new_home` the desktop keeps its folders (the
        browser that is open stays open)."""
        with open(self.hosts, "wb") as f:
            f.write(HOSTS_PLAIN)
        self.hosts_before = HOSTS_PLAIN
        self.name = name
        if new_home:
            self.desktop.new_home(name)
        self.node_log = os.path.join(self.desktop.root, name, f"node-log-{len(self.terminals)}")
        os.mkdir(self.node_log, 0o700)
        os.chown(self.node_log, self.account.pw_uid, self.account.pw_gid)
        # The app's entry and icon as the main job installs them, and the real browser as the
        # default one.
        install_app_entry(self.desktop)
        self.browser = Browser(self.desktop, ARGS.browser)
        self.browser.install()
        environment = dict(self.desktop.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", ASAN_OPTIONS="detect_leaks=0",
                           TINDREL_LAB_LOG_DIRECTORY=self.node_log)
        argv = [tindrel_lab.PYTHON, os.path.join(HERE, "desktop_lab.py"), "--node", ARGS.node,
                "--orchestrator", ARGS.orchestrator, "--domain", ARGS.domain, "--app", ARGS.app,
                "--user", BROWSER_USER, "--signin-domain", ARGS.signin_domain, "--desktop-netns", self.netns]
        for variable, value in environment.items():
            argv += ["--app-env", f"{variable}={value}"]
        self.terminal = self.endings.Terminal(argv)
        self.terminals.append(self.terminal)
        self.tag = f"tdlab{self.terminal.popen.pid % 100000}"
        self.program = self.terminal.expect(r"node program for this run as (\S+) ", 60).group(1)
        self.run_dir = os.path.dirname(os.path.dirname(self.program))
        self.b_address = self.terminal.expect(r"node b is up: (\S+) in the overlay", 90).group(1)
        self.screen.click("External SSO")

    def screenshot(self, step):
        self.desktop.screenshot(f"{self.name}-{len(self.terminals)}-{step}")

    def sign_on(self):
        """As a person would: the filled-in tenant, the browser's page, the browser's question;
        then the app shows the network and lists node b as Connected, and node b answers a ping
        from the user's shell. Prints how long it took from the answer to the question."""
        self.screen.click("OK")
        try:
            seen = self.browser.sign_in(self.screenshot)
        except AssertionError as error:
            self.screenshot("browser-failed")
            raise AssertionError(f"{error}\nsteps: {self.browser.steps}\n" + self.run_log()) from None
        # The certificate's warning (the browser does not know the run's authority), which the
        # page explains.
        self.assertTrue(seen["warned"], seen)
        self.assertIn("Your connection is not private", seen["warning"])
        self.assertIn("Why did the browser warn about this page?", seen["page"])
        # The browser names the app that the desktop has for the redirect's scheme (without one it
        # offers xdg-open itself, and nothing takes the sign-in).
        self.assertEqual(seen["open_button"], "Open Tindrel", seen["question"])
        # What it shows once it has handed the sign-in to the app: no button to press again.
        self.assertNotIn(["Sign in", "push button"], [o[:2] for o in seen["shown"]])
        self.assertIsNotNone(self.screen.find("Current Network", 60),
                             [t[0] for t in self.screen.texts()] + [self.run_log()])
        network = time.monotonic() - seen["opened_at"]
        self.terminal.expect(r"This desktop's node signed on", 60)
        self.screen.click("Peer Connections")

        def b_is_connected():
            rows = self.screen.texts()
            row = next((t for t in rows if t[0] == B_NAME), None)
            return row is not None and any(t[0] == "Connected" and abs(t[2] - row[2]) < row[4] for t in rows)

        self.assertTrue(wait_for(b_is_connected, 60, 0.5), [t[:3] for t in self.screen.texts()])
        connected = time.monotonic() - seen["opened_at"]
        self.screenshot("app-connected")
        sys.stderr.write(f"\n{self.name}: the browser asked {seen['open_button']!r}; from that click the app showed "
                         f"the network after {network:.1f} s and node b as Connected after {connected:.1f} s\n")
        ping = self.desktop.run(["ping", "-c", "3", "-i", "0.3", "-W", "2", self.b_address], check=False)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

    def run_log(self):
        parts = []
        for folder, _, files in os.walk(self.node_log):
            for name in files:
                with open(os.path.join(folder, name), errors="replace") as f:
                    parts.append(f"--- {name}\n" + "".join(f.readlines()[-30:]))
        return "\n".join(parts + ["--- the run", *self.terminal.transcript[-40:]])

    def wait_end(self, timeout=60):
        try:
            return self.terminal.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end:\n" + "\n".join(self.terminal.transcript[-40:]))

    @staticmethod
    def pids():
        return [int(p) for p in os.listdir("/proc") if p.isdigit()]

    def assert_nothing_left(self):
        self.assertEqual(self.endings.Endings.leftovers(self, self.tag, self.run_dir, self.program), {})
        self.assertEqual(self.endings.Endings.desktop_leftovers(self), {})

    # ---- the endings that a person meets ----

    def test_1_quit_from_the_tray(self):
        self.start_run("quit")
        self.sign_on()
        clicked = self.desktop.run([tindrel_lab.PYTHON, os.path.join(HERE, "desktop_user.py"), "tray-click",
                                    "Quit Tindrel"], check=False)
        self.assertEqual(clicked.returncode, 0, clicked.stdout + clicked.stderr)
        self.terminal.expect(r"^The app ended \(exit status 0\)", 30)
        self.terminal.expect(r"nothing of it is left on this machine", 60)
        self.assertEqual(self.wait_end(), 0)
        end_session_guests(self.desktop, self.netns)
        self.assert_nothing_left()

    def test_2_ctrl_c(self):
        self.start_run("ctrl-c")
        self.sign_on()
        self.terminal.type(b"\x03")
        self.terminal.expect(r"^Taking the local network down", 30)
        self.terminal.expect(r"nothing of it is left on this machine", 60)
        self.assertEqual(self.wait_end(), 0)
        end_session_guests(self.desktop, self.netns)
        self.assert_nothing_left()

    def test_3_sigkill_then_a_new_run(self):
        self.start_run("sigkill")
        self.sign_on()
        killed = (self.tag, self.run_dir, self.program)
        self.terminal.popen.kill()
        self.wait_end()
        self.terminal.close()
        left = self.endings.Endings.leftovers(self, *killed)
        for kind in ("namespaces", "link", "hosts line", "files", "processes"):
            self.assertIn(kind, left)
        # The next run, on the same desktop with the browser still open: it removes what the
        # killed one left, and the user signs on again in a new tab.
        self.start_run("sigkill", new_home=False)
        self.assertIn(f"An earlier run of the local network ({killed[0]}", "\n".join(self.terminal.transcript))
        self.assertEqual(self.endings.Endings.leftovers(self, *killed), {})
        self.sign_on()
        clicked = self.desktop.run([tindrel_lab.PYTHON, os.path.join(HERE, "desktop_user.py"), "tray-click",
                                    "Quit Tindrel"], check=False)
        self.assertEqual(clicked.returncode, 0, clicked.stdout + clicked.stderr)
        self.terminal.expect(r"^The app ended \(exit status 0\)", 30)
        self.assertEqual(self.wait_end(), 0)
        end_session_guests(self.desktop, self.netns)
        self.assert_nothing_left()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--desktop-entry", required=True)
    parser.add_argument("--icons", required=True)
    parser.add_argument("--signin-domain", required=True)
    parser.add_argument("--browser", help="a real browser (Chromium) in place of the stand-in: the main job's "
                        "road on a desktop of the user nobody, signed on through that browser and ended from the tray, "
                        "with Ctrl-C and with SIGKILL and a new run")
    tindrel_lab.add_program_arguments(parser)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("needs root: skipped")
        sys.exit(77)
    if ARGS.browser:
        for path in (ARGS.app, ARGS.node, ARGS.browser, os.path.join(HERE, "desktop_user.py")):
            reach = subprocess.run(["setpriv", f"--reuid={BROWSER_USER}", "--regid=nogroup", "--clear-groups", "test",
                                    "-r", path], capture_output=True)
            if reach.returncode != 0:
                sys.exit(f"{BROWSER_USER} cannot read {path}")
    test = "RealBrowserRoad" if ARGS.browser else "DesktopRoad"
    program = unittest.main(module="__main__", defaultTest=test, argv=[sys.argv[0]] + rest,
                            exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
