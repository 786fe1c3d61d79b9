"""The scheduler inside `harborkeep --headless`: a destination that is away is waited for
quietly, and the look after it comes back starts the catch-up backup of even a "manual"
profile, once."""

import json
import time

WAITING = "「相片」的目標硬碟／NAS 目前未連接，已進入安靜待命模式（插上後將自動補備份）"
RECONNECTED = "偵測到「相片」的目標硬碟已重新連接，立即執行自動補備份！"
CATCH_UP = "外接硬碟重連自動補備份：「相片」"


def messages(h):
    return [(l["level"], l["message"]) for l in h.call("get_logs")]


def wait_for_logs(h, ready, limit=60):
    """Polls the log until `ready(messages)` holds; fails the test after `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        logs = messages(h)
        if ready(logs):
            return logs
        assert time.monotonic() < deadline, logs
        time.sleep(0.1)


def test_waits_while_the_destination_is_away_and_catches_up_once_it_is_back(app, tmp_path):
    photos = tmp_path / "Photos"
    photos.mkdir()
    (photos / "a.txt").write_text("a")
    drive = tmp_path / "drive"  # unplugged: the destination's parent does not exist
    h = app("--scheduler-period=1", scheduler=True)

    h.call("add_profile", input={
        "name": "相片", "source_path": str(photos), "target_type": "local",
        "target_path": str(drive / "Backups"), "schedule_mode": "manual",
        "interval_minutes": 1, "enabled": True})

    # A "smart" profile whose change check fails at every look. A failure that repeats is said
    # once; changing the profile makes the next look's failure news again, so each change
    # yields one warning at a later look, and looks are counted without a clock.
    gone = tmp_path / "Gone"
    gone.mkdir()
    ticker = h.call("add_profile", input={
        "name": "計數", "source_path": str(gone), "target_type": "local",
        "target_path": str(tmp_path / "TickerBackups"), "schedule_mode": "smart",
        "interval_minutes": 1, "enabled": True})
    index = h.data_dir / "snapshots" / ticker["id"] / "index.json"
    index.parent.mkdir(parents=True)
    index.write_text(json.dumps([{
        "id": "snap-old", "profile_id": ticker["id"], "created_at": "2026-01-01T00:00:00+08:00",
        "engine": "local-fallback", "file_count": 0, "total_bytes": 0, "files": [],
        "storage_dir": "", "note": ""}]))
    gone.rmdir()
    warning = ("WARN", f"智慧自動檢查略過：「計數」— 來源資料夾不存在或無法存取：{gone}")

    def looks(logs):
        return logs.count(warning)

    intervals = iter(range(2, 1000))

    def next_look():
        seen = looks(messages(h))
        h.call("update_profile", input={
            "profile_id": ticker["id"], "name": "計數", "target_type": "local",
            "target_path": str(tmp_path / "TickerBackups"), "schedule_mode": "smart",
            "interval_minutes": next(intervals), "max_snapshots": None})
        return wait_for_logs(h, lambda logs: looks(logs) > seen)

    wait_for_logs(h, lambda logs: looks(logs) >= 1)
    logs = next_look()
    assert ("INFO", "背景靜默排程器已啟動（支援外接硬碟插拔自動偵測與智慧增量補備份）") in logs
    assert logs.count(("INFO", WAITING)) == 1  # once per absence, not once per look
    assert not any(CATCH_UP in m for _, m in logs)

    drive.mkdir()
    logs = wait_for_logs(h, lambda logs: any(
        m.startswith(("外接硬碟重連自動補備份失敗：「相片」", "外接硬碟重連自動補備份完成：「相片」"))
        for _, m in logs))
    assert any(level == "SUCCESS" and m.startswith("外接硬碟重連自動補備份完成：「相片」→ 版本 snap-")
               and m.endswith("（1 個檔案）") for level, m in logs), logs
    assert logs.count(("INFO", RECONNECTED)) == 1
    assert logs.index(("INFO", RECONNECTED)) < logs.index(("INFO", CATCH_UP))

    # The catch-up was the only one: later looks leave the "manual" profile alone.
    next_look()
    next_look()
    logs = messages(h)
    assert logs.count(("INFO", CATCH_UP)) == 1
    assert logs.count(("INFO", WAITING)) == 1

    titles = [c["title"] for c in h.shell_calls("set_tray_title")]
    tooltips = [c["tooltip"] for c in h.shell_calls("set_tray_tooltip")]
    assert "備份中" in titles
    assert "Harborkeep · 正在外接硬碟重連自動補備份「相片」" in tooltips
    assert "Harborkeep · 上次備份完成：相片" in tooltips

    # The version is recorded and the profile's totals follow it.
    profile = next(p for p in h.call("get_profiles") if p["name"] == "相片")
    versions = h.call("list_snapshots", profileId=profile["id"])
    assert [v["file_count"] for v in versions] == [1]
    assert profile["snapshot_count"] == 1
    assert profile["last_snapshot_at"] == versions[0]["created_at"]
    assert h.close() == 0


def test_a_scheduled_backup_ignores_pause_and_cancel(app, tmp_path):
    """Pause and cancel belong to the user's own backups: a scheduled one runs to its end."""
    from test_backup import CHEAP, install

    exe = install(tmp_path / "app", engine=True)
    photos = tmp_path / "Photos"
    photos.mkdir()
    (photos / "a.txt").write_text("a")
    h = app("--scheduler-period=1", scheduler=True, binary=str(exe),
            env={**CHEAP, "HK_TEST_ENGINE_DELAY": "2"})
    h.call("add_profile", input={
        "name": "相片", "source_path": str(photos), "target_type": "local",
        "target_path": str(tmp_path / "Backups"), "schedule_mode": "interval",
        "interval_minutes": 60, "enabled": True})
    wait_for_logs(h, lambda logs: ("INFO", "背景靜默排程備份：「相片」") in logs)
    h.call("pause_operation")
    h.call("cancel_operation")
    logs = wait_for_logs(h, lambda logs: any("背景靜默排程備份完成" in m or "背景靜默排程備份失敗" in m
                                             for _, m in logs))
    done = [m for level, m in logs if "背景靜默排程備份完成：「相片」" in m]
    assert len(done) == 1, logs
    profile = h.call("get_profiles")[0]
    versions = h.call("list_snapshots", profileId=profile["id"])
    assert len(versions) == 1 and versions[0]["engine"] == "kopia"
    assert h.close() == 0


def test_a_failing_scheduled_backup_notifies_once_per_streak(app, tmp_path):
    """The first failure reaches the desktop, in the language the pages reported; the retry
    that follows fails too, for another reason, and stays off the desktop."""
    photos = tmp_path / "Photos"
    photos.mkdir()
    (photos / "a.txt").write_text("a")
    blocked = tmp_path / "Backups"
    blocked.write_text("a file where the destination folder should be")
    h = app("--scheduler-period=1", scheduler=True)
    assert h.call("set_interface_language", language="en") == "en"
    profile = h.call("add_profile", input={
        "name": "相片", "source_path": str(photos), "target_type": "local",
        "target_path": str(blocked), "schedule_mode": "interval", "interval_minutes": 1,
        "enabled": True})

    def failed(logs):
        return [m.split("— ", 1)[1] for level, m in logs
                if level == "ERROR" and "背景靜默排程備份失敗：「相片」" in m]

    first = wait_for_logs(h, lambda logs: failed(logs))
    # A retry failing as before is not even logged: give this one another error.
    blocked.unlink()
    blocked.symlink_to(tmp_path / "nowhere" / "at all")
    errors = failed(wait_for_logs(h, lambda logs: len(failed(logs)) >= 2))
    assert errors[0] != errors[1], errors
    h.sync()
    notes = h.shell_calls("notify")
    assert notes == [{"shell": "notify", "id": f"backup-failed-{profile['id']}",
                      "title": 'Scheduled backup of "相片" failed', "body": failed(first)[0]}]
    assert h.close() == 0
