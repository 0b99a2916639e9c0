#!/usr/bin/python3
"""secret-entries.py COMMAND ...: the session's Secret Service as another
program sees it, over D-Bus, for the tests (inside with-keyring only).

  store-earlier SERVICE NAME SECRET   files SECRET as an earlier version of
                                      ours did: schema org.qt.keychain,
                                      attributes user=NAME, server=SERVICE
  earlier-exists SERVICE NAME         exit 0 when such an entry is there, 1 if not
  entries SERVER                      every entry whose "server" is SERVER, as
                                      lines "label\\t...", "attr\\tKEY\\tVALUE",
                                      "secret\\t...", then "end"
"""

import sys

import dbus

NAME = "org.freedesktop.secrets"
SERVICE = "org.freedesktop.Secret.Service"
ITEM = "org.freedesktop.Secret.Item"


def service(bus):
    return dbus.Interface(bus.get_object(NAME, "/org/freedesktop/secrets"), SERVICE)


def session(svc):
    _, path = svc.OpenSession("plain", dbus.String("", variant_level=1))
    return path


def earlier(service_name, name):
    return {"user": name, "server": service_name}


def main(argv):
    bus = dbus.SessionBus()
    svc = service(bus)
    command = argv[1]
    if command == "store-earlier":
        service_name, name, secret = argv[2:5]
        collection = svc.ReadAlias("default")
        attributes = dict(earlier(service_name, name), type="plaintext")
        attributes["xdg:schema"] = "org.qt.keychain"
        props = {
            ITEM + ".Label": dbus.String(service_name),
            ITEM + ".Attributes": dbus.Dictionary(attributes, signature="ss"),
        }
        value = (session(svc), dbus.ByteArray(b""), dbus.ByteArray(secret.encode()),
                 "text/plain")
        _, prompt = dbus.Interface(bus.get_object(NAME, collection),
                                   "org.freedesktop.Secret.Collection").CreateItem(
            props, value, True)
        return 0 if prompt == "/" else 1
    if command == "earlier-exists":
        unlocked, locked = svc.SearchItems(earlier(argv[2], argv[3]))
        return 0 if unlocked or locked else 1
    if command == "entries":
        unlocked, _ = svc.SearchItems({"server": argv[2]})
        secrets = svc.GetSecrets(unlocked, session(svc)) if unlocked else {}
        for path in unlocked:
            props = dbus.Interface(bus.get_object(NAME, path), "org.freedesktop.DBus.Properties")
            print("label\t" + str(props.Get(ITEM, "Label")))
            for key, value in props.Get(ITEM, "Attributes").items():
                print("attr\t%s\t%s" % (key, value))
            if path in secrets:
                print("secret\t" + bytes(secrets[path][2]).decode())
            print("end")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
