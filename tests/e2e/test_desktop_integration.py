"""The application as the desktop sees it, on a session bus of its own with a stand-in
notification server (fake_notifications.py): the windows' class and icon match the desktop
entry, a second launch hands over to the running instance and exits, and a scheduled backup
that keeps failing is notified once, in the pages' language, with a click bringing back the
main window."""

import json
import os
import re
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
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_notifications.py")
APP_ID = "com.harborkeep.app"

pytestmark = pytest.mark.skipif(
    Gio is None or not BINARY
    or any(shutil.which(tool) is None for tool in ("WebKitWebDriver", "dbus-daemon", "xwininfo", "xprop"))
    or (not os.environ.get("DISPLAY") and shutil.which("Xvfb") is None),
    reason="needs HARBORKEEP_BIN, python3-gi, WebKitWebDriver, dbus-daemon, x11-utils and a "
           "display or Xvfb")



class Notifications:
    """The stand-in server: what it was sent, and clicks on what it shows."""

    def __init__(self, desktop):
        self.log = os.path.join(desktop.root, "notifications.jsonl")
        self.process = desktop._spawn(["/usr/bin/python3", SERVER, self.log],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.process.stdout.readline().strip() == b"ready"

    def sent(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def click(self, notification_id):
        self.process.stdin.write(f"click {notification_id}\n".encode())
        self.process.stdin.flush()


def app_pid(desktop):
    """The process that owns the application id on the bus."""
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(desktop.env["DBUS_SESSION_BUS_ADDRESS"], flags, None, None)
    try:
        answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", GLib.Variant("(s)", (APP_ID,)),
                               GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10_000, None)
        return answer.unpack()[0]
    except GLib.Error:
        return None
    finally:
        bus.close_sync(None)


@pytest.fixture(scope="module")
def app():
    desktop = Desktop()
    # A bus of its own: the notification server's name and the application id must be free.
    desktop.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    desktop.start()
    notifications = Notifications(desktop)
    session = desktop.session(BINARY, ["--automation", "--minimized", "--scheduler-period=1"])
    try:
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')")
        yield desktop, session, notifications
    finally:
        pid = app_pid(desktop)
        session.end()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        desktop.stop()


def visibility(session):
    return session.execute("return document.visibilityState")


def test_a_second_launch_shows_the_running_instance_and_a_headless_one_is_refused(app):
    desktop, session, _ = app
    assert visibility(session) == "hidden"  # started minimized
    first = app_pid(desktop)
    second = subprocess.run([BINARY], env=desktop.env, cwd=desktop.cwd, capture_output=True,
                            text=True, timeout=60)
    assert second.returncode == 0, second.stderr
    session.wait_for("return document.visibilityState === 'visible'")
    assert app_pid(desktop) == first  # still the one instance
    # A headless run takes no part in the hand-over: the running instance's data directory
    # lock turns it away.
    headless = subprocess.run([BINARY, "--headless"], env=desktop.env, cwd=desktop.cwd,
                              input="", capture_output=True, text=True, timeout=60)
    assert headless.returncode == 1
    assert "已由另一個執行中的 Harborkeep 使用" in headless.stderr


def main_window_id(desktop):
    """The X window of the main window, found by its title."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                          timeout=10, env=desktop.env).stdout
    found = re.findall(r'^\s*(0x[0-9a-f]+) "Harborkeep": \(', tree, re.M)
    return found[0] if found else None


def test_the_main_window_carries_the_desktop_entry_class_and_icon(app):
    desktop, session, _ = app
    assert session.bridge("show_main_window") == {"ok": None}
    window = wait_until(lambda: main_window_id(desktop), what="the main window on the display")
    props = subprocess.run(["xprop", "-id", window, "WM_CLASS", "_GTK_APPLICATION_ID", "_NET_WM_ICON"],
                           capture_output=True, text=True, timeout=10, env=desktop.env).stdout
    assert f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID}"' in props
    assert f'_GTK_APPLICATION_ID(UTF8_STRING) = "{APP_ID}"' in props
    # The icon was found in the theme the build renders beside the executable.
    assert re.search(r"_NET_WM_ICON\(CARDINAL\) =\s+Icon \(\d+ x \d+\)", props), props


def failures(session):
    """The errors of the failed scheduled backups of "相片", as logged."""
    logs = session.bridge("get_logs")["ok"]
    return [entry["message"].split("— ", 1)[1] for entry in logs
            if entry["level"] == "ERROR" and "背景靜默排程備份失敗：「相片」" in entry["message"]]


def test_a_failing_scheduled_backup_is_notified_once_per_streak_in_the_pages_language(app, tmp_path):
    desktop, session, notifications = app
    # The page reports its language at start: English from here on.
    session.execute("localStorage.setItem('hk.language.v1', 'en'); location.reload()")
    session.wait_for("return document.documentElement.lang === 'en' && !!document.querySelector('h1')")
    source = tmp_path / "Photos"
    source.mkdir()
    (source / "a.txt").write_text("a")
    blocked = tmp_path / "Backups"
    blocked.write_text("a file where the destination folder should be")
    profile = session.bridge("add_profile", {"input": {
        "name": "相片", "source_path": str(source), "target_type": "local",
        "target_path": str(blocked), "schedule_mode": "interval", "interval_minutes": 1,
        "enabled": True}})["ok"]

    first = wait_until(lambda: failures(session), timeout=60, what="a failed scheduled backup")
    note = wait_until(notifications.sent, what="the notification")[0]
    assert note["summary"] == 'Scheduled backup of "相片" failed'
    assert note["body"] == first[0]
    assert note["app_name"] == "Harborkeep"
    assert note["hints"]["desktop-entry"] == APP_ID
    assert APP_ID in (note["app_icon"], note["hints"].get("image-path"))
    assert "default" in note["actions"][::2]

    # The retry (20 s later) fails too, for another reason, so that it is logged: still the
    # same streak, and nothing more reaches the desktop.
    blocked.unlink()
    blocked.symlink_to(tmp_path / "nowhere" / "at all")
    wait_until(lambda: len(failures(session)) >= 2, timeout=90, what="the failed retry")
    assert len(notifications.sent()) == 1, notifications.sent()
    session.bridge("delete_profile", {"profileId": profile["id"]})


@pytest.mark.skipif(not TEST_COMMANDS, reason="needs a build with HARBORKEEP_TEST_COMMANDS=ON")
def test_clicking_the_notification_shows_the_main_window(app):
    desktop, session, notifications = app
    sent = wait_until(notifications.sent, what="a notification")
    assert session.bridge("test_window", {"label": "main", "action": "hide"}) == {"ok": None}
    session.wait_for("return document.visibilityState === 'hidden'")
    notifications.click(sent[-1]["id"])
    session.wait_for("return document.visibilityState === 'visible'")
