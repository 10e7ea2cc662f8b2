#!/usr/bin/python3
"""A notification service for the test rig.

Owns org.freedesktop.Notifications on the session bus and appends every
Notify call as one JSON line {"app_name", "summary", "body"} to the file given
as the last argument. Nothing is shown. With --never-answer it stands for a
stuck service: it takes and logs every call but answers none. With
--close-at-once it closes each notification as soon as it has answered: the
NotificationClosed signal follows the reply at once, as from a service whose
notifications expire at once.

    notify_logger.py [--never-answer | --close-at-once] LOG_FILE
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log_path, answer, close):
        super().__init__(bus, PATH)
        self._log_path = log_path
        self._answer = answer
        self._close = close
        self._unanswered = []  # kept, so that no reply goes out when they are collected
        self._last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               reply, error):
        line = json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body)},
                          ensure_ascii=False)
        with open(self._log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")
        if not self._answer:
            self._unanswered.append((reply, error))
            return
        if not replaces_id:
            self._last_id += 1
        notification_id = replaces_id or self._last_id
        reply(notification_id)
        if self._close:
            self.NotificationClosed(notification_id, 1)  # expired

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("mirl-test-notifications", "mirl", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)  # closed by a call

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    args = sys.argv[1:]
    mode = args.pop(0) if args[:1] in (["--never-answer"], ["--close-at-once"]) else None
    if len(args) != 1:
        sys.exit("usage: notify_logger.py [--never-answer | --close-at-once] LOG_FILE")
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Notifications(bus, args[0], mode != "--never-answer", mode == "--close-at-once")
    # Export the object before taking the name: whoever sees the name owned
    # can call at once.
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del service, name


if __name__ == "__main__":
    main()
