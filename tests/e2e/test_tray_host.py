"""The tray item as a tray host sees it: a stand-in StatusNotifierWatcher (fake_watcher.py) owns
its name on a private session bus before the application starts; the application must register
with it, and everything is then read through the item it registered: the icon pixels, the
tooltip, the label, the menu, and Activate bringing back a hidden main window."""

import json
import os
import shutil
import signal
import subprocess

import pytest

from webdriver import Desktop, wait_until

try:
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError):
    Gio = None

BINARY = os.environ.get("HARBORKEEP_BIN", "")
TEST_COMMANDS = os.environ.get("HARBORKEEP_TEST_COMMANDS") == "1"
WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_watcher.py")
ITEM = "org.kde.StatusNotifierItem"
IDLE_RGB = (148, 163, 184)  # the idle frame's colour

pytestmark = pytest.mark.skipif(
    Gio is None or not BINARY or shutil.which("WebKitWebDriver") is None
    or shutil.which("dbus-daemon") is None
    or (not os.environ.get("DISPLAY") and shutil.which("Xvfb") is None),
    reason="needs HARBORKEEP_BIN, python3-gi, WebKitWebDriver, dbus-daemon and a display or Xvfb")


class Bus:
    """A client connection to the desktop's session bus, with typed answers."""

    def __init__(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(self, name, path, interface, method, args=None, reply=None):
        answer = self.connection.call_sync(name, path, interface, method, args,
                                           GLib.VariantType(reply) if reply else None,
                                           Gio.DBusCallFlags.NONE, 10_000, None)
        return answer.unpack() if answer is not None else None

    def prop(self, name, path, interface, key):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (interface, key)), "(v)")[0]

    def owner(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", GLib.Variant("(s)", (name,)), "(s)")[0]

    def close(self):
        self.connection.close_sync(None)



@pytest.fixture(scope="module")
def host():
    desktop = Desktop()
    # A bus of its own: the watcher's name must be free, and the other modules' apps absent.
    desktop.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    desktop.start()
    log = os.path.join(desktop.root, "registrations.jsonl")
    watcher = desktop._spawn(["/usr/bin/python3", WATCHER, log], stdout=subprocess.PIPE)
    assert watcher.stdout.readline().strip() == b"ready"
    bus = Bus(desktop.env["DBUS_SESSION_BUS_ADDRESS"])
    session = desktop.session(BINARY, ["--automation"])
    try:
        session.wait_for("return document.readyState === 'complete' && "
                         "!!document.querySelector('h1')")
        yield desktop, session, bus, log
    finally:
        session.end()
        for line in registrations(log):
            try:
                os.kill(int(line["service"].split("-")[1]), signal.SIGKILL)
            except (IndexError, ValueError, ProcessLookupError):
                pass
        bus.close()
        desktop.stop()


def registrations(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def registered_item(host):
    """(bus name, object path) of the item the application registered, as a host resolves it."""
    desktop, session, bus, log = host
    calls = wait_until(lambda: registrations(log), what="RegisterStatusNotifierItem")
    assert len(calls) == 1, calls
    service, sender = calls[0]["service"], calls[0]["sender"]
    if service.startswith("/"):
        return sender, service
    return service, "/StatusNotifierItem"


def test_the_app_registers_its_item_with_the_watcher_that_runs(host):
    desktop, session, bus, log = host
    name, path = registered_item(host)
    call = registrations(log)[0]
    # A well-known name of the caller itself, so a host can follow it.
    assert name.startswith("org.kde.StatusNotifierItem-") and name.endswith("-1")
    assert bus.owner(name) == call["sender"]
    assert bus.prop(name, path, ITEM, "Id") == "main-tray"


def test_the_registered_item_publishes_icon_tooltip_label_and_menu(host):
    desktop, session, bus, log = host
    name, path = registered_item(host)

    pixmaps = bus.prop(name, path, ITEM, "IconPixmap")
    assert len(pixmaps) == 1
    width, height, data = pixmaps[0]
    data = bytes(data)
    assert (width, height, len(data)) == (44, 44, 44 * 44 * 4)
    # ARGB32 in network byte order: alpha first, then the frame's own colour, unpremultiplied.
    pixels = [data[i:i + 4] for i in range(0, len(data), 4)]
    assert {tuple(p[1:]) for p in pixels if p[0] > 0} == {IDLE_RGB}
    assert pixels[22 * 44 + 22][0] == 255  # the centre dot is opaque
    assert pixels[0][0] == 0  # a corner is clear

    icon_name, icon_pixmaps, title, body = bus.prop(name, path, ITEM, "ToolTip")
    assert title == "Harborkeep · 自動保護中"
    assert icon_name == "com.harborkeep.app"  # the application's icon, as the desktop entry names it
    # Idle: no title beside the icon.
    assert bus.prop(name, path, ITEM, "XAyatanaLabel") == ""
    assert bus.prop(name, path, ITEM, "ItemIsMenu") is False

    menu = bus.prop(name, path, ITEM, "Menu")
    revision, (root_id, root_props, children) = bus.call(
        name, menu, "com.canonical.dbusmenu", "GetLayout",
        GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    labels = [props.get("label") for _, props, _ in children if props.get("label")]
    assert labels == ["打開 Harborkeep", "結束 Harborkeep"]


@pytest.mark.skipif(not TEST_COMMANDS, reason="needs a build with HARBORKEEP_TEST_COMMANDS=ON")
def test_activate_on_the_registered_item_brings_back_the_hidden_main_window(host):
    desktop, session, bus, log = host
    name, path = registered_item(host)
    session.execute("window.__kept = 'state'")
    assert session.bridge("test_window", {"label": "main", "action": "hide"}) == {"ok": None}
    session.wait_for("return document.visibilityState === 'hidden'")
    bus.call(name, path, ITEM, "Activate", GLib.Variant("(ii)", (0, 0)))
    session.wait_for("return document.visibilityState === 'visible'")
    assert session.execute("return window.__kept") == "state"
