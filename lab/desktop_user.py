#!/usr/bin/python3
"""What desktop_test.py does as the desktop's user, on that user's session bus and accessibility
bus: the two that let only their own user in to what a program shows there (a browser hands its
accessibility objects over a connection of its own that takes its own user alone).

Usage:
  desktop_user.py objects APPLICATION
      the showing objects of the application named APPLICATION on the accessibility bus, as a
      screen reader reads them: one JSON list of [name, role, x, y, width, height] (screen pixels),
      those with a name or a role that a person acts on; [] when no such application runs.
  desktop_user.py tray-host
      the desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus (the registry
      that the app looks for before it offers its tray icon there), lists the items that register,
      prints "ready" once it holds the name and runs until it is ended.
  desktop_user.py tray-click LABEL
      a click on the tray menu's entry LABEL, as a tray host reports it to the item whose menu
      has it (the menu's AboutToShow, its layout, then the entry's "clicked" event); prints the
      menu's labels as JSON; exits 1 when no item's menu has LABEL.
"""

import json
import signal
import sys
import warnings

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000
# Atspi names its Component getter deprecated, and has no other that works on every version.
warnings.filterwarnings("ignore", category=DeprecationWarning)
# Roles whose objects a person acts on or reads, also when they have no name of their own.
ROLES = {"push button", "link", "check box", "toggle button", "dialog", "alert", "frame"}

WATCHER_XML = f"""<node><interface name="{WATCHER}">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def objects(application):
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    found = []
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        try:
            if app is None or app.get_name() != application:
                continue
        except GLib.Error:
            continue
        stack = [app]
        while stack:
            node = stack.pop()
            try:
                if node is not app and not node.get_state_set().contains(Atspi.StateType.SHOWING):
                    continue
                name = node.get_name() or ""
                role = node.get_role_name()
                component = node.get_component_iface() if name or role in ROLES else None
                if component is not None:
                    box = component.get_extents(Atspi.CoordType.SCREEN)
                    found.append([name, role, box.x, box.y, box.width, box.height])
                stack.extend(node.get_child_at_index(i) for i in reversed(range(node.get_child_count())))
            except GLib.Error:  # an object that went away while it was read
                continue
    print(json.dumps(found))
    return 0


def tray_host():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    interface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    items = []

    def call(connection, sender, path, interface_name, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            # An item names its bus name, or only its object path on the caller's connection.
            service = parameters.unpack()[0]
            item = f"{sender}{service}" if service.startswith("/") else service
            if item not in items:
                items.append(item)
            connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def get(connection, sender, path, interface_name, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name)

    bus.register_object(WATCHER_PATH, interface, call, get, None)
    loop = GLib.MainLoop()
    status = []

    def acquired(connection, name):
        print("ready", flush=True)

    def lost(connection, name):
        status.append(1)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return status[0] if status else 0


def _call(bus, service, path, interface, method, arguments, reply_type):
    return bus.call_sync(service, path, interface, method, arguments, GLib.VariantType.new(reply_type),
                         Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()


def _entries(layout, found):
    """The entries of a DBusMenu layout (i a{sv} av), depth first: (id, label, enabled)."""
    identifier, properties, children = layout
    found.append((identifier, properties.get("label", ""), properties.get("enabled", True)))
    for child in children:
        _entries(child, found)
    return found


def tray_click(label):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    items = _call(bus, WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                  GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")[0]
    seen = []
    for item in items:
        service, slash, path = item.partition("/")
        path = slash + path if slash else "/StatusNotifierItem"
        try:
            menu = _call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (ITEM_INTERFACE, "Menu")), "(v)")[0]
            _call(bus, service, menu, MENU_INTERFACE, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
            layout = _call(bus, service, menu, MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                           "(u(ia{sv}av))")[1]
        except GLib.Error as error:
            seen.append(f"{item}: {error.message}")
            continue
        entries = _entries(layout, [])
        seen.append([entry[1] for entry in entries])
        for identifier, text, enabled in entries:
            if text == label and enabled:
                _call(bus, service, menu, MENU_INTERFACE, "Event",
                      GLib.Variant("(isvu)", (identifier, "clicked", GLib.Variant("i", 0), 0)), "()")
                print(json.dumps(seen))
                return 0
    print(json.dumps(seen))
    return 1


def main(argv):
    if len(argv) == 3 and argv[1] == "objects":
        return objects(argv[2])
    if len(argv) == 2 and argv[1] == "tray-host":
        return tray_host()
    if len(argv) == 3 and argv[1] == "tray-click":
        return tray_click(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
