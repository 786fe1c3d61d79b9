"""The timeline on the real application: two versions made by a headless run on the same data
directory (one file changed, one deleted, one added in between), then in the window: the card's
counts and the changed-only list, a preview through a recording opener, a deleted file recovered
from the previous version, the older version restored into a new folder the core picks (the
native folder dialog cancelled) and over the original folder after two confirmations.
Screenshots in both languages go to $HARBORKEEP_ARTEFACTS."""

import json
import os
import re
import subprocess
import time

import pytest

from webdriver import Desktop, WebDriverError, needs_desktop

BINARY = os.environ.get("HARBORKEEP_BIN", "")
ARTEFACTS = os.environ.get("HARBORKEEP_ARTEFACTS") or os.path.join(os.getcwd(), "e2e-artefacts")
CHEAP = {"HARBORKEEP_STANDIN_CHEAP_KDF": "1"}

OLDER = {"keep.txt": b"kept as it is\n", "edit.txt": b"first draft\n", "sub/gone.txt": b"\x00\x01 bytes of a file that goes\n"}
NEWER = {"keep.txt": OLDER["keep.txt"], "edit.txt": b"second draft, a little longer\n", "new.txt": b"arrived later\n"}


pytestmark = needs_desktop("gdbus", "xdotool", debian="webkit2gtk-driver xvfb dbus xdotool")


def write_tree(root, files):
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def read_tree(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def headless(desktop, *requests):
    lines = "".join(json.dumps({"id": i, **r}, ensure_ascii=False) + "\n" for i, r in enumerate(requests))
    done = subprocess.run([BINARY, "--headless", "--no-scheduler"], input=lines, capture_output=True,
                          text=True, cwd=desktop.cwd, env=desktop.env, timeout=120)
    assert done.returncode == 0, done.stderr
    answers = {a["id"]: a for a in map(json.loads, done.stdout.splitlines()) if "ok" in a}
    for i in range(len(requests)):
        assert answers[i]["ok"], answers[i]
    return [answers[i]["result"] for i in range(len(requests))]


@pytest.fixture(scope="module")
def app():
    os.makedirs(ARTEFACTS, exist_ok=True)
    desktop = Desktop()
    # The desktop's default application, recording what it was asked to open.
    tools = os.path.join(desktop.root, "bin")
    os.makedirs(tools)
    opened = os.path.join(desktop.root, "opened.txt")
    with open(os.path.join(tools, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
    desktop.env.update(CHEAP, PATH=f"{tools}:{desktop.env.get('PATH', '/usr/bin:/bin')}")
    desktop.start()

    source = os.path.join(desktop.root, "home", "Documents")
    write_tree(source, OLDER)
    profile, _ = headless(desktop, {"cmd": "add_profile", "args": {"input": {
        "name": "文件", "source_path": source, "target_type": "local",
        "target_path": os.path.join(desktop.root, "backup"), "schedule_mode": "manual",
        "interval_minutes": 60, "enabled": True}}}, {"cmd": "get_logs"})
    older = headless(desktop, {"cmd": "trigger_snapshot", "args": {"profileId": profile["id"]}})[0]
    time.sleep(1.1)  # the next version's name carries another second
    write_tree(source, {k: v for k, v in NEWER.items() if k != "keep.txt"})
    os.remove(os.path.join(source, "sub", "gone.txt"))
    newer = headless(desktop, {"cmd": "trigger_snapshot", "args": {"profileId": profile["id"]}})[0]

    session = desktop.session(BINARY, ["--automation"])
    try:
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')")
        yield {"desktop": desktop, "session": session, "profile": profile, "source": source,
               "older": older, "newer": newer, "opened": opened}
    finally:
        session.end()
        kill_app(desktop)
        desktop.stop()


def kill_app(desktop):
    """The application, by the process id in its tray item's bus name, if it is still there."""
    names = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                           env=desktop.env, capture_output=True, text=True, timeout=10).stdout
    for name in re.findall(r"'org\.kde\.StatusNotifierItem-(\d+)-1'", names):
        try:
            os.kill(int(name), 9)
        except ProcessLookupError:
            pass


# --- the page, driven as a person would -------------------------------------------------------

def open_timeline(s, profile_id, language):
    """Reloads the page in `language` and opens the profile's timeline from its card."""
    # The reload comes after the script has answered; the old document is marked to tell it apart.
    s.execute("localStorage.setItem('hk.language.v1', arguments[0]); window.__before_reload = true;"
              "setTimeout(() => location.reload(), 0)", language)
    deadline = time.monotonic() + 20
    while True:
        try:
            s.wait_for("return !window.__before_reload && document.readyState === 'complete'"
                       " && !!document.querySelector(`[data-profile-id='${arguments[0]}']`)", profile_id, timeout=20)
            break
        except WebDriverError:  # asked while the old document was going away
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    s.execute("document.querySelector(`[data-profile-id='${arguments[0]}']`).click()", profile_id)


def wait_list(s, version_id):
    return s.wait_for("const l = document.querySelector('[data-testid=file-list]');"
                      "return l && l.dataset.ready === 'true' && l.dataset.version === arguments[0]"
                      " && [...l.querySelectorAll('[role=listitem]')].map(r => [r.dataset.path, r.dataset.status])"
                      " || (l && l.dataset.ready === 'true' && l.dataset.version === arguments[0] && l.textContent)",
                      version_id, timeout=20)


def click(s, text, within="document"):
    """Clicks the button whose text (trimmed) is `text`."""
    clicked = s.execute(f"const b = [...({within}).querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);"
                        "if (b) b.click(); return !!b", text)
    assert clicked, f"no button {text!r}"


def row_button(s, path, text):
    click(s, text, within=f"document.querySelector(`[role=listitem][data-path='{path}']`)")


def dialog_text(s):
    return s.execute("const d = document.querySelector('[role=dialog]'); return d && d.textContent")


def cancel_folder_dialog(desktop, title_part):
    """The native folder dialog: waits for its window, then presses Escape in it."""
    found = subprocess.run(["xdotool", "search", "--sync", "--name", title_part], env=desktop.env,
                           capture_output=True, text=True, timeout=20)
    window = found.stdout.split()[-1]
    subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Escape"], env=desktop.env,
                   check=True, timeout=20)


def result_destination(s):
    return s.wait_for("const d = document.querySelector('[data-testid=restore-destination]'); return d && d.textContent",
                      timeout=60)


def shot(s, name):
    time.sleep(0.4)  # the card's slide-in and the dialogs' entrance have ended
    # Two frames painted since, so that the picture is of this state.
    s.execute_async("const done = arguments[arguments.length - 1];"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
    s.screenshot(os.path.join(ARTEFACTS, name))


# --- the journey ------------------------------------------------------------------------------

def test_the_card_counts_the_changes_and_the_list_narrows_to_them(app):
    s = app["session"]
    open_timeline(s, app["profile"]["id"], "zh-Hant")
    rows = wait_list(s, app["newer"]["id"])
    assert rows == [["new.txt", "added"], ["edit.txt", "modified"], ["sub/gone.txt", "deleted"], ["keep.txt", "unchanged"]]
    card = s.execute("return document.querySelector('[data-testid=version-card]').textContent")
    assert "第 2 / 2 版" in card and "3 個檔案" in card and "去重加密" in card
    assert s.execute("return document.querySelector('[data-testid=change-figures]').textContent") == "+1 新增~1 修改−1 刪除"
    shot(s, "timeline-zh.png")
    click(s, "僅看變動 (3)")
    s.wait_for("return document.querySelectorAll('[role=listitem]').length === 3")
    assert [r[1] for r in wait_list(s, app["newer"]["id"])] == ["added", "modified", "deleted"]
    shot(s, "timeline-changed-zh.png")


def test_a_preview_opens_the_version_of_the_file_with_the_desktop_application(app):
    s = app["session"]
    row_button(s, "edit.txt", "預覽")
    deadline = time.monotonic() + 20
    while not os.path.exists(app["opened"]) and time.monotonic() < deadline:
        time.sleep(0.1)
    with open(app["opened"]) as f:
        opened = f.read().split("\n")[0]
    assert opened.endswith(os.path.join(app["newer"]["id"], "edit.txt"))
    with open(opened, "rb") as f:
        assert f.read() == NEWER["edit.txt"]
    s.wait_for("return [...document.querySelectorAll('[data-path=\"edit.txt\"] button')].some(b => b.textContent.trim() === '預覽' && !b.disabled)")


def test_a_deleted_file_comes_back_from_the_previous_version(app):
    s, desktop = app["session"], app["desktop"]
    row_button(s, "sub/gone.txt", "從上一版救回")
    s.wait_for("return !!document.querySelector('[role=dialog]')")
    assert "選擇單檔還原方式" in dialog_text(s) and "檔案：sub/gone.txt" in dialog_text(s)
    shot(s, "restore-file-zh.png")
    click(s, "選擇新位置並還原")
    cancel_folder_dialog(desktop, "取消則自動建立新資料夾")
    destination = result_destination(s)
    assert os.path.basename(os.path.dirname(destination)).startswith("Documents_單檔還原_")
    with open(destination, "rb") as f:
        assert f.read() == OLDER["sub/gone.txt"]
    assert "還原完成！共還原 1 個檔案" in dialog_text(s)
    shot(s, "result-zh.png")
    click(s, "完成")
    s.wait_for("return !document.querySelector('[role=dialog]')")


def test_the_older_version_restores_into_a_new_folder_byte_for_byte(app):
    s, desktop = app["session"], app["desktop"]
    click(s, "全部 (3)")
    s.execute("document.querySelector('button[aria-label=\"上一個較早版本\"]').click()")
    wait_list(s, app["older"]["id"])
    assert s.execute("return document.querySelector('[data-testid=version-card]').dataset.direction") == "prev"
    click(s, "還原此版本")
    s.wait_for("return !!document.querySelector('[role=dialog]')")
    assert "選擇版本還原方式" in dialog_text(s)
    shot(s, "restore-version-zh.png")
    click(s, "選擇新位置並還原")
    cancel_folder_dialog(desktop, "取消則自動建立新資料夾")
    destination = result_destination(s)
    assert os.path.basename(destination).startswith("Documents_還原_")
    assert read_tree(destination) == OLDER
    click(s, "完成")


def test_overwriting_takes_two_confirmations_and_brings_the_source_back_to_that_version(app):
    s = app["session"]
    click(s, "還原此版本")
    s.wait_for("return !!document.querySelector('[role=dialog]')")
    s.execute("[...document.querySelectorAll('[role=radio]')].find(t => t.textContent.includes('覆蓋回原資料夾')).click()")
    s.wait_for("return document.querySelector('[data-testid=overwrite-warning]')")
    shot(s, "restore-overwrite-zh.png")
    click(s, "確認要覆蓋原資料夾")
    assert "最後確認" in s.execute("return document.querySelector('[data-testid=overwrite-warning]').textContent")
    assert read_tree(app["source"]) != OLDER  # nothing happened yet
    shot(s, "restore-overwrite-final-zh.png")
    click(s, "我了解，立即覆蓋還原")
    assert result_destination(s) == app["source"]
    assert read_tree(app["source"]) == OLDER
    click(s, "完成")


def test_the_screens_in_english(app):
    s, desktop = app["session"], app["desktop"]
    open_timeline(s, app["profile"]["id"], "en")
    wait_list(s, app["newer"]["id"])
    assert s.execute("return document.querySelector('[data-testid=change-figures]').textContent") == "+1 added~1 modified−1 deleted"
    shot(s, "timeline-en.png")
    row_button(s, "sub/gone.txt", "Recover")
    s.wait_for("return !!document.querySelector('[role=dialog]')")
    shot(s, "restore-file-en.png")
    s.execute("[...document.querySelectorAll('[role=radio]')].find(t => t.textContent.includes('Overwrite Original')).click()")
    click(s, "Confirm Overwrite")
    shot(s, "restore-overwrite-final-en.png")
    s.execute("[...document.querySelectorAll('[role=radio]')].find(t => t.textContent.includes('Restore to New Folder')).click()")
    click(s, "Choose Folder & Restore")
    cancel_folder_dialog(desktop, "cancel to auto-create")
    result_destination(s)
    assert "Restore Complete! (1 files)" in dialog_text(s)
    shot(s, "result-en.png")
    click(s, "Done")
    s.execute("localStorage.setItem('tdw_theme_mode', 'dark')")
    open_timeline(s, app["profile"]["id"], "en")
    wait_list(s, app["newer"]["id"])
    shot(s, "timeline-en-dark.png")
    s.execute("localStorage.setItem('tdw_theme_mode', 'light')")


def test_reading_commands_answer_a_fetch_and_no_other_command_does(app):
    s = app["session"]
    # The page's worker fetches from its own origin only when the page knows it is there.
    assert s.execute("return location.origin") == "app://localhost"
    fetch = ("const done = arguments[arguments.length - 1];"
             "fetch('/bridge/' + arguments[0] + '?args=' + encodeURIComponent(JSON.stringify(arguments[1])))"
             ".then(r => r.text().then(t => done([r.status, t])), e => done(['failed', String(e)]));")
    status, body = s.execute_async(fetch, "list_snapshot_files", {"profileId": app["profile"]["id"], "snapshotId": app["older"]["id"]})
    assert status == 200
    assert json.loads(body) == app["older"]["files"]
    assert s.execute_async(fetch, "list_snapshot_files", {"profileId": app["profile"]["id"], "snapshotId": "snap-none"}) == [
        422, "找不到指定的快照版本：snap-none"]
    assert s.execute_async(fetch, "delete_profile", {"profileId": app["profile"]["id"]}) == [
        422, "指令 delete_profile 不能以網址讀取"]
    assert s.bridge("get_profiles")["ok"][0]["id"] == app["profile"]["id"]
