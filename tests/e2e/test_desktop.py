"""The real application under a virtual display, driven through WebKitWebDriver: both windows,
the page bridge, events, shared local storage, the tray item on the session bus, hide and show
of the main window with its page state kept. Screenshots go to $HARBORKEEP_ARTEFACTS."""

import json
import os
import re
import shutil
import subprocess
import time

import pytest

from webdriver import Desktop, needs_desktop, windows

BINARY = os.environ.get("HARBORKEEP_BIN", "")
ARTEFACTS = os.environ.get("HARBORKEEP_ARTEFACTS") or os.path.join(os.getcwd(), "e2e-artefacts")
TEST_COMMANDS = os.environ.get("HARBORKEEP_TEST_COMMANDS") == "1"
TITLE = "Harborkeep — PC / Mac 自動增量備份與時光軸還原"


pytestmark = needs_desktop("gdbus", debian="webkit2gtk-driver xvfb dbus libglib2.0-bin")


@pytest.fixture(scope="module")
def app():
    os.makedirs(ARTEFACTS, exist_ok=True)
    desktop = Desktop()
    desktop.start()
    session = desktop.session(BINARY, ["--automation"])
    try:
        handles = session.wait_for("return document.readyState === 'complete' && "
                                   "!!document.querySelector('h1')")
        assert handles
        yield desktop, session
    finally:
        session.end()
        kill_app(desktop)
        desktop.stop()


def bus(desktop, *args, check=True):
    return subprocess.run(["gdbus", "call", "--session", *args],
                          env={**desktop.env, "LC_ALL": "C.UTF-8"}, check=check,
                          capture_output=True, text=True, timeout=10).stdout


def tray_name(desktop):
    names = bus(desktop, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.ListNames")
    found = re.findall(r"'(org\.kde\.StatusNotifierItem-\d+-1)'", names)
    return found[0] if found else None


def kill_app(desktop):
    name = tray_name(desktop)
    if name:
        pid = int(name.split("-")[1])
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


def test_main_window_shows_the_page_and_the_notch_window_is_hidden(app):
    desktop, session = app
    main, notch = windows(session)
    session.switch_to(main)
    assert session.title() == TITLE
    assert session.execute("return location.href") == "app://localhost/index.html"
    # The language follows the system's until the user picks one.
    assert session.execute("return document.documentElement.lang") == session.execute(
        "return navigator.language.toLowerCase().startsWith('zh') ? 'zh-Hant' : 'en'")
    assert session.execute("return document.querySelector('h1').textContent") == "Harborkeep"
    assert session.execute("return document.visibilityState") == "visible"
    session.screenshot(os.path.join(ARTEFACTS, "main.png"))

    session.switch_to(notch)
    assert session.execute("return document.documentElement.classList.contains('notch-transparent')")
    assert session.execute("return document.visibilityState") == "hidden"


def test_commands_round_trip_through_the_bridge(app):
    desktop, session = app
    main, _ = windows(session)
    session.switch_to(main)
    assert session.bridge("get_profiles") == {"ok": []}
    assert session.bridge("no_such_command") == {"error": "未知的命令：no_such_command"}
    assert "error" in session.bridge("toggle_profile", {})  # a missing argument is refused

    source = os.path.join(desktop.root, "照片")
    os.makedirs(source)
    added = session.bridge("add_profile", {"input": {
        "name": "照片", "source_path": source, "target_type": "local",
        "target_path": os.path.join(desktop.root, "backup"), "schedule_mode": "smart",
        "interval_minutes": 60, "enabled": True}})
    assert added.get("ok", {}).get("name") == "照片", added
    # The page polls the profiles every 3 s and shows the new one.
    session.wait_for("return [...document.querySelectorAll('[data-profile-id]')]"
                     ".some(e => e.textContent.includes('照片'))", timeout=10)
    session.screenshot(os.path.join(ARTEFACTS, "main-with-profile.png"))


def test_only_built_in_pages_reach_the_bridge(app):
    desktop, session = app
    main, _ = windows(session)
    session.switch_to(main)
    # Navigation away from the built-in pages is refused: the page stays where it is.
    session.execute("location.href = 'https://example.com/'")
    time.sleep(0.5)
    assert session.execute("return location.origin") == "app://localhost"


def test_local_storage_is_shared_and_storage_events_cross(app):
    desktop, session = app
    main, notch = windows(session)
    session.switch_to(notch)
    session.execute("window.__storage = []; addEventListener('storage', e => __storage.push(e.key))")
    session.switch_to(main)
    session.execute("localStorage.setItem('hk.e2e', 'shared')")
    session.switch_to(notch)
    assert session.execute("return localStorage.getItem('hk.e2e')") == "shared"
    assert session.wait_for("return __storage.includes('hk.e2e')")


def test_tray_item_is_published_on_the_session_bus(app):
    desktop, session = app
    name = tray_name(desktop)
    assert name, "no StatusNotifierItem name on the bus"

    def prop(key):
        return bus(desktop, "--dest", name, "--object-path", "/StatusNotifierItem", "--method",
                   "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", key)

    assert "'main-tray'" in prop("Id")
    assert "Harborkeep · 自動保護中" in prop("ToolTip")
    assert "objectpath '/MenuBar'" in prop("Menu")
    assert prop("ItemIsMenu").strip() == "(<false>,)"
    pixmap = prop("IconPixmap")
    assert pixmap.startswith("(<[(44, 44, [byte ") and pixmap.count("0x") == 44 * 44 * 4
    layout = bus(desktop, "--dest", name, "--object-path", "/MenuBar", "--method",
                 "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    assert layout.index("打開 Harborkeep") < layout.index("結束 Harborkeep")


@pytest.mark.skipif(not TEST_COMMANDS, reason="needs a build with HARBORKEEP_TEST_COMMANDS=ON")
def test_tray_click_brings_back_the_hidden_main_window_with_its_page(app):
    desktop, session = app
    main, _ = windows(session)
    session.switch_to(main)
    session.execute("window.__kept = 'state'")
    # Xvfb runs no window manager to turn a close button into a close request; the hook that
    # turns that request into this hide is covered by the headless tests.
    assert session.bridge("test_window", {"label": "main", "action": "hide"}) == {"ok": None}
    session.wait_for("return document.visibilityState === 'hidden'")
    # A left click on the tray item: the host calls Activate.
    bus(desktop, "--dest", tray_name(desktop), "--object-path", "/StatusNotifierItem", "--method",
        "org.kde.StatusNotifierItem.Activate", "0", "0")
    session.wait_for("return document.visibilityState === 'visible'")
    assert session.execute("return window.__kept") == "state"


@pytest.mark.skipif(not TEST_COMMANDS, reason="needs a build with HARBORKEEP_TEST_COMMANDS=ON")
def test_events_reach_both_windows_and_async_commands_answer_later(app):
    desktop, session = app
    main, notch = windows(session)
    listen = ("window.__got = []; for (const n of ['notch-update', 'test-async-progress'])"
              " addEventListener('harborkeep:' + n, e => __got.push([n, e.detail.payload]))")
    for handle in (notch, main):
        session.switch_to(handle)
        session.execute(listen)

    payload = {"status": "working", "title": "正在備份 照片", "subtitle": "a.jpg", "percent": 42}
    assert session.bridge("test_emit", {"event": "notch-update", "payload": json.dumps(payload)}) == {"ok": None}
    answer = session.bridge("test_async_echo", {"text": "回聲", "delayMs": 300})
    assert answer == {"ok": "回聲"}
    for handle in (main, notch):
        session.switch_to(handle)
        got = session.wait_for("return __got.length >= 2 && __got")
        assert ["notch-update", payload] in got
        assert ["test-async-progress", {"text": "回聲"}] in got

    # The notch page shows the payload; the window appears without a frame, 340 × 76.
    assert session.bridge("test_window", {"label": "notch", "action": "show"}) == {"ok": None}
    session.switch_to(notch)
    session.wait_for("return document.visibilityState === 'visible'")
    assert session.execute("return document.querySelector('[data-testid=notch-title]').textContent") == "正在備份 照片"
    assert session.execute("return [innerWidth, innerHeight]") == [340, 76]
    session.screenshot(os.path.join(ARTEFACTS, "notch.png"))
    if shutil.which("xwd") and shutil.which("convert"):
        shot = subprocess.run(["xwd", "-root", "-silent"], env=desktop.env, capture_output=True).stdout
        subprocess.run(["convert", "xwd:-", os.path.join(ARTEFACTS, "desktop.png")], input=shot,
                       env=desktop.env, check=False)


def test_a_backup_started_from_the_page_ends_with_a_version(app):
    desktop, session = app
    main, _ = windows(session)
    session.switch_to(main)
    profile = session.bridge("get_profiles")["ok"][0]
    for name, size in (("a.jpg", 200_000), ("b.txt", 10)):
        with open(os.path.join(profile["source_path"], name), "wb") as f:
            f.write(os.urandom(size))
    # The card's own button, in whichever language the page shows.
    session.execute(
        "const card = document.querySelector(`[data-profile-id='${arguments[0]}']`);"
        "[...card.querySelectorAll('button')].find(b => /^(備份|Back Up)$/.test(b.textContent.trim()))"
        ".click();", profile["id"])
    banner = session.wait_for(
        "const n = document.querySelector('[data-testid=banner][data-kind=success]'); return n && n.textContent",
        timeout=60)
    assert re.search(r"(已保存 2 個檔案|Saved 2 files)", banner), banner
    versions = session.bridge("list_snapshots", {"profileId": profile["id"]})["ok"]
    assert [v["file_count"] for v in versions] == [2]
    assert versions[0]["engine"] == "kopia"
    session.screenshot(os.path.join(ARTEFACTS, "main-after-backup.png"))
    # The tray tells the result too.
    tooltip = bus(desktop, "--dest", tray_name(desktop), "--object-path", "/StatusNotifierItem",
                  "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                  "ToolTip")
    assert "Harborkeep · 「照片」備份完成" in tooltip


def test_quit_from_the_tray_menu_ends_the_application(app):
    """Runs last: the application is gone afterwards."""
    desktop, session = app
    name = tray_name(desktop)
    layout = bus(desktop, "--dest", name, "--object-path", "/MenuBar", "--method",
                 "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    quit_id = re.search(r"\((\d+), \{'label': <'結束 Harborkeep'>", layout).group(1)
    # What a tray host sends when the user picks the item. The process may end before the
    # answer goes out: quitting waits for nothing.
    bus(desktop, "--dest", name, "--object-path", "/MenuBar", "--method",
        "com.canonical.dbusmenu.Event", "--", quit_id, "clicked", '<"">', "0", check=False)
    deadline = time.monotonic() + 10
    while tray_name(desktop) is not None:
        assert time.monotonic() < deadline, "the application did not end"
        time.sleep(0.1)
