"""Manual backups through the headless driver, with our engine (behind a slow wrapper, so that
its polling shows) and without any engine (a copy of the executable in a folder without
binaries/): progress sequences, records and notes, pause, resume and cancel in every phase, a
short destination, a killed backup and two backups of one profile. (Plain copies' own cases,
an unreadable file among them, are in test_plain_copies.py.)"""

import fcntl
import json
import os
import shutil
import signal
import stat
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from harness import BIN, BINARIES, Headless, sandbox_env, small_tmpfs

CHEAP = {"HARBORKEEP_STANDIN_CHEAP_KDF": "1"}
FALLBACK_NOTE = "本機快照 Fallback 引擎（尚未偵測到 kopia 執行檔）"
IDLE_TOOLTIP = "Harborkeep · 自動保護中"


def install(folder: Path, engine=False) -> Path:
    """A copy of the executable in `folder`; with `engine`, binaries/kopia beside it is a
    wrapper that waits $HK_TEST_ENGINE_DELAY seconds before a snapshot, then runs our engine."""
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "harborkeep"
    shutil.copy2(BIN, exe)
    if engine:
        wrapper = folder / "binaries" / "kopia"
        wrapper.parent.mkdir()
        real = Path(BINARIES) / "kopia"
        wrapper.write_text(
            "#!/bin/sh\n"
            'if [ "$1 $2" = "snapshot create" ]; then\n'
            '  sleep "${HK_TEST_ENGINE_DELAY:-0}" </dev/null >/dev/null 2>&1\n'
            "fi\n"
            f'exec "{real}" "$@"\n')
        wrapper.chmod(0o755)
    return exe


def make_tree(root: Path, files):
    """files: {relative path: bytes}"""
    root.mkdir(parents=True, exist_ok=True)
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


def add_profile(h, source, target, name="Docs"):
    return h.call("add_profile", input={
        "name": name, "source_path": str(source), "target_type": "local",
        "target_path": str(target), "schedule_mode": "manual", "interval_minutes": 60,
        "enabled": True})["id"]


def progress(h):
    return [l["payload"] for l in h.lines if l.get("event") == "operation-progress"]


def notches(h):
    return [l["payload"] for l in h.lines if l.get("event") == "notch-update"]


def tray(h):
    return [(l["shell"], l.get("title", l.get("tooltip")))
            for l in h.lines if l.get("shell") in ("set_tray_title", "set_tray_tooltip")]


def event_after(h, since, predicate):
    """The first progress report from output position `since` on that `predicate` accepts,
    and its position."""
    line, position = h.wait_for(lambda l: l.get("event") == "operation-progress"
                                and predicate(l["payload"]), since)
    return line["payload"], position


def versions_folder(h, profile_id):
    return h.data_dir / "snapshots" / profile_id


def partial_folders(h, profile_id):
    folder = versions_folder(h, profile_id)
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".partial-")) \
        if folder.exists() else []


@contextmanager
def index_held(h, profile_id):
    """Holds the profile's index lock as another process would: a backup waits for it while it
    prepares, which gives a pause or cancel a fixed moment to arrive."""
    folder = versions_folder(h, profile_id)
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "index.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def test_engine_progress_record_logs_tray_and_notch(app, tmp_path):
    source = make_tree(tmp_path / "src", {"a.txt": b"a" * 100, "b/c.txt": b"c" * 100,
                                          "d.txt": b"d" * 100})
    h = app(binary=install(tmp_path / "app", engine=True),
            env={**CHEAP, "HK_TEST_ENGINE_DELAY": "1.3"})
    assert h.error("trigger_snapshot", profileId="prof-missing") == "找不到設定檔：prof-missing"
    pid = add_profile(h, source, tmp_path / "dest")

    record = h.call("trigger_snapshot", profileId=pid)
    events = progress(h)
    percents = [e["percent"] for e in events]
    assert percents[0] == 5 and percents[-1] == 100
    # Reports closer than a tenth of a second to the one before may not reach the windows:
    # the connecting report and the first poll come right after the scan.
    polls = [e for e in events[1:-1] if e["current_file"] != "正在連線加密備份倉庫..."]
    running = [e["percent"] for e in polls]
    assert len(running) >= 3 and running[0] in (23, 26)
    assert running == list(range(running[0], running[0] + 3 * len(running), 3))
    assert events[0] == {"phase": "backup", "percent": 5, "done_files": 0, "total_files": 0,
                         "done_bytes": 0, "total_bytes": 0,
                         "current_file": "正在掃描資料夾變更...", "paused": False}
    for e in polls:
        assert e["current_file"] == "區塊去重與 AES-256 加密寫入中..."
        # trunc(p % of 3, of 300)
        assert (e["done_files"], e["done_bytes"]) == (3 * e["percent"] // 100, 3 * e["percent"])
    assert events[-1] == {"phase": "backup", "percent": 100, "done_files": 3, "total_files": 3,
                          "done_bytes": 300, "total_bytes": 300,
                          "current_file": "增量加密快照完成！", "paused": False}

    repo = tmp_path / "dest" / "TidewatchRepo" / pid
    assert record["engine"] == "kopia"
    assert (record["file_count"], record["total_bytes"]) == (3, 300)
    assert [f["relative_path"] for f in record["files"]] == ["a.txt", "b/c.txt", "d.txt"]
    assert record["storage_dir"] == str(repo)
    assert record["note"] == f"AES-256 區塊去重與 zstd 壓縮｜存放於：{repo}"
    assert record["kopia_snapshot_id"] and record["kopia_root_oid"]
    assert record["id"].startswith("snap-") and len(record["id"]) == len("snap-20261220-101010-123")
    assert h.call("list_snapshots", profileId=pid) == [record]
    profile = h.call("get_profiles")[0]
    assert (profile["last_snapshot_at"], profile["snapshot_count"]) == (record["created_at"], 1)

    logs = [(l["level"], l["message"]) for l in h.call("get_logs")][-2:]
    assert logs == [("INFO", f"開始建立手動快照：「Docs」（{source}）"),
                    ("SUCCESS", f"快照建立成功：「Docs」→ {record['id']}（3 個檔案，共 300 bytes，引擎：kopia）")]
    texts = tray(h)
    assert texts[:2] == [("set_tray_tooltip", "Harborkeep · 正在備份「Docs」"), ("set_tray_title", "0%")]
    assert ("set_tray_tooltip", f"Harborkeep · Docs ({running[0]}%)") in texts
    assert texts[-2:] == [("set_tray_tooltip", "Harborkeep · 「Docs」備份完成"), ("set_tray_title", "✓")]
    shown = notches(h)
    assert shown[0] == {"status": "working", "title": "正在備份 Docs", "subtitle": "準備掃描檔案...",
                        "percent": 0}
    assert shown[1:-1] == [{"status": "working", "title": "正在備份 Docs",
                            "subtitle": e["current_file"], "percent": e["percent"]} for e in events]
    assert shown[-1] == {"status": "done", "title": "Docs 備份完成", "subtitle": "已保護 3 個檔案",
                         "percent": 100}

    # A second version is made by the engine as well, and a missing source stops before any report.
    assert h.call("trigger_snapshot", profileId=pid)["engine"] == "kopia"
    shutil.rmtree(source)
    before = len(progress(h))
    assert h.error("trigger_snapshot", profileId=pid) == f"來源資料夾不存在或無法存取：{source}"
    assert len(progress(h)) == before
    assert len(h.call("list_snapshots", profileId=pid)) == 2
    assert h.close() == 0


def test_fallback_progress_by_bytes_then_by_count(app, tmp_path):
    sized = make_tree(tmp_path / "sized", {"a.txt": b"a" * 100, "b/c.sh": b"#!/bin/sh\n" * 30,
                                           "d.txt": b"", ".DS_Store": b"junk"})
    (sized / "b" / "c.sh").chmod(0o751)
    empty = make_tree(tmp_path / "empty", {"x": b"", "y": b"", "z/w": b""})
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, sized, tmp_path / "dest", name="Sized")

    record = h.call("trigger_snapshot", profileId=pid)
    events = progress(h)
    shown = [(e["percent"], e["current_file"], e["done_files"], e["done_bytes"]) for e in events]
    # Every report the throttle lets through is one the copy made; the first and the last
    # always go through.
    made = [(5, "正在掃描資料夾變更...", 0, 0), (25, "a.txt", 1, 100), (100, "b/c.sh", 2, 400),
            (100, "d.txt", 3, 400)]
    assert shown[0] == made[0] and shown[-1] == made[-1]
    assert all(report in made for report in shown)
    assert all(e["total_files"] == 3 and e["total_bytes"] == 400 for e in events[1:])
    files = versions_folder(h, pid) / record["id"] / "files"
    assert record["engine"] == "local-fallback"
    assert (record["file_count"], record["total_bytes"]) == (3, 400)
    assert record["storage_dir"] == str(files)
    assert record["note"] == FALLBACK_NOTE
    assert (record["kopia_snapshot_id"], record["kopia_root_oid"]) == (None, None)
    assert (files / "b" / "c.sh").read_bytes() == (sized / "b" / "c.sh").read_bytes()
    assert stat.S_IMODE((files / "b" / "c.sh").stat().st_mode) == 0o751
    assert sorted(str(p.relative_to(files)) for p in files.rglob("*") if p.is_file()) == [
        "a.txt", "b/c.sh", "d.txt"]
    assert h.call("list_snapshots", profileId=pid) == [record]
    assert partial_folders(h, pid) == []

    empty_id = add_profile(h, empty, tmp_path / "dest", name="Empty")
    before = len(progress(h))
    h.call("trigger_snapshot", profileId=empty_id)
    percents = [e["percent"] for e in progress(h)[before:]]
    assert percents[0] == 5 and percents[-1] == 100 and set(percents) <= {5, 33, 66, 100}
    assert h.close() == 0


def test_engine_pause_resume_and_cancel(app, tmp_path):
    source = make_tree(tmp_path / "src", {"a.txt": b"a" * 100})
    h = app(binary=install(tmp_path / "app", engine=True),
            env={**CHEAP, "HK_TEST_ENGINE_DELAY": "30"})
    pid = add_profile(h, source, tmp_path / "dest")
    answer = h.submit("trigger_snapshot", profileId=pid)

    _, at = event_after(h, 0, lambda e: e["percent"] == 26)
    h.call("pause_operation")
    paused, at = event_after(h, at, lambda e: e["paused"])
    held = paused["percent"]
    assert paused["current_file"] == "已暫停備份（點擊繼續恢復）"
    assert paused["done_bytes"] == held  # trunc(p % of 100 bytes)
    for _ in range(3):  # it keeps reporting the same place while held
        again, at = event_after(h, at + 1, lambda e: True)
        assert again["paused"] and again["percent"] == held
    h.wait_for(lambda l: l.get("shell") == "set_tray_title" and l["title"] == "暫停")
    assert {"status": "paused", "title": "已暫停 Docs", "subtitle": "已暫停備份（點擊繼續恢復）",
            "percent": held} in notches(h)

    h.call("resume_operation")
    resumed, at = event_after(h, at, lambda e: not e["paused"])
    assert resumed["percent"] == held + 3
    h.call("cancel_operation")
    outcome = h.wait_answer(answer)
    assert outcome == {"id": answer, "ok": False, "error": "已取消本次 Kopia 備份作業"}
    assert h.call("list_snapshots", profileId=pid) == []
    assert h.call("get_logs")[-1]["message"] == "快照建立失敗：「Docs」— 已取消本次 Kopia 備份作業"
    assert tray(h)[-2:] == [("set_tray_tooltip", IDLE_TOOLTIP), ("set_tray_title", None)]
    assert notches(h)[-1] == {"status": "error", "title": "Docs 備份中止",
                              "subtitle": "已取消本次 Kopia 備份作業", "percent": None}

    # Cancel while the backup prepares: it takes effect at the first poll of the engine.
    with index_held(h, pid):
        answer = h.submit("trigger_snapshot", profileId=pid)
        _, at = event_after(h, at + 1, lambda e: e["percent"] == 5)
        h.call("cancel_operation")
    assert h.wait_answer(answer)["error"] == "已取消本次 Kopia 備份作業"
    assert h.call("list_snapshots", profileId=pid) == []
    assert h.close() == 0


def test_fallback_pause_resume_and_cancel(app, tmp_path):
    source = make_tree(tmp_path / "src", {"a.txt": b"a" * 10, "b.txt": b"b" * 30})
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, source, tmp_path / "dest")

    # Paused before the first file: one report, nothing copied, then resume finishes the copy.
    with index_held(h, pid):
        answer = h.submit("trigger_snapshot", profileId=pid)
        _, at = event_after(h, 0, lambda e: e["percent"] == 5)
        h.call("pause_operation")
    paused, at = event_after(h, at + 1, lambda e: True)
    assert paused == {"phase": "backup", "percent": 0, "done_files": 0, "total_files": 2,
                      "done_bytes": 0, "total_bytes": 40, "current_file": "已暫停：a.txt",
                      "paused": True}
    [partial] = partial_folders(h, pid)
    assert not (versions_folder(h, pid) / partial / "files" / "a.txt").exists()
    h.call("resume_operation")
    assert h.wait_answer(answer)["ok"]
    reports = progress(h)
    resumed = reports[reports.index(paused) + 1:]
    assert resumed and not any(e["paused"] for e in resumed) and resumed[-1]["percent"] == 100
    assert len(h.call("list_snapshots", profileId=pid)) == 1

    # Cancelled while held, and cancelled while preparing: the version folder is gone each time.
    for pause_first in (True, False):
        with index_held(h, pid):
            answer = h.submit("trigger_snapshot", profileId=pid)
            _, at = event_after(h, at + 1, lambda e: e["percent"] == 5)
            if pause_first:
                h.call("pause_operation")
            else:
                h.call("cancel_operation")
        if pause_first:
            _, at = event_after(h, at + 1, lambda e: e["paused"])
            assert partial_folders(h, pid)
            h.call("cancel_operation")
        assert h.wait_answer(answer)["error"] == "已取消本次備份，並自動清理未完成的暫存檔案"
        assert partial_folders(h, pid) == []
        assert len(h.call("list_snapshots", profileId=pid)) == 1
        assert len([p for p in versions_folder(h, pid).iterdir() if p.is_dir()]) == 1
    assert h.close() == 0


def test_two_backups_of_one_profile_are_both_recorded(app, tmp_path):
    source = make_tree(tmp_path / "src", {f"f{i}.txt": b"x" * i for i in range(50)})
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, source, tmp_path / "dest")
    with index_held(h, pid):  # both start, then race for the index once it is free
        first = h.submit("trigger_snapshot", profileId=pid)
        second = h.submit("trigger_snapshot", profileId=pid)
        event_after(h, 0, lambda e: e["percent"] == 5)
    a, b = h.wait_answer(first), h.wait_answer(second)
    assert a["ok"] and b["ok"], (a, b)
    listed = h.call("list_snapshots", profileId=pid)
    assert sorted(r["id"] for r in listed) == sorted([a["result"]["id"], b["result"]["id"]])
    assert a["result"]["id"] != b["result"]["id"]
    for record in listed:
        assert len(list(Path(record["storage_dir"]).iterdir())) == 50
    assert partial_folders(h, pid) == []
    assert h.call("get_profiles")[0]["snapshot_count"] == 2
    assert h.close() == 0


def test_killed_fallback_backup_leaves_no_version_that_looks_complete(tmp_path):
    source = make_tree(tmp_path / "src", {f"d{i % 10}/f{i}.txt": b"y" * 64 for i in range(3000)})
    exe = install(tmp_path / "app")
    env = sandbox_env(tmp_path)
    data_dir = Path(env["XDG_DATA_HOME"]) / "Harborkeep"
    (tmp_path / "work").mkdir(exist_ok=True)

    h = Headless(tmp_path, args=("--no-scheduler",), binary=exe)
    pid = add_profile(h, source, tmp_path / "dest")
    complete = h.call("trigger_snapshot", profileId=pid)
    assert h.close() == 0

    # One large file new since then keeps the next run copying for a while: it is killed
    # with part of the small files copied.
    (source / "big.bin").write_bytes(bytes(256 << 20))
    proc = subprocess.Popen([str(exe), "--headless", "--no-scheduler"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=tmp_path / "work",
                            env=env)
    try:
        proc.stdin.write(json.dumps({"id": 1, "cmd": "trigger_snapshot",
                                     "args": {"profileId": pid}}).encode() + b"\n")
        proc.stdin.flush()
        folder = data_dir / "snapshots" / pid
        for _ in range(600):
            partial = [p for p in folder.iterdir() if p.name.startswith(".partial-")]
            if partial and len(list((partial[0] / "files").rglob("*.txt"))) > 50:
                break
            time.sleep(0.01)
        else:
            pytest.fail("the backup never got under way")
        big = partial[0] / "files" / "big.bin"
        assert not big.exists() or big.stat().st_size < 256 << 20, "killed before the end"
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    assert [r["id"] for r in json.loads((folder / "index.json").read_text())] == [complete["id"]]
    h = Headless(tmp_path, args=("--no-scheduler",), binary=exe)
    again = h.call("trigger_snapshot", profileId=pid)
    listed = h.call("list_snapshots", profileId=pid)
    assert [r["id"] for r in listed] == [complete["id"], again["id"]]
    assert partial_folders(h, pid) == []
    for record in listed:
        assert len(list(Path(record["storage_dir"]).rglob("*.txt"))) == 3000
    assert h.close() == 0


def test_short_destination_prunes_then_stops_with_the_index_intact(tmp_path):
    # 52 MiB above the 2 GiB reserve of a disk that is not the system disk.
    with small_tmpfs(tmp_path / "data", "size=2100m") as data:
        source = make_tree(tmp_path / "src", {"big.bin": os.urandom(20 << 20)})
        h = Headless(tmp_path, args=("--no-scheduler",), binary=install(tmp_path / "app"),
                     env={"XDG_DATA_HOME": str(data)})
        pid = add_profile(h, source, tmp_path / "dest")
        first = h.call("trigger_snapshot", profileId=pid)
        # Changed each time, so that each version needs the room of a whole copy.
        (source / "big.bin").write_bytes(os.urandom(20 << 20))
        second = h.call("trigger_snapshot", profileId=pid)
        (source / "big.bin").write_bytes(os.urandom(20 << 20))
        third = h.call("trigger_snapshot", profileId=pid)  # needs the room of the first
        assert (first["note"], second["note"]) == (FALLBACK_NOTE, FALLBACK_NOTE)
        assert third["note"] == FALLBACK_NOTE + "｜空間自動管理：已淘汰 1 個最舊版本"
        assert [r["id"] for r in h.call("list_snapshots", profileId=pid)] == [second["id"], third["id"]]
        assert not (h.data_dir / "snapshots" / pid / first["id"]).exists()

        # Deleting the older version could not make room for this one: none is deleted.
        (source / "more.bin").write_bytes(os.urandom(40 << 20))
        error = h.error("trigger_snapshot", profileId=pid)
        assert error.startswith("目標磁碟可用空間不足（外接磁碟／NAS 需預留至少 2 GB 緩衝空間以確保寫入安全；目前剩餘 ")
        assert error.endswith("，即使清除 1 個較早版本仍不足，未刪除任何版本），已安全暫停本次備份。")
        listed = h.call("list_snapshots", profileId=pid)
        assert listed == [second, third]
        assert len(list(Path(second["storage_dir"]).iterdir())) == 1
        assert partial_folders(h, pid) == []
        assert h.close() == 0
