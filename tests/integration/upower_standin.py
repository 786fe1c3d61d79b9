"""A stand-in UPower for tests: owns org.freedesktop.UPower on the bus at the given address
(the test's own) and serves OnBattery and the display device's Percentage from a JSON file
read at each look ({"on_battery": bool, "percent": number}), so the test changes the
machine's power by rewriting the file. Prints "ready" once it owns the name.

Usage: upower_standin.py <bus address> <state file>"""

import json
import sys

from gi.repository import Gio, GLib

XML = """<node>
  <interface name="org.freedesktop.UPower"><property name="OnBattery" type="b" access="read"/></interface>
  <interface name="org.freedesktop.UPower.Device"><property name="Percentage" type="d" access="read"/></interface>
</node>"""


def main():
    address, state_file = sys.argv[1], sys.argv[2]
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def read():
        with open(state_file) as f:
            return json.load(f)

    def get_property(connection, sender, path, interface, name):
        if name == "OnBattery":
            return GLib.Variant("b", bool(read()["on_battery"]))
        return GLib.Variant("d", float(read()["percent"]))

    bus.register_object("/org/freedesktop/UPower", node.interfaces[0], None, get_property, None)
    bus.register_object("/org/freedesktop/UPower/devices/DisplayDevice", node.interfaces[1], None,
                        get_property, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.UPower", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True),
                                   lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
