"""The dashboard and the notch pill on the real application under a virtual display, driven
through WebKitWebDriver: the empty dashboard, then two profiles made beforehand through the
scripting interface, backed up from a card and all at once, switched, removed with a purge; the
notch window during a page-started backup; English reaching the notch pill; dark mode.
Screenshots of every state go to $HARBORKEEP_ARTEFACTS."""

import json
import os
import signal
import subprocess
import time

import pytest

from webdriver import Desktop, WebDriverError, needs_desktop

BINARY = os.environ.get("HARBORKEEP_BIN", "")
ARTEFACTS = os.environ.get("HARBORKEEP_ARTEFACTS") or os.path.join(os.getcwd(), "e2e-artefacts")
SIZES = ((1280, 820), (800, 600))
MINIMUM = (800, 600)  # the main window's smallest size
ESCAPE = "\ue00c"


pytestmark = needs_desktop(debian="webkit2gtk-driver xvfb dbus")


class App:
    """One run of the desktop application under WebDriver, with the page helpers the tests use."""

    def __init__(self, desktop):
        self.desktop = desktop
        # Automatic backups would change the counts under the tests.
        self.session = desktop.session(BINARY, ["--automation", "--no-scheduler"])
        self.session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')")
        self.main, self.notch = None, None
        for handle in self.session.handles():
            self.session.switch_to(handle)
            mode = self.session.execute("return new URLSearchParams(location.search).get('mode')")
            if mode == "notch":
                self.notch = handle
            else:
                self.main = handle
        self.session.switch_to(self.main)

    def stop(self):
        self.session.end()
        # The application is the driver's child; end it by its id if the session left it running.
        driver = next(p for p in self.desktop.processes if p.args[0] == "WebKitWebDriver")
        for pid in children_of(driver.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while children_of(driver.pid) and time.monotonic() < deadline:
            time.sleep(0.1)

    # --- the main window ---
    def js(self, script, *args):
        return self.session.execute(script, *args)

    def wait(self, script, *args, timeout=15.0):
        return self.session.wait_for(script, *args, timeout=timeout)

    def load(self, language="zh-Hant", theme="light"):
        """Reloads the main page with the language and theme the main page keeps in storage."""
        self.session.switch_to(self.main)
        self.js("localStorage.setItem('hk.language.v1', arguments[0]);"
                "localStorage.setItem('tdw_theme_mode', arguments[1]); window.__old = true; location.reload();",
                language, theme)
        deadline = time.monotonic() + 15
        while True:
            try:
                if self.js("return !window.__old && document.readyState === 'complete' &&"
                           " !!document.querySelector('main h2') && !document.querySelector('main [aria-busy=true]')"
                           " && document.documentElement.lang === arguments[0]", language):
                    return
            except WebDriverError:
                pass  # the old document went away under the script
            assert time.monotonic() < deadline, "the main page did not load again"
            time.sleep(0.1)

    def size(self, width, height):
        """Lays the page out for a window of width × height CSS pixels. The main window cannot
        be made smaller than 800 × 600, so a smaller size is shown magnified in a window of the
        same shape, as on a display with a larger scale."""
        scale = max(1.0, MINIMUM[0] / width, MINIMUM[1] / height)
        outer = round(width * scale), round(height * scale)
        self.session.call("POST", "/window/rect", {"width": outer[0], "height": outer[1]})
        self.wait("return innerWidth === arguments[0] && innerHeight === arguments[1]", *outer, timeout=5)
        self.js("document.documentElement.style.zoom = arguments[0] === 1 ? '' : String(arguments[0])", scale)
        self.painted()

    def painted(self, pause=0.4):
        """Waits until the page has drawn two frames, and the view has had time to show them."""
        self.session.execute_async("const done = arguments[arguments.length - 1];"
                                   " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        time.sleep(pause)

    def shoot(self, name):
        self.session.screenshot(os.path.join(ARTEFACTS, f"{name}.png"))

    def heading(self):
        return self.js("return document.querySelector('main h2').textContent")

    def click_button(self, text, scope="document"):
        """Clicks the button whose text (or accessible name) is `text`, inside `scope`."""
        found = self.js(
            "const b = [...(" + scope + ").querySelectorAll('button, [role=switch]')].find(b =>"
            " b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0]);"
            "if (b) b.click(); return !!b;", text)
        assert found, f"no button {text!r}"

    def card(self, profile_id):
        return f"document.querySelector(`[data-profile-id='{profile_id}']`)"

    def count_on_card(self, profile_id):
        return self.js(f"const c = {self.card(profile_id)}; return c &&"
                       " c.querySelector('[data-testid=snapshot-count]').firstChild.textContent")

    def banner(self, kind, timeout=60.0):
        return self.wait("const b = document.querySelector(`[data-testid=banner][data-kind=${arguments[0]}]`);"
                         " return b && b.textContent", kind, timeout=timeout)

    def press(self, key):
        self.session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def bridge(self, cmd, args=None):
        return self.session.bridge(cmd, args)

    # --- the notch window ---
    def notch_state(self, script):
        self.session.switch_to(self.notch)
        try:
            return self.js(script)
        finally:
            self.session.switch_to(self.main)

    def notch_visible(self):
        return self.notch_state("return document.visibilityState") == "visible"


def children_of(parent):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def headless(desktop, commands):
    """Runs commands through the scripting interface on the desktop's data; answers by id."""
    lines = "".join(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n" for i, (cmd, args) in enumerate(commands))
    run = subprocess.run([BINARY, "--headless", "--no-scheduler"], input=lines, env=desktop.env, cwd=desktop.cwd,
                         capture_output=True, text=True, timeout=60, check=True)
    answers = {}
    for line in run.stdout.splitlines():
        message = json.loads(line)
        if "id" in message:
            answers[message["id"]] = message
    return [answers[i] for i in range(len(commands))]


def make_folder(root, name, files):
    folder = os.path.join(root, name)
    os.makedirs(folder)
    for file_name, size in files:
        with open(os.path.join(folder, file_name), "wb") as f:
            f.write(os.urandom(size))
    return folder


def screenshots(app, state):
    """The dashboard in both languages, light and dark, at both window sizes."""
    for language, short in (("zh-Hant", "zh"), ("en", "en")):
        for theme in ("light", "dark"):
            app.load(language, theme)
            for width, height in SIZES:
                app.size(width, height)
                app.shoot(f"dashboard-{state}-{short}-{theme}-{width}x{height}")
    app.size(*SIZES[0])


@pytest.fixture(scope="module")
def desktop():
    os.makedirs(ARTEFACTS, exist_ok=True)
    desktop = Desktop()
    desktop.start()
    yield desktop
    desktop.stop()


@pytest.fixture(scope="module")
def profiles(desktop):
    """Two profiles made through the scripting interface, filled in by the first test."""
    return {}


def test_the_empty_dashboard_invites_the_first_backup(desktop):
    app = App(desktop)
    try:
        app.load("zh-Hant", "light")
        assert app.heading() == "還沒有受保護的資料夾"
        assert app.js("return !!document.querySelector('[data-testid=profile-grid]')") is False
        assert "準備開始保護你的檔案" in app.js("return document.querySelector('main').textContent")
        # By keyboard: the add button opens the editor's dialog, Escape closes it and the focus
        # comes back to the button.
        app.js("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '開始加入保護').focus()")
        app.press("\ue007")  # Enter
        app.wait("return !!document.querySelector('[role=dialog]')")
        assert app.js("return document.querySelector('[role=dialog]').contains(document.activeElement)")
        app.press(ESCAPE)
        app.wait("return !document.querySelector('[role=dialog]') &&"
                 " document.activeElement.textContent.trim() === '開始加入保護'")
        screenshots(app, "empty")
        app.load("en", "light")
        assert app.heading() == "No Protected Folders Yet"
    finally:
        app.stop()


def test_profiles_made_through_the_scripting_interface_show_as_cards(desktop, profiles):
    root = desktop.root
    photos = make_folder(root, "照片", [("a.jpg", 30_000_000), ("b.jpg", 30_000_000), ("c.txt", 10)])
    docs = make_folder(root, "文件", [("report.txt", 2_000), ("notes.md", 300)])
    answers = headless(desktop, [
        ("add_profile", {"input": {"name": "照片", "source_path": photos, "target_type": "local",
                                   "target_path": os.path.join(root, "backup-photos"), "schedule_mode": "smart",
                                   "interval_minutes": 60, "enabled": True}}),
        ("add_profile", {"input": {"name": "文件", "source_path": docs, "target_type": "local",
                                   "target_path": os.path.join(root, "backup-docs"), "schedule_mode": "interval",
                                   "interval_minutes": 15, "enabled": True}}),
    ])
    assert all(a["ok"] for a in answers), answers
    profiles.update(photos=answers[0]["result"], docs=answers[1]["result"])

    app = App(desktop)
    profiles["app"] = app
    app.load("zh-Hant", "light")
    app.wait("return document.querySelectorAll('[data-profile-id]').length === 2")
    assert app.heading() == "已就緒，隨時可開始備份"
    cards = app.js("return [...document.querySelectorAll('[data-profile-id] h3')].map(h => h.textContent)")
    assert cards == ["照片", "文件"]
    assert "每 15 分鐘" in app.js(f"return {app.card(profiles['docs']['id'])}.textContent")
    screenshots(app, "two")
    app.load("zh-Hant", "light")


def test_a_backup_from_a_card_shows_its_progress_the_notch_and_the_result(desktop, profiles):
    app = profiles["app"]
    photos = profiles["photos"]["id"]
    assert app.count_on_card(photos) == "0"
    assert not app.notch_visible()
    # The notch page notes, on its own clock, when the result came and when its window went.
    app.notch_state("window.__done = null; window.__hidden = null;"
                    "addEventListener('harborkeep:notch-update', e => { if (e.detail.payload.status === 'done')"
                    " __done = performance.now(); });"
                    "document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden')"
                    " __hidden = performance.now(); });")
    app.js(f"[...{app.card(photos)}.querySelectorAll('button')].find(b => b.textContent.trim() === '備份').click()")
    app.wait("return !!document.querySelector('[data-testid=progress-panel]')", timeout=5)
    # Paused at once (the placeholder panel has the button too), the backup holds still at its
    # first checkpoint for the pictures, however fast this machine is.
    app.click_button("暫停")
    app.wait("const p = document.querySelector('[data-testid=progress-panel]');"
             " return p.textContent.includes('備份已暫停') && !p.textContent.includes('準備備份中...')", timeout=30)
    # The notch window is up for a backup this page started, and follows the pause.
    deadline = time.monotonic() + 10
    while not app.notch_visible():
        assert time.monotonic() < deadline, "the notch window did not show"
        time.sleep(0.1)
    app.session.switch_to(app.notch)
    assert app.js("return [innerWidth, innerHeight]") == [340, 76]
    app.wait("return !!document.querySelector('[data-testid=notch-pill] button[aria-label=\"繼續備份\"]')")
    app.painted()
    app.shoot("notch-pill-paused")
    app.session.switch_to(app.main)
    app.painted()
    app.shoot("progress-panel-paused")

    app.click_button("繼續")
    app.session.switch_to(app.notch)
    app.wait("return document.querySelector('[data-testid=notch-pill]').dataset.status !== 'paused'")
    app.painted(0.1)
    app.shoot("notch-pill")
    app.session.switch_to(app.main)
    app.shoot("progress-panel-resumed")

    done = app.banner("success")
    assert done.startswith("備份完成！已保存 3 個檔案"), done
    app.wait(f"return {app.card(photos)}.querySelector('[data-testid=snapshot-count]').firstChild.textContent === '1'")
    assert app.js("return !!document.querySelector('[data-testid=summary-ripple]')")
    app.wait("return !document.querySelector('[data-testid=progress-panel]')", timeout=5)
    # The notch window goes again about 3.5 s after the result.
    app.session.switch_to(app.notch)
    shown_for = app.wait("return __done !== null && __hidden !== null && (__hidden - __done) / 1000", timeout=10)
    app.session.switch_to(app.main)
    assert 3.0 < shown_for < 5.0, shown_for
    versions = app.bridge("list_snapshots", {"profileId": photos})["ok"]
    assert [v["file_count"] for v in versions] == [3]


def test_back_up_all_now_backs_up_every_enabled_profile(desktop, profiles):
    app = profiles["app"]
    app.click_button("立即備份全部")
    app.wait("return [...document.querySelectorAll('main button')].some(b => b.disabled &&"
             " b.textContent.startsWith('正在備份'))", timeout=5)
    app.wait("return [...document.querySelectorAll('main button')].some(b => !b.disabled &&"
             " b.textContent.trim() === '立即備份全部')", timeout=90)
    counts = {p["name"]: p["snapshot_count"] for p in app.bridge("get_profiles")["ok"]}
    assert counts == {"照片": 2, "文件": 1}
    app.wait(f"return {app.card(profiles['docs']['id'])}"
             ".querySelector('[data-testid=snapshot-count]').firstChild.textContent === '1'")
    assert app.banner("success").startswith("備份完成！已保存 2 個檔案")


def test_the_switch_turns_a_profile_off(desktop, profiles):
    app = profiles["app"]
    docs = profiles["docs"]["id"]
    app.js(f"{app.card(docs)}.querySelector('[role=switch]').click()")
    app.wait(f"return {app.card(docs)}.querySelector('[role=switch]').getAttribute('aria-checked') === 'false'")
    assert app.js(f"return {app.card(docs)}.querySelector('[role=switch]').getAttribute('aria-label')") == "已暫停自動備份"
    assert [p["enabled"] for p in app.bridge("get_profiles")["ok"]] == [True, False]
    app.wait("return document.querySelector('main').textContent.includes('自動保護中 · 1 個資料夾啟用')")


def test_removal_with_purge_deletes_the_versions(desktop, profiles):
    app = profiles["app"]
    docs = profiles["docs"]
    repository = os.path.join(docs["target_path"], "TidewatchRepo", docs["id"])
    assert os.path.isdir(repository)
    app.js(f"{app.card(docs['id'])}.querySelector('button[aria-label=\"移除保護\"]').click()")
    app.wait("return !!document.querySelector('[role=dialog]')")
    assert app.js("return document.querySelector('[role=dialog] h2').textContent") == "確定要停止保護「文件」嗎？"
    app.js("document.querySelector('[role=dialog] input[type=checkbox]').click()")
    app.wait("return document.querySelector('[role=dialog]').textContent.includes('移除並清理空間')")
    app.painted()
    app.shoot("removal-dialog")
    app.click_button("移除並清理空間", "document.querySelector('[role=dialog]')")
    assert app.banner("info", timeout=15) == "已移除「文件」並徹底清除所有歷史備份檔"
    app.wait("return document.querySelectorAll('[data-profile-id]').length === 1")
    assert [p["name"] for p in app.bridge("get_profiles")["ok"]] == ["照片"]
    assert not os.path.exists(repository)


def test_english_reaches_the_notch_pill_and_dark_mode_darkens_the_page(desktop, profiles):
    app = profiles["app"]
    try:
        assert app.notch_state("return document.querySelector('[data-testid=notch-pill]').title") == \
            "點擊打開 Harborkeep 主視窗"
        # What the main page's language switch does: it stores the choice; the notch page hears it.
        app.js("localStorage.setItem('hk.language.v1', 'en')")
        deadline = time.monotonic() + 10
        while app.notch_state("return document.querySelector('[data-testid=notch-pill]').title") != \
                "Click to open Harborkeep":
            assert time.monotonic() < deadline, "the notch pill kept its language"
            time.sleep(0.1)

        app.load("en", "dark")
        app.painted()
        assert app.js("return document.documentElement.classList.contains('dark')")
        assert app.js("return getComputedStyle(document.body).backgroundColor") == "rgb(26, 29, 36)"
        assert app.heading().startswith("Last Backup: ")
        assert app.js("return document.querySelector('main').textContent.includes('Auto Protection Active · 1 enabled')")
        app.shoot("dashboard-after-en-dark-1280x820")
        app.load("en", "light")
        assert not app.js("return document.documentElement.classList.contains('dark')")
        assert app.js("return getComputedStyle(document.body).backgroundColor") == "rgb(244, 245, 248)"
    finally:
        app.stop()
