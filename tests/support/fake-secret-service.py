#!/usr/bin/python3
"""fake-secret-service.py MODE CMD ARGS...: runs CMD on a private session bus
where this script owns the Secret Service's name, then tears the bus down.
Exit code: CMD's.

MODE silent:  every call is accepted and never answered, until a call of
              org.wendlemoor.Test.Release on /test answers them all with an
              error (and every later call at once).
MODE dismiss: a store whose one collection is locked; an unlock opens a
              prompt that the user dismisses.

For faults a real keyring will not produce on demand.
"""

import os
import subprocess
import sys
import tempfile

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"
BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
ITEM = COLLECTION + "/1"
PROMPT = BASE + "/prompt/p1"
SESSION = BASE + "/session/s1"
IS_LOCKED = "org.freedesktop.Secret.Error.IsLocked"

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def log(*words):
    if os.environ.get("WENDLEMOOR_FAKE_SECRETS_LOG"):
        print("fake-secret-service:", *words, file=sys.stderr, flush=True)


class Service:
    def __init__(self, bus, mode):
        self.bus = bus
        self.mode = mode
        self.held = []  # silent mode: calls never answered
        self.released = False

    def reply(self, msg, signature=None, *args):
        ret = dbus.lowlevel.MethodReturnMessage(msg)
        if signature:
            ret.append(*args, signature=signature)
        self.bus.send_message(ret)

    def error(self, msg, name, text):
        self.bus.send_message(dbus.lowlevel.ErrorMessage(msg, name, text))

    def on_message(self, bus, msg):
        if not isinstance(msg, dbus.lowlevel.MethodCallMessage):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        if msg.get_interface() == "org.freedesktop.DBus" or msg.get_destination() in (
            None,
            "org.freedesktop.DBus",
        ):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        iface, member, path = msg.get_interface(), msg.get_member(), msg.get_path()
        log(self.mode, path, iface, member)
        if iface == "org.wendlemoor.Test" and member == "Release":
            self.released = True
            for held in self.held:
                self.error(held, "org.freedesktop.DBus.Error.Failed", "released by the test")
            self.held.clear()
            self.reply(msg)
        elif self.mode == "silent":
            if self.released:
                self.error(msg, "org.freedesktop.DBus.Error.Failed", "released by the test")
            else:
                self.held.append(msg)
        else:
            self.dismiss(msg, iface, member, path)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def properties(self, path):
        if path == BASE:
            return {"Collections": dbus.Array([COLLECTION], signature="o")}
        if path == COLLECTION:
            return {
                "Items": dbus.Array([ITEM], signature="o"),
                "Label": "Login",
                "Locked": True,
                "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0),
            }
        if path == ITEM:
            return {
                "Locked": True,
                "Label": "x",
                "Attributes": dbus.Dictionary({}, signature="ss"),
                "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0),
            }
        return {}

    def dismiss(self, msg, iface, member, path):
        args = msg.get_args_list()
        if member == "GetAll":
            self.reply(msg, "a{sv}", dbus.Dictionary(self.properties(path), signature="sv"))
        elif member == "Get":
            value = self.properties(path).get(str(args[1]))
            if value is None:
                self.error(msg, "org.freedesktop.DBus.Error.InvalidArgs", "no such property")
            else:
                self.reply(msg, "v", value)
        elif member == "OpenSession":
            if str(args[0]) != "plain":
                self.error(msg, "org.freedesktop.DBus.Error.NotSupported", "plain only")
            else:
                self.reply(msg, "vo", dbus.String("", variant_level=1), SESSION)
        elif member == "ReadAlias":
            self.reply(msg, "o", COLLECTION)
        elif member == "SearchItems":
            self.reply(msg, "aoao", dbus.Array([], signature="o"), [ITEM])
        elif member == "CreateItem":
            self.error(msg, IS_LOCKED, "Cannot create an item in a locked collection")
        elif member in ("GetSecrets", "GetSecret", "Delete"):
            self.error(msg, IS_LOCKED, "Cannot get secrets of a locked object")
        elif member == "Unlock":
            self.reply(msg, "aoo", dbus.Array([], signature="o"), PROMPT)
        elif member == "Prompt" and path == PROMPT:
            self.reply(msg)
            # The user closes the prompt without unlocking.
            signal = dbus.lowlevel.SignalMessage(PROMPT, "org.freedesktop.Secret.Prompt", "Completed")
            signal.append(True, dbus.Array([], signature="o", variant_level=1), signature="bv")
            GLib.timeout_add(20, lambda: (self.bus.send_message(signal), False)[1])
        elif member == "Introspect":
            self.reply(msg, "s", "<node/>")
        else:
            self.error(msg, "org.freedesktop.DBus.Error.UnknownMethod", member or "?")


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("silent", "dismiss"):
        print("usage: fake-secret-service.py silent|dismiss CMD ARGS...", file=sys.stderr)
        return 2
    mode, command = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="wendlemoor-fake-secrets.") as tmp:
        conf = os.path.join(tmp, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF.format(path=os.path.join(tmp, "bus")))
        daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            address = daemon.stdout.readline().strip()
            dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
            bus = dbus.bus.BusConnection(address)
            service = Service(bus, mode)
            bus.add_message_filter(service.on_message)
            if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != 1:
                print("fake-secret-service: could not own " + NAME, file=sys.stderr)
                return 1

            env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
            env.pop("WENDLEMOOR_TEST_KEYRING", None)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            child = subprocess.Popen(command, env=env)
            loop = GLib.MainLoop()
            status = []

            def ended(pid, code):
                status.append(os.waitstatus_to_exitcode(code))
                loop.quit()

            GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, ended)
            loop.run()
            code = status[0]
            return code if code >= 0 else 128 - code
        finally:
            daemon.terminate()
            daemon.wait()


if __name__ == "__main__":
    sys.exit(main())
