"""The profile editor in the real application: a folder typed in, its destination tested and
saved; the profile changed to daily with at most 15 versions and read back from profiles.json;
a real mounted disk in the drive list; the cloud panel listing a remote of the application's
own rclone.conf, and a sign-in answered by a recording stand-in for rclone. Screenshots of
both steps and of the edit form, in both languages, go to $HARBORKEEP_ARTEFACTS."""

import json
import os
import secrets
import shutil
import subprocess

import pytest

from webdriver import Desktop, WebDriverError, needs_desktop

BINARY = os.environ.get("HARBORKEEP_BIN", "")
ARTEFACTS = os.environ.get("HARBORKEEP_ARTEFACTS") or os.path.join(os.getcwd(), "e2e-artefacts")
RCLONE = shutil.which("rclone")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


pytestmark = needs_desktop("rclone", debian="webkit2gtk-driver xvfb dbus rclone")

# Stands in for rclone where it would open a browser: `config create` is recorded, waits as a
# sign-in would until the test lets it go (a file appears), and writes the remote into the
# configuration it was given. Every other call is recorded and handed to the real rclone.
STAND_IN = """#!/usr/bin/env python3
import json, os, sys, time
args = sys.argv[1:]
with open({log!r}, "a") as out:
    out.write(json.dumps(args) + "\\n")
if args[:2] == ["config", "create"]:
    name, kind = args[2], args[3]
    config = args[args.index("--config") + 1]
    for _ in range(600):
        if os.path.exists({release!r}):
            break
        time.sleep(0.1)
    with open(config, "a") as out:
        out.write("\\n[%s]\\ntype = %s\\n" % (name, kind))
    sys.exit(0)
os.execv({rclone!r}, ["rclone"] + args)
"""


def mount_disk():
    """A small tmpfs under /media, one of the folders where Linux mounts volumes; None where
    mounting is refused."""
    point = f"/media/e2e-disk-{secrets.token_hex(3)}"
    try:
        os.makedirs(point)
    except OSError:
        return None
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", point],
                          capture_output=True, text=True)
    if done.returncode != 0:
        os.rmdir(point)
        return None
    return point


def unmount_disk(point):
    subprocess.run(["umount", point], capture_output=True)
    try:
        os.rmdir(point)
    except OSError:
        pass


@pytest.fixture(scope="module")
def app():
    os.makedirs(ARTEFACTS, exist_ok=True)
    desktop = Desktop()
    data_dir = os.path.join(desktop.env["XDG_DATA_HOME"], "Harborkeep")
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "rclone.conf"), "w") as conf:
        conf.write("[e2elocal]\ntype = local\n")
    # Outside a development checkout the application looks for its programs only beside its
    # executable: a copy of it runs here, with the stand-in rclone and the built engine.
    log = os.path.join(desktop.root, "rclone-calls.jsonl")
    app_dir = os.path.join(desktop.root, "app")
    binaries = os.path.join(app_dir, "binaries")
    os.makedirs(binaries)
    binary = os.path.join(app_dir, "harborkeep")
    shutil.copy2(BINARY, binary)
    engine = os.path.join(os.path.dirname(BINARY), "binaries", "kopia")
    if os.path.exists(engine):
        os.symlink(os.path.realpath(engine), os.path.join(binaries, "kopia"))
    stand_in = os.path.join(binaries, "rclone")
    with open(stand_in, "w") as script:
        script.write(STAND_IN.format(log=log, release=os.path.join(desktop.root, "sign-in-done"),
                                     rclone=os.path.realpath(RCLONE)))
    os.chmod(stand_in, 0o755)
    disk = mount_disk()
    session = None
    try:
        desktop.start()
        session = desktop.session(binary, ["--automation"])
        main_window(session)
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')")
        use_language(session, "zh-Hant")
        yield Editor(desktop, session, data_dir, log, disk)
    finally:
        if session:
            session.end()
        name = None
        try:
            name = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.ListNames"], env=desktop.env,
                                  capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired):
            pass
        for word in (name or "").split("'"):
            if word.startswith("org.kde.StatusNotifierItem-"):
                try:
                    os.kill(int(word.split("-")[1]), 9)
                except (ProcessLookupError, ValueError):
                    pass
        desktop.stop()
        if disk:
            unmount_disk(disk)


def main_window(session):
    for handle in session.handles():
        session.switch_to(handle)
        if session.execute("return new URLSearchParams(location.search).get('mode')") != "notch":
            return


def use_language(session, language, theme="light"):
    """Stores the choices and loads the page again (through WebDriver, which waits for it)."""
    address = session.execute("localStorage.setItem('hk.language.v1', arguments[0]);"
                              "localStorage.setItem('tdw_theme_mode', arguments[1]); return location.href",
                              language, theme)
    session.call("POST", "/url", {"url": address})
    session.wait_for("return document.documentElement.lang === arguments[0] && !!document.querySelector('h1')",
                     language)


class Editor:
    """The page as a user reaches it: elements found by what they show, clicked and typed into
    through WebDriver."""

    def __init__(self, desktop, session, data_dir, log, disk):
        self.desktop, self.session, self.data_dir, self.log, self.disk = desktop, session, data_dir, log, disk

    def find(self, xpath, timeout=10.0):
        self.session.wait_for("return !!document.evaluate(arguments[0], document, null,"
                              " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
                              xpath, timeout=timeout)
        return self.session.call("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]

    def button(self, text, within="//div[@role='dialog']", exact=False):
        test = f"normalize-space(.)={quote(text)}" if exact else f"contains(normalize-space(.), {quote(text)})"
        return self.find(f"{within}//button[{test}]")

    def click(self, text, within="//div[@role='dialog']", exact=False):
        self.session.call("POST", f"/element/{self.button(text, within, exact)}/click", {})

    def click_label(self, label):
        self.session.call("POST", f"/element/{self.find(f'//button[@aria-label={quote(label)}]')}/click", {})

    def type(self, label, text):
        field = self.find(f"//div[@role='dialog']//input[@aria-label={quote(label)}]")
        self.session.call("POST", f"/element/{field}/clear", {})
        self.session.call("POST", f"/element/{field}/value", {"text": text})
        return field

    def value(self, label):
        return self.session.execute(
            "return document.querySelector(`[role=dialog] input[aria-label='${arguments[0]}']`).value", label)

    def pressed(self):
        return self.session.execute(
            "return [...document.querySelectorAll('[role=dialog] button[aria-pressed=true]')]"
            ".map(b => b.textContent.trim())")

    def banner(self, kind, text):
        """Waits for a banner of that kind with that text (an earlier one may still be shown)."""
        try:
            self.session.wait_for(
                "const n = document.querySelector(`[data-testid=banner][data-kind=${arguments[0]}]`);"
                " return n && n.textContent === arguments[1]", kind, text, timeout=15)
        except AssertionError:
            shown = self.session.execute(
                "const n = document.querySelector('[data-testid=banner]'); return n && [n.dataset.kind, n.textContent]")
            raise AssertionError(f"no {kind} banner {text!r}; shown: {shown}") from None

    def check_result(self):
        return self.session.wait_for(
            "const n = document.querySelector('[data-testid=check-result]');"
            " return n && n.textContent && [n.dataset.ok, n.textContent]")

    def press_escape(self):
        self.session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})

    def dialog_closed(self):
        self.session.wait_for("return !document.querySelector('[role=dialog]')")

    def open_add(self):
        self.click("加入保護" if self.lang() == "zh-Hant" else "Add Backup", within="//header")
        self.find("//div[@role='dialog']")

    def lang(self):
        return self.session.execute("return document.documentElement.lang")

    def shot(self, name):
        # The web view paints on rendering updates, which can pause for seconds under Xvfb:
        # wait for real frames, and for the choices' transitions to end, before the picture.
        self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const frame = () => new Promise(r => requestAnimationFrame(() => r()));"
            "frame().then(frame).then(() => new Promise(r => setTimeout(r, 300))).then(frame).then(frame)"
            ".then(() => done(true));")
        self.session.screenshot(os.path.join(ARTEFACTS, name))

    def rclone_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]


def quote(text):
    """An XPath string literal for any text."""
    if "'" not in text:
        return f"'{text}'"
    return "concat('" + "', \"'\", '".join(text.split("'")) + "')"


def test_a_typed_folder_is_tested_saved_and_shown(app):
    source = os.path.join(app.desktop.root, "照片")
    os.makedirs(source)
    target = os.path.join(app.desktop.root, "backup")
    app.open_add()
    assert "個人重要資料" in " ".join(app.pressed())
    app.shot("editor-step1-zh.png")

    app.click("指定資料夾")
    app.type("要保護的資料夾", source)
    app.type("顯示名稱（選填，預設使用資料夾名稱）", "照片")
    app.click("下一步")
    app.find("//div[@role='dialog']//*[normalize-space(.)='已選擇：照片']")
    # Typed with trailing spaces: the test takes them as they are, the save trims them.
    app.type("備份目的地路徑", target + "  ")
    app.click("測試")
    assert app.check_result() == ["true", "目標資料夾尚未建立，首次備份時將自動建立"]
    logs = app.session.bridge("get_logs")["ok"]
    assert any(e["message"].startswith(f"目的地檢查 [local] {target}   → ") for e in logs), logs[-3:]
    app.shot("editor-step2-zh.png")

    app.click("開始保護")
    app.banner("success", "已開始保護「照片」")
    app.dialog_closed()
    app.session.wait_for("return [...document.querySelectorAll('[data-profile-id]')]"
                         ".some(e => e.querySelector('h3').textContent === '照片')")
    profile = next(p for p in app.session.bridge("get_profiles")["ok"] if p["name"] == "照片")
    assert (profile["source_path"], profile["target_type"], profile["target_path"]) == (source, "local", target)
    assert (profile["schedule_mode"], profile["interval_minutes"], profile["enabled"]) == ("smart", 60, True)
    app.shot("editor-saved-zh.png")


def test_the_profile_changes_to_daily_with_at_most_15_versions(app):
    profile_id = app.session.execute(
        "return [...document.querySelectorAll('[data-profile-id]')]"
        ".find(e => e.querySelector('h3').textContent === '照片').dataset.profileId")
    gear = app.find(f"//li[@data-profile-id='{profile_id}']//button[@aria-label='編輯頻率與設定']")
    app.session.call("POST", f"/element/{gear}/click", {})
    app.find("//div[@role='dialog']//h2[normalize-space(.)='編輯保護設定']")
    assert sorted(app.pressed()) == ["智慧自動推薦 · 有變動才備份", "智慧預設", "硬碟"]
    app.click("每天一次")
    app.click("最多 15 版")
    app.shot("editor-edit-zh.png")
    app.click("儲存設定")
    app.banner("success", "已更新「照片」的備份設定")
    app.dialog_closed()
    # Focus is back on the gear the form was opened from.
    assert app.session.execute("return document.activeElement.getAttribute('aria-label')") == "編輯頻率與設定"

    with open(os.path.join(app.data_dir, "profiles.json")) as f:
        stored = json.load(f)
    profiles = stored if isinstance(stored, list) else stored.get("profiles", [])
    saved = next(p for p in profiles if p["id"] == profile_id)
    assert (saved["schedule_mode"], saved["interval_minutes"], saved["max_snapshots"]) == ("interval", 1440, 15)
    assert saved["name"] == "照片"


def test_a_mounted_disk_is_listed_and_chosen_as_the_source(app):
    if not app.disk:
        pytest.skip("mounting a tmpfs under /media was refused here (needs root and mount rights)")
    volume = os.path.basename(app.disk)
    app.open_add()
    app.click("整顆磁碟")
    app.click(app.disk)
    assert f"{volume}（外接／資料碟）{app.disk}" in app.pressed()
    app.shot("editor-disks-zh.png")
    app.click("下一步")
    app.find(f"//div[@role='dialog']//*[normalize-space(.)='已選擇：{volume}（外接／資料碟）']")
    # Kept away from the scheduler: the little disk is a source here, not a place to fill.
    app.type("備份目的地路徑", os.path.join(app.desktop.root, "disk-backup"))
    app.click("僅手動")
    app.click("開始保護")
    app.banner("success", f"已開始保護「{volume}（外接／資料碟）」")
    saved = next(p for p in app.session.bridge("get_profiles")["ok"] if p["source_path"] == app.disk)
    assert (saved["name"], saved["schedule_mode"]) == (f"{volume}（外接／資料碟）", "manual")


def test_the_cloud_panel_lists_the_app_s_remote_and_signs_in(app):
    app.open_add()
    app.click("下一步")  # the home folder
    app.click("雲端")
    assert app.value("備份目的地路徑") == "gdrive:Harborkeep"
    app.click("e2elocal (local)")
    assert app.value("備份目的地路徑") == "e2elocal:Harborkeep"
    app.click("測試")
    ok, message = app.check_result()
    assert ok == "true" and message.startswith("雲端硬碟連線驗證成功"), message
    app.shot("editor-cloud-zh.png")

    app.click("Dropbox")
    app.banner("info", "已開啟瀏覽器，請在網頁完成雲端帳號登入授權...")
    app.button("授權中...")
    assert app.session.execute(
        "return [...document.querySelectorAll('[role=dialog] button')]"
        ".filter(b => /Google Drive|OneDrive|授權中/.test(b.textContent)).map(b => b.disabled)") == [True, True, True]
    app.shot("editor-cloud-authorizing-zh.png")
    open(os.path.join(app.desktop.root, "sign-in-done"), "w").close()
    app.banner("success", "雲端帳號「dropbox」已成功授權連接！")
    app.button("dropbox (dropbox)")
    assert app.value("備份目的地路徑") == "dropbox:Harborkeep"
    creates = [c for c in app.rclone_calls() if c[:2] == ["config", "create"]]
    assert creates == [["config", "create", "dropbox", "dropbox", "--config",
                        os.path.join(app.data_dir, "rclone.conf")]]
    app.press_escape()
    app.dialog_closed()


def test_english_and_dark_screens(app):
    use_language(app.session, "en")
    app.open_add()
    app.shot("editor-step1-en.png")
    app.click("Specific Folder")
    app.type("Folder to protect", os.path.join(app.desktop.root, "a-folder-with-a-very-long-name-" + "x" * 120))
    app.click("Next")
    app.click("Cloud")
    app.find("//div[@role='dialog']//button[contains(., 'e2elocal (local)')]")
    app.shot("editor-step2-en.png")
    app.click("Back", exact=True)
    app.click("Cancel", exact=True)
    app.dialog_closed()

    use_language(app.session, "en", theme="dark")
    app.click_label("Edit schedule & settings")
    app.find("//div[@role='dialog']//h2[normalize-space(.)='Edit Backup Settings']")
    app.shot("editor-edit-en-dark.png")
    try:
        app.session.call("POST", "/window/rect", {"width": 800, "height": 600})
        app.shot("editor-edit-en-dark-800x600.png")
    except WebDriverError:
        pass  # a window manager-less display may refuse the resize; the picture is a bonus

