#!/usr/bin/python3
"""Drives the tray icons registered with the rig's sni_watcher.py, as a
desktop panel would, over the session bus of DBUS_SESSION_BUS_ADDRESS.

    tray.py wait [SECONDS]   waits until an item is registered (default 10 s)
    tray.py items            prints the menu labels of every registered item,
                             one per line, in menu order (items in
                             registration order)
    tray.py click LABEL      clicks the first menu entry with that label
    tray.py props            prints each item's Id, Category, Status, Title,
                             ToolTip, IconName and IconThemePath as one JSON
                             object per line (null for what the item lacks)

Exit status 1 with a message on standard error when there is no item or no
such label.
"""
import json
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
SHOWN_PROPS = ["Id", "Category", "Status", "Title", "ToolTip", "IconName", "IconThemePath"]


def fail(message):
    print("tray.py: " + message, file=sys.stderr)
    sys.exit(1)


def registered_items(bus):
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    return [str(i) for i in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS)]


def split_item(item):
    """"<bus name><object path>" -> (bus name, object path)."""
    slash = item.index("/")
    return item[:slash], item[slash:]


def item_property(bus, item, name):
    service, path = split_item(item)
    try:
        return bus.get_object(service, path).Get(ITEM, name, dbus_interface=PROPS)
    except dbus.exceptions.DBusException:
        return None


def plain(value):
    """dbus values as JSON values."""
    if value is None:
        return None
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte, dbus.Int16, dbus.UInt16)):
        return int(value)
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return value


def menu_entries(bus, item):
    """(id, label) of every visible, non-separator entry, depth first in menu order."""
    service, _ = split_item(item)
    menu_path = item_property(bus, item, "Menu")
    if menu_path is None or str(menu_path) == "/":
        return []
    menu = bus.get_object(service, str(menu_path))
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    entries = []

    def walk(node):
        node_id, props, children = node
        for child in children:
            child_id, child_props, _ = child
            visible = bool(child_props.get("visible", True))
            separator = str(child_props.get("type", "standard")) == "separator"
            if visible and not separator:
                entries.append((int(child_id), str(child_props.get("label", ""))))
            walk(child)

    walk(layout)
    return entries


def need_items(bus):
    items = registered_items(bus)
    if not items:
        fail("no tray item is registered")
    return items


def cmd_wait(bus, args):
    deadline = time.monotonic() + (float(args[0]) if args else 10.0)
    while not registered_items(bus):
        if time.monotonic() > deadline:
            fail("no tray item registered in time")
        time.sleep(0.05)


def cmd_items(bus, args):
    for item in need_items(bus):
        for _, label in menu_entries(bus, item):
            print(label)


def cmd_click(bus, args):
    if len(args) != 1:
        fail("usage: tray.py click LABEL")
    for item in need_items(bus):
        for entry_id, label in menu_entries(bus, item):
            if label == args[0]:
                service, _ = split_item(item)
                menu = bus.get_object(service, str(item_property(bus, item, "Menu")))
                menu.Event(entry_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                           dbus_interface=MENU)
                return
    fail("no menu entry labelled %r" % args[0])


def cmd_props(bus, args):
    for item in need_items(bus):
        print(json.dumps({name: plain(item_property(bus, item, name)) for name in SHOWN_PROPS},
                         ensure_ascii=False))


COMMANDS = {"wait": cmd_wait, "items": cmd_items, "click": cmd_click, "props": cmd_props}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        fail("usage: tray.py wait [SECONDS] | items | click LABEL | props")
    COMMANDS[sys.argv[1]](dbus.SessionBus(), sys.argv[2:])


if __name__ == "__main__":
    main()
