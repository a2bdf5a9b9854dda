"""Looks at a private test bus for the desktop notification tests.

  wait-name NAME SECONDS   exit 0 once NAME has an owner, 1 if it has none within SECONDS
  notify-calls             print the Notify calls the mock notification server received, as JSON:
                           a list of argument lists, oldest first
  call-count METHOD        print how many METHOD calls the mock notification server received
  hold-name NAME           own NAME and never answer a call (a hung server); print "ready",
                           then wait for standard input to close
  emit-action ID KEY       have the mock notification server say the user chose action KEY of
                           notification ID (its ActionInvoked signal)
  forge-action ID KEY      the same signal, sent by this process to every other connection on
                           the bus by its unique name: a forgery the programs must ignore
  forge-left DEST NAME     send DEST a NameOwnerChanged(NAME, NAME, "") of our own (not the bus
                           driver's), then ping DEST, so that DEST has taken the signal on return
  portal FILE              own org.freedesktop.portal.Desktop with its OpenURI interface: OpenFile
                           writes the bytes of the file it is handed to FILE, OpenURI refuses
                           file:// URIs as the portal does; print "ready", then serve
  exec PROGRAM ARGS...     run PROGRAM in this process, killed when the test process ends, so
                           a crashed test leaves no bus or server behind

The bus is the one in DBUS_SESSION_BUS_ADDRESS, which the test sets for this process only.
"""
import ctypes
import json
import os
import signal
import sys
import time

import dbus
import dbus.lowlevel

MOCK_PATH = "/org/freedesktop/Notifications"
MOCK_INTERFACE = "org.freedesktop.DBus.Mock"


def wait_name(bus, name, seconds):
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        if bus.name_has_owner(name):
            return 0
        time.sleep(0.02)
    return 1


def plain(value):
    """dbus-python's types as plain JSON values."""
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return value


def notify_calls(bus):
    mock = dbus.Interface(bus.get_object("org.freedesktop.Notifications", MOCK_PATH),
                          MOCK_INTERFACE)
    calls = mock.GetMethodCalls("Notify")
    print(json.dumps([plain(args) for _, args in calls]))
    return 0


def emit_action(bus, notification_id, key):
    mock = dbus.Interface(bus.get_object("org.freedesktop.Notifications", MOCK_PATH),
                          MOCK_INTERFACE)
    mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                    [dbus.UInt32(int(notification_id)), key])
    return 0


def forge_action(bus, notification_id, key):
    own = bus.get_unique_name()
    for name in bus.list_names():
        if not name.startswith(":") or name == own:
            continue
        message = dbus.lowlevel.SignalMessage(MOCK_PATH, "org.freedesktop.Notifications",
                                              "ActionInvoked")
        message.set_destination(name)
        message.append(dbus.UInt32(int(notification_id)), key, signature="us")
        bus.send_message(message)
    bus.flush()
    return 0


def call_count(bus, method):
    mock = dbus.Interface(bus.get_object("org.freedesktop.Notifications", MOCK_PATH),
                          MOCK_INTERFACE)
    print(len(mock.GetMethodCalls(method)))
    return 0


def hold_name(bus, name):
    bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print("ready", flush=True)
    sys.stdin.read()  # no main loop runs, so no call is ever answered
    return 0


def forge_left(bus, dest, name):
    signal = dbus.lowlevel.SignalMessage("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged")
    signal.set_destination(dest)
    signal.append(name, name, "", signature="sss")
    bus.send_message(signal)
    bus.call_blocking(dest, "/", "org.freedesktop.DBus.Peer", "Ping", "", ())
    return 0


def portal(bus, opened):
    import dbus.service

    class OpenURI(dbus.service.Object):
        @dbus.service.method("org.freedesktop.portal.OpenURI", in_signature="ssa{sv}",
                             out_signature="o")
        def OpenURI(self, parent_window, uri, options):
            if uri.startswith("file:"):
                raise dbus.exceptions.DBusException(
                    "file:// URIs are not supported by OpenURI; use OpenFile",
                    name="org.freedesktop.portal.Error.InvalidArgument")
            return dbus.ObjectPath("/org/freedesktop/portal/desktop/request/1/uri")

        @dbus.service.method("org.freedesktop.portal.OpenURI", in_signature="sha{sv}",
                             out_signature="o")
        def OpenFile(self, parent_window, fd, options):
            with os.fdopen(fd.take(), "rb") as handed, open(opened, "ab") as out:
                out.write(handed.read())
            return dbus.ObjectPath("/org/freedesktop/portal/desktop/request/1/file")

    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    OpenURI(bus, "/org/freedesktop/portal/desktop")
    print("ready", flush=True)
    from gi.repository import GLib
    GLib.MainLoop().run()
    return 0 if name else 1


def exec_bound_to_parent(argv):
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    if os.getppid() == 1:  # the test is already gone
        return 1
    os.execv(argv[0], argv)


def main(argv):
    if argv[1] == "exec":
        return exec_bound_to_parent(argv[2:])
    if argv[1] == "portal":
        from dbus.mainloop.glib import DBusGMainLoop
        DBusGMainLoop(set_as_default=True)
        return portal(dbus.SessionBus(), argv[2])
    bus = dbus.SessionBus()
    if argv[1] == "wait-name":
        return wait_name(bus, argv[2], argv[3])
    if argv[1] == "notify-calls":
        return notify_calls(bus)
    if argv[1] == "emit-action":
        return emit_action(bus, argv[2], argv[3])
    if argv[1] == "forge-action":
        return forge_action(bus, argv[2], argv[3])
    if argv[1] == "forge-left":
        return forge_left(bus, argv[2], argv[3])
    if argv[1] == "call-count":
        return call_count(bus, argv[2])
    if argv[1] == "hold-name":
        return hold_name(bus, argv[2])
    print(f"unknown command {argv[1]}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
