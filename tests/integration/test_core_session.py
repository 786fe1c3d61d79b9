"""A realistic first session through the scripting interface: profiles, the log, operation
control, the desktop's own events, and what survives a restart."""

import json
import os
import re

from harness import Headless


def new_profile(source, target, **overrides):
    profile = {"name": "", "source_path": source, "target_type": "local", "target_path": target,
               "interval_minutes": 60, "enabled": True}
    profile.update(overrides)
    return profile


def test_first_session_end_to_end(app, tmp_path):
    photos = tmp_path / "Photos"
    photos.mkdir()
    backups = tmp_path / "Backups"
    h = app()

    logs = h.call("get_logs")
    assert [(l["level"], l["message"]) for l in logs] == [("INFO", "Harborkeep 已啟動，已載入本機保護設定")]
    assert h.call("get_profiles") == []

    p = h.call("add_profile", input=new_profile(f" {photos}/ ", str(backups), target_type="LOCAL"))
    assert p["name"] == "Photos" and p["target_type"] == "local" and p["schedule_mode"] == "smart"
    assert re.fullmatch(r"prof-\d{17}", p["id"])
    assert list(p) == ["id", "name", "source_path", "target_type", "target_path", "schedule_mode",
                       "interval_minutes", "enabled", "created_at", "last_snapshot_at",
                       "snapshot_count", "max_snapshots", "target_online", "is_system_disk"]
    assert p["target_online"] is True

    assert h.error("add_profile", input=new_profile(f"{photos}/", str(backups))) == \
        "這個路徑已經在保護清單中了，不需要重複加入"
    assert h.error("add_profile", input={"name": "x"}).startswith("命令 add_profile 的參數 input 無效：")

    changed = h.call("update_profile", input={
        "profile_id": p["id"], "name": "", "target_type": "local", "target_path": str(backups),
        "schedule_mode": "interval", "interval_minutes": 15, "max_snapshots": 3})
    assert changed["name"] == "Photos" and changed["max_snapshots"] == 3

    assert h.call("toggle_profile", profileId=p["id"])["enabled"] is False
    assert h.error("toggle_profile", profileId="prof-00000000000000000") == "找不到指定的設定檔"

    for command in ("pause_operation", "resume_operation", "cancel_operation"):
        assert h.call(command) is None

    stored = json.loads((h.data_dir / "profiles.json").read_text())
    assert [s["id"] for s in stored] == [p["id"]] and stored[0]["enabled"] is False

    messages = [(l["level"], l["message"]) for l in h.call("get_logs")]
    assert messages[1:] == [
        ("INFO", f"已新增保護資料夾：「Photos」（來源：{photos}/ → 目標：[local] {backups}）"),
        ("INFO", "已更新保護設定：「Photos」（模式：interval，間隔：15 分鐘）"),
        ("INFO", "已暫停自動排程：「Photos」"),
        ("INFO", "使用者已暫停目前備份作業"),
        ("INFO", "使用者已恢復執行備份作業"),
        ("WARN", "使用者已要求取消目前備份作業"),
    ]
    assert h.close() == 0

    # The next run starts from the stored list, with a fresh log.
    again = app()
    profiles = again.call("get_profiles")
    assert [x["id"] for x in profiles] == [p["id"]] and profiles[0]["interval_minutes"] == 15
    assert len(again.call("get_logs")) == 1
    assert again.call("delete_profile", profileId=p["id"]) is None  # purgeBackups left out
    assert again.call("get_logs")[-1]["message"] == "已停止保護「Photos」（已備份的歷史檔案仍安全保留）"
    assert again.close() == 0


def test_protocol_errors_do_not_stop_the_driver(app):
    h = app()
    h.send_raw("this is not json")
    h.send_raw('{"id": "a", "args": {}}')
    h.send_raw('[1, 2]')
    h.send({"id": "b", "cmd": "no_such_command"})
    h.send({"id": {"nested": True}, "cmd": "get_profiles"})
    assert h.wait_answer("a")["error"] == "缺少 cmd 欄位，或 cmd 不是文字"
    assert h.wait_answer("b")["error"] == "未知的命令：no_such_command"
    assert h.wait_answer({"nested": True}) == {"id": {"nested": True}, "ok": True, "result": []}
    without_id = [l for l in h.lines if l.get("id") is None and "ok" in l]
    assert len(without_id) == 2 and all(not l["ok"] for l in without_id)
    assert h.close() == 0


def test_windows_tray_and_quit(app):
    h = app("--minimized")
    h.sync()
    created = {c["label"]: c for c in h.shell_calls("create_window")}
    assert created["main"]["visible"] and not created["notch"]["visible"]
    assert created["notch"]["width"] == 340 and created["notch"]["height"] == 76
    tray = h.shell_calls("create_tray")[0]
    assert tray["icon"]["frame"] == 0 and "rgba" in tray
    assert tray["id"] == "main-tray" and tray["tooltip"] == "Harborkeep · 自動保護中"
    assert tray["menu"] == [{"id": "show_main", "text": "打開 Harborkeep"},
                            {"id": "quit_app", "text": "結束 Harborkeep"}]
    # --minimized hides the main window before the tray is built.
    calls = [c["shell"] for c in h.shell_calls()]
    assert calls.index("hide_window") < calls.index("create_tray")

    assert h.user("close_window", label="main")["result"] == {"prevented": True}
    assert h.user("close_window", label="notch")["result"] == {"prevented": False}
    before = len(h.shell_calls())
    h.user("tray_click")
    assert [c["shell"] for c in h.shell_calls()[before:]] == \
        ["unminimize_window", "show_window", "focus_window"]
    h.user("menu_item", item="no_such_item")
    h.call("show_main_window")

    preview = h.root / "tmp" / f"harborkeep-{os.geteuid()}" / "tidewatch-preview"
    (preview / "x").mkdir(parents=True)
    h.user("menu_item", item="quit_app")
    assert h.close() == 0
    assert h.shell_calls("exit") == [{"shell": "exit", "code": 0}]
    assert not preview.exists()


def test_unreadable_profiles_file_is_kept_aside(app):
    h = app()
    h.data_dir.mkdir(parents=True, exist_ok=True)
    h.close()
    original = '[{"id": "prof-1", "name": "typo",}]'
    (h.data_dir / "profiles.json").write_text(original)

    again = app()
    assert again.call("get_profiles") == []
    assert (again.data_dir / "profiles.json").read_text() == original  # loading never rewrites
    again.call("add_profile", input=new_profile("/srv/photos", "/srv/backups"))
    kept = [f for f in os.listdir(again.data_dir) if f.startswith("profiles.json.unreadable-")]
    assert len(kept) == 1 and (again.data_dir / kept[0]).read_text() == original
    assert again.close() == 0


def test_development_checkout_keeps_data_beside_the_shell_folder(tmp_path):
    checkout = tmp_path / "checkout"
    (checkout / "desktop").mkdir(parents=True)
    (checkout / "package.json").write_text("{}")
    h = Headless(tmp_path, args=("--no-scheduler",), cwd=checkout / "desktop")
    try:
        h.call("add_profile", input=new_profile("/srv/photos", "/srv/backups"))
        assert h.close() == 0
    finally:
        h.kill()
    assert (checkout / "data" / "profiles.json").exists()
    assert not h.data_dir.exists()
