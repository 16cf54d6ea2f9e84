#!/usr/bin/python3
"""Whose desktop the main job starts the app on, and what the app needs of that desktop (root).

The app runs as a normal user, never as root: the node that it starts would run as root too, and
the lab's node program of a run is that user's alone. The user is
- the one named with --desktop-user NAME;
- else the user who ran the job through sudo;
- else (root without sudo) the user whose display this shell names (DISPLAY or WAYLAND_DISPLAY, as
  `su` without "-" keeps them), or the one user with a graphical session (x11 or wayland) that
  logind lists. Several such users, a display whose user cannot be told, or a desktop that is
  root's own: one line that says what to do.
Of that user's desktop it finds the display (DISPLAY, WAYLAND_DISPLAY, XDG_SESSION_TYPE,
XDG_CURRENT_DESKTOP), the X authority, the runtime folder and the session bus: from this shell
where they are the user's, else from the user's logind session, the sockets in the user's runtime
folder and the environment of a program that runs on that display.

Usage: desktop_session.py [--desktop-user NAME] [--local-network]
Prints NAME=VALUE lines: user, uid, gid and home of the user (none for root without sudo and
without a desktop), then the session's variables (no DISPLAY or WAYLAND_DISPLAY: no desktop).
--local-network: only the user (named, or who ran sudo), for the folders the job gives them; no
desktop is looked for. Exits 1 with one line on standard error when it cannot tell.
"""

import argparse
import os
import pwd
import re
import stat
import subprocess
import sys
from dataclasses import dataclass

# What the app gets of the desktop; the main job passes these on and no others of root's own.
VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")
SESSION_TYPES = ("x11", "wayland")
SESSION_ID = re.compile(r"^[A-Za-z0-9_-]{1,32}$")
LOCAL_DISPLAY = re.compile(r"^(?:unix)?:([0-9]{1,5})(?:\.[0-9]{1,3})?$")
VALID = {
    "DISPLAY": re.compile(r"^[A-Za-z0-9._-]{0,253}:[0-9]{1,5}(?:\.[0-9]{1,3})?$"),
    "WAYLAND_DISPLAY": re.compile(r"^(?:[A-Za-z0-9._-]{1,64}|/[A-Za-z0-9._/-]{1,200})$"),
    "XAUTHORITY": re.compile(r"^/[^\0\n]{1,4000}$"),
    "XDG_SESSION_TYPE": re.compile(r"^(?:x11|wayland)$"),
    "XDG_CURRENT_DESKTOP": re.compile(r"^[A-Za-z0-9:._-]{1,100}$"),
    "DESKTOP_SESSION": re.compile(r"^[A-Za-z0-9._-]{1,100}$"),
}
WAYLAND_SOCKET = re.compile(r"^wayland-[0-9]{1,5}$")


class DesktopUserError(Exception):
    """One line that says why the job cannot tell whose desktop it is, and what to do."""


@dataclass
class Session:
    """A graphical session that logind lists."""
    id: str
    uid: int
    type: str  # "x11" or "wayland"
    display: str = ""  # the X display of an x11 session; logind knows none of a wayland session
    desktop: str = ""  # its XDG_CURRENT_DESKTOP
    active: bool = False


@dataclass
class Desktop:
    """The user the app runs as (None: root without sudo, when there is no desktop) and what the
    app gets of their desktop; no display in `variables`: no desktop."""
    account: object
    variables: dict
    how: str = ""

    @property
    def has_display(self):
        return "DISPLAY" in self.variables or "WAYLAND_DISPLAY" in self.variables


def valid(name, value):
    return isinstance(value, str) and bool(VALID[name].match(value)) and "/../" not in value + "/"


def shown(text):
    """A name from the command line, fit for one line."""
    return text if text.isprintable() else repr(text)


# ---- what logind lists ---------------------------------------------------------------------------


def logind_sessions(loginctl="loginctl"):
    """The graphical sessions of users that logind lists (their greeters and closing sessions
    left out); None when logind cannot be asked (no loginctl, no systemd)."""

    def ask(*arguments):
        return subprocess.run([loginctl, *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=10)

    try:
        listed = ask("list-sessions", "--no-legend")
    except (OSError, subprocess.SubprocessError):
        return None
    if listed.returncode != 0:
        return None
    sessions = []
    for line in listed.stdout.splitlines():
        fields = line.split()
        if not fields or not SESSION_ID.match(fields[0]):
            continue
        try:
            shown_session = ask("show-session", fields[0], *[f"--property={p}" for p in (
                "Id", "User", "Type", "Class", "State", "Display", "Desktop", "Active")])
        except (OSError, subprocess.SubprocessError):
            continue
        if shown_session.returncode != 0:
            continue  # it ended meanwhile
        properties = dict(line.partition("=")[::2] for line in shown_session.stdout.splitlines())
        if (properties.get("Type") not in SESSION_TYPES or properties.get("Class") != "user"
                or properties.get("State") not in ("active", "online") or not properties.get("User", "").isdigit()):
            continue
        display = properties.get("Display", "")
        desktop = properties.get("Desktop", "")
        sessions.append(Session(fields[0], int(properties["User"]), properties["Type"],
                                display if LOCAL_DISPLAY.match(display) else "",
                                desktop if valid("XDG_CURRENT_DESKTOP", desktop) else "",
                                properties.get("Active") == "yes"))
    return sessions


# ---- the machine's files and processes ------------------------------------------------------------


class Machine:
    """The files and processes the search reads, under `root` (the tests give a folder of their
    own). Paths are the machine's own; only the reads go under `root`."""

    def __init__(self, root="/"):
        self.root = root

    def path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def owner(self, path, kind=None):
        """The owner of `path` (not followed through a link) when it is of `kind` (a stat.S_IS*
        test); None when it is not there or of another kind."""
        try:
            info = os.lstat(self.path(path))
        except OSError:
            return None
        return self.uid_of(path, info) if kind is None or kind(info.st_mode) else None

    def uid_of(self, path, info):
        return info.st_uid

    def listdir(self, path):
        try:
            return sorted(os.listdir(self.path(path)))
        except OSError:
            return []

    def environments(self, uid):
        """The environments of the processes that run as `uid`, the oldest (lowest id) first."""
        for name in sorted((n for n in self.listdir("/proc") if n.isdigit()), key=int):
            if self.owner(f"/proc/{name}", stat.S_ISDIR) != uid:
                continue
            try:
                with open(self.path(f"/proc/{name}/environ"), "rb") as f:
                    data = f.read(1 << 20)
            except OSError:
                continue
            environment = {}
            for entry in data.split(b"\0"):
                key, _, value = entry.partition(b"=")
                if key.decode("ascii", "replace") in VARIABLES:
                    environment[key.decode()] = value.decode("utf-8", "replace")
            yield environment


def runtime_folder(uid, machine):
    path = f"/run/user/{uid}"
    return path if machine.owner(path, stat.S_ISDIR) == uid else None


def wayland_sockets(uid, machine):
    """The Wayland sockets in the user's runtime folder that are the user's."""
    runtime = runtime_folder(uid, machine)
    if runtime is None:
        return []
    return [name for name in machine.listdir(runtime)
            if WAYLAND_SOCKET.match(name) and machine.owner(f"{runtime}/{name}", stat.S_ISSOCK) == uid]


def display_owner(environ, sessions, machine):
    """Who holds the display that this environment names: a uid, or None when it names none or
    its holder cannot be told. A Wayland socket's owner; an X display's logind session, else the
    owner of its socket (an X server started as root owns it as root)."""
    wayland = environ.get("WAYLAND_DISPLAY", "")
    if wayland and valid("WAYLAND_DISPLAY", wayland):
        runtime = environ.get("XDG_RUNTIME_DIR", "")
        path = wayland if wayland.startswith("/") else (f"{runtime}/{wayland}" if runtime.startswith("/") else None)
        owner = machine.owner(path, stat.S_ISSOCK) if path and "/../" not in path + "/" else None
        if owner is not None:
            return owner
    match = LOCAL_DISPLAY.match(environ.get("DISPLAY", ""))
    if match:
        number = int(match.group(1))
        for session in sessions or []:
            found = LOCAL_DISPLAY.match(session.display)
            if session.type == "x11" and found and int(found.group(1)) == number:
                return session.uid
        return machine.owner(f"/tmp/.X11-unix/X{number}", stat.S_ISSOCK)
    return None


# ---- what the app gets of the desktop --------------------------------------------------------------


def session_variables(account, machine, environ=None, session=None):
    """What the app needs of `account`'s desktop: from `environ` (this shell's, when its display
    is theirs) or from their logind `session`; else from the Wayland socket in their runtime folder.
    A program that runs on the same display tells what is missing (the X authority, Xwayland's
    display); an X display without one has the user's usual X authority files."""
    uid = account.pw_uid
    runtime = runtime_folder(uid, machine)
    found = {}
    if environ is not None:
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                     "XAUTHORITY"):
            if valid(name, environ.get(name)):
                found[name] = environ[name]
        # A socket's name is found in the runtime folder of the app, the user's.
        wayland = found.get("WAYLAND_DISPLAY", "")
        if wayland and not wayland.startswith("/"):
            if runtime is None or machine.owner(f"{runtime}/{wayland}", stat.S_ISSOCK) != uid:
                socket = f"{environ.get('XDG_RUNTIME_DIR', '')}/{wayland}"
                if socket.startswith("/") and machine.owner(socket, stat.S_ISSOCK) == uid:
                    found["WAYLAND_DISPLAY"] = socket
                else:
                    del found["WAYLAND_DISPLAY"]
    elif session is not None:
        found["XDG_SESSION_TYPE"] = session.type
        if session.desktop:
            found["XDG_CURRENT_DESKTOP"] = session.desktop
        if session.type == "x11" and session.display:
            found["DISPLAY"] = session.display
    if "DISPLAY" not in found and "WAYLAND_DISPLAY" not in found and (session is None or session.type == "wayland"):
        sockets = wayland_sockets(uid, machine)
        if sockets:
            found["WAYLAND_DISPLAY"] = sockets[0]
            found.setdefault("XDG_SESSION_TYPE", "wayland")

    # The session's type says which display the app uses (Qt and the browser go by it).
    if "DISPLAY" in found or "WAYLAND_DISPLAY" in found:
        if "WAYLAND_DISPLAY" not in found:
            found["XDG_SESSION_TYPE"] = "x11"
        found.setdefault("XDG_SESSION_TYPE", "wayland")

    if "DISPLAY" in found or "WAYLAND_DISPLAY" in found:
        for environment in machine.environments(uid):
            if not any(environment.get(name) == found[name] for name in ("WAYLAND_DISPLAY", "DISPLAY") if name in found):
                continue
            for name in ("DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP"):
                if name not in found and valid(name, environment.get(name)):
                    found[name] = environment[name]
            break
    authority = found.pop("XAUTHORITY", None)
    if "DISPLAY" in found:
        candidates = [authority] + ([f"{runtime}/gdm/Xauthority"] if runtime else []) + [f"{account.pw_dir}/.Xauthority"]
        for candidate in candidates:
            if candidate and valid("XAUTHORITY", candidate) and machine.owner(candidate, stat.S_ISREG) == uid:
                found["XAUTHORITY"] = candidate
                break
    if runtime is not None:
        found["XDG_RUNTIME_DIR"] = runtime
        if machine.owner(f"{runtime}/bus", stat.S_ISSOCK) == uid:
            found["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={runtime}/bus"
    return found


# ---- whose desktop ----------------------------------------------------------------------------------


class Accounts:
    """The machine's accounts (the tests give a table of their own)."""

    @staticmethod
    def by_name(name):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            return None

    @staticmethod
    def by_uid(uid):
        try:
            return pwd.getpwuid(uid)
        except KeyError:
            return None


def find_desktop(environ, sessions, desktop_user=None, local_network=False, accounts=Accounts(), machine=Machine()):
    """Whose desktop the app starts on and what it gets of it (a Desktop), from this shell's
    environment `environ`, logind's graphical `sessions` (None: logind cannot be asked) and the
    name given with --desktop-user. None: root without sudo, and no desktop. Raises
    DesktopUserError when it cannot tell."""
    listed = sessions or []

    def names(uids):
        return ", ".join(account.pw_name if (account := accounts.by_uid(uid)) else str(uid) for uid in uids)

    def several(uids):
        return DesktopUserError(f"Desktop sessions of several users run here ({names(uids)}): name the one whose "
                                "desktop the app starts on, and run this again with --desktop-user NAME (or with "
                                "--local-network)")

    def users_with_sessions():
        return list(dict.fromkeys(s.uid for s in listed if s.uid != 0))

    def desktop_of(account, how, use_environ):
        """The user's desktop: this shell's display, else their session (the active one first),
        else their Wayland socket."""
        if use_environ and has_display:
            variables = session_variables(account, machine, environ=environ)
            if "DISPLAY" in variables or "WAYLAND_DISPLAY" in variables:
                return Desktop(account, variables, f"{how}, on this shell's display")
        own = sorted((s for s in listed if s.uid == account.pw_uid), key=lambda s: not s.active)
        if own:
            return Desktop(account, session_variables(account, machine, session=own[0]),
                           f"{how}, in their {own[0].type} session {own[0].id}")
        return Desktop(account, session_variables(account, machine), how)

    has_display = bool(environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY"))
    owner = display_owner(environ, listed, machine) if has_display and not local_network else None

    if desktop_user is not None:
        account = accounts.by_name(desktop_user)
        if account is None:
            raise DesktopUserError(f"--desktop-user {shown(desktop_user)}: there is no user {shown(desktop_user)} "
                                   f"on this machine" + (f" (desktop sessions here: {names(users_with_sessions())})"
                                                         if users_with_sessions() else ""))
        if account.pw_uid == 0:
            raise DesktopUserError(f"--desktop-user {shown(desktop_user)}: the app does not run as root (its node "
                                   "would run as root too); name the user whose desktop it is")
        if local_network:
            return Desktop(account, {}, "named with --desktop-user")
        # This shell's display is theirs unless it is another user's.
        desktop = desktop_of(account, "named with --desktop-user", owner in (account.pw_uid, None, 0))
        if not desktop.has_display:
            others = [uid for uid in users_with_sessions() if uid != account.pw_uid]
            raise DesktopUserError(f"--desktop-user {shown(desktop_user)}: {account.pw_name} has no desktop session "
                                   "on this machine" + (f" (desktop sessions here: {names(others)})" if others else "")
                                   + f"; log in to the desktop as {account.pw_name} and run this again")
        return desktop

    sudo_uid = environ.get("SUDO_UID", "")
    if sudo_uid.isdigit() and int(sudo_uid) != 0 and accounts.by_uid(int(sudo_uid)) is not None:
        account = accounts.by_uid(int(sudo_uid))
        if local_network:
            return Desktop(account, {}, "who ran sudo")
        # sudo keeps DISPLAY; the display is theirs unless it is another user's. Without one of
        # theirs, the local network's demonstration runs, as for any user without a desktop.
        return desktop_of(account, "who ran sudo", owner in (account.pw_uid, None, 0))

    if local_network:
        return None
    # Root without sudo.
    if owner not in (None, 0):
        account = accounts.by_uid(owner)
        if account is not None:
            return desktop_of(account, "whose display this shell names", True)
    users = users_with_sessions()
    if len(users) == 1:
        account = accounts.by_uid(users[0])
        if account is not None:
            return desktop_of(account, "the one user with a desktop session", False)
    if len(users) > 1:
        raise several(users)
    if owner == 0 or any(s.uid == 0 for s in listed):
        raise DesktopUserError("The desktop session here is root's, and the app does not run as root (its node would "
                               "run as root too): log in to the desktop as another user and run this again with "
                               "--desktop-user NAME, or run it with --local-network")
    if has_display:
        name = "WAYLAND_DISPLAY" if environ.get("WAYLAND_DISPLAY") else "DISPLAY"
        raise DesktopUserError(f"This shell names a display ({name}) whose user this job cannot tell: run this again "
                               "with --desktop-user NAME, or with --local-network")
    if sessions is None:
        # Without logind: the Wayland sockets in the users' runtime folders.
        holders = [int(uid) for uid in machine.listdir("/run/user") if uid.isdigit() and int(uid) != 0
                   and wayland_sockets(int(uid), machine) and accounts.by_uid(int(uid)) is not None]
        if len(holders) == 1:
            return desktop_of(accounts.by_uid(holders[0]), "the one user with a Wayland display", False)
        if len(holders) > 1:
            raise several(holders)
    return None


def main():
    parser = argparse.ArgumentParser(description="Whose desktop the main job starts the Tindrel app on")
    parser.add_argument("--desktop-user", help="the user whose desktop session the app starts in")
    parser.add_argument("--local-network", action="store_true", help="only the user; no desktop is looked for")
    arguments = parser.parse_args()
    try:
        desktop = find_desktop(os.environ, None if arguments.local_network else logind_sessions(),
                               arguments.desktop_user, arguments.local_network)
    except DesktopUserError as error:
        print(error, file=sys.stderr)
        return 1
    if desktop is None:
        return 0
    account = desktop.account
    if "\n" in account.pw_dir or "\n" in account.pw_name:
        print(f"The account of user {account.pw_uid} has a line break in its name or home", file=sys.stderr)
        return 1
    lines = [f"user={account.pw_name}", f"uid={account.pw_uid}", f"gid={account.pw_gid}", f"home={account.pw_dir}",
             f"how={desktop.how}"]
    lines += [f"{name}={desktop.variables[name]}" for name in VARIABLES if name in desktop.variables]
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
