"""A stand-in notification server: org.freedesktop.Notifications at /org/freedesktop/Notifications
on the session bus of $DBUS_SESSION_BUS_ADDRESS. It appends each Notify call to a log file as
one JSON line {"id", "app_name", "replaces_id", "app_icon", "summary", "body", "actions",
"hints"} (hints with string, number and boolean values only), and answers the server's other
calls. A line "click <id>" on standard input clicks that notification: the server emits
ActionInvoked(id, "default") as a real one does. Prints "ready" on standard output once it owns
the name.

Usage: /usr/bin/python3 fake_notifications.py LOG_FILE   (needs python3-gi, Debian's PyGObject)
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>
"""


def main(log_path):
    loop = GLib.MainLoop()
    state = {"next": 0, "connection": None}

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, hints, _ = parameters.unpack()
            notification = replaces_id
            if notification == 0:
                state["next"] += 1
                notification = state["next"]
            plain = {k: v for k, v in hints.items() if isinstance(v, (str, int, float, bool))}
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"id": notification, "app_name": app_name,
                                      "replaces_id": replaces_id, "app_icon": app_icon,
                                      "summary": summary, "body": body, "actions": actions,
                                      "hints": plain}, ensure_ascii=False) + "\n")
            invocation.return_value(GLib.Variant("(u)", (notification,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    def on_bus(connection, _name):
        state["connection"] = connection
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
        connection.register_object(PATH, node.interfaces[0], on_call, None, None)

    def on_name(_connection, _name):
        print("ready", flush=True)

    def on_lost(_connection, _name):
        print("could not own " + NAME, file=sys.stderr, flush=True)
        loop.quit()

    def on_input(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "click" and state["connection"] is not None:
            state["connection"].emit_signal(None, PATH, NAME, "ActionInvoked",
                                            GLib.Variant("(us)", (int(words[1]), "default")))
            state["connection"].flush_sync(None)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     on_lost)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
