"""Faults that lose data or misreport through the headless driver, with real child programs:
restores over the source, the space guard on a read-only destination, hostile paths and
folders, destinations inside the source or on an unmounted share, and two processes on one
data directory."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import BIN, small_tmpfs
from test_backup import CHEAP, make_tree
from test_restore import tree


def lone_copy(folder: Path) -> Path:
    """A copy of the executable in a folder without binaries/: no engine, plain copies."""
    folder.mkdir(parents=True, exist_ok=True)
    copy = folder / "harborkeep"
    shutil.copy2(BIN, copy)
    return copy


def tmpfs(folder: Path, options="size=3g"):
    """A tmpfs mounted on `folder` for the test; skips where mounting is refused."""
    return small_tmpfs(folder, options)


def index_path(h, profile):
    return h.data_dir / "snapshots" / profile / "index.json"


def add_profile(h, source, target, target_type="local"):
    return h.call("add_profile", input={
        "name": "Docs", "source_path": str(source), "target_type": target_type,
        "target_path": str(target), "schedule_mode": "manual", "interval_minutes": 60,
        "enabled": True})["id"]


@pytest.mark.parametrize("engine, breakage, error", [
    pytest.param("kopia", "repository gone", "Kopia 還原錯誤：", id="repository-gone"),
    pytest.param("kopia", "engine missing", "找不到 Kopia 執行檔，無法還原此 Kopia 加密快照",
                 id="engine-missing"),
    pytest.param("plain", "stored copies gone", "快照實體檔案目錄遺失：", id="copies-gone"),
])
def test_an_overwrite_that_cannot_read_its_version_leaves_the_source_alone(
        app, tmp_path, engine, breakage, error):
    lone = lone_copy(tmp_path / "lone")
    source = make_tree(tmp_path / "src", {"a.txt": b"alpha", "docs/b.txt": b"bravo"})
    target = tmp_path / "drive" / "Backups"
    (tmp_path / "drive").mkdir()
    h = app(env=CHEAP, binary=BIN if engine == "kopia" else lone)
    profile = add_profile(h, source, target)
    version = h.call("trigger_snapshot", profileId=profile)["id"]
    # Work made since the version: an overwrite that cannot finish must not cost it.
    (source / "a.txt").write_bytes(b"changed since")
    make_tree(source, {"made-later.txt": b"new work", "docs/new/c.txt": b"more"})
    if breakage == "repository gone":
        shutil.rmtree(target / "TidewatchRepo")
    elif breakage == "engine missing":
        assert h.close() == 0
        h = app(env=CHEAP, binary=lone)
    else:
        shutil.rmtree(h.data_dir / "snapshots" / profile / version)
    before = tree(source)

    answer = h.request({"cmd": "restore_snapshot", "args": {
        "profileId": profile, "snapshotId": version, "mode": "overwrite"}})
    assert not answer["ok"]
    assert answer["error"].startswith(error), answer
    assert tree(source) == before


def test_the_space_guard_on_a_read_only_destination_keeps_every_version(app, tmp_path):
    source = make_tree(tmp_path / "src", {"a.txt": b"alpha"})
    with tmpfs(tmp_path / "disk") as disk:
        h = app(env=CHEAP)
        profile = add_profile(h, source, disk / "Backups")
        versions = [h.call("trigger_snapshot", profileId=profile)["id"] for _ in range(3)]
        assert h.close() == 0
        # By their recorded sizes the two older versions would make room on the shrunk disk;
        # but it is read-only now, so the engine cannot delete them.
        records = json.loads(index_path(h, profile).read_text())
        for record in records:
            record["total_bytes"] = 2 * 1024 ** 3
        index_path(h, profile).write_text(json.dumps(records, ensure_ascii=False))
        subprocess.run(["mount", "-o", "remount,ro,size=1g", str(disk)], check=True)

        h = app(env=CHEAP)
        answer = h.request({"cmd": "trigger_snapshot", "args": {"profileId": profile}})
        assert not answer["ok"]
        assert answer["error"].startswith(f"刪除版本 {versions[0]} 失敗："), answer
        assert [v["id"] for v in h.call("list_snapshots", profileId=profile)] == versions


def test_a_path_holding_a_nul_is_refused_and_its_folder_never_removed(app, tmp_path):
    backups = make_tree(tmp_path / "Backups", {"thesis.docx": b"years of work"})
    source = make_tree(tmp_path / "src", {"a.txt": b"alpha"})
    hostile = str(backups) + "\0/junk"
    h = app()
    assert h.error("add_profile", input={
        "name": "", "source_path": str(source), "target_type": "local", "target_path": hostile,
        "schedule_mode": "manual", "interval_minutes": 60, "enabled": True}) == \
        "命令 add_profile 的參數 input 無效：欄位 target_path 不可含有 NUL 字元"
    assert h.error("check_target", targetType="local", targetPath=hostile) == \
        "命令 check_target 的參數 targetPath 無效：文字不可含有 NUL 字元"
    assert h.call("get_profiles") == []
    assert h.close() == 0

    # The same path in a profile list written by hand is not taken either.
    (h.data_dir / "profiles.json").write_text(json.dumps([{
        "id": "prof-1", "name": "x", "source_path": str(source), "target_type": "local",
        "target_path": hostile, "schedule_mode": "manual", "interval_minutes": 60,
        "enabled": True, "created_at": "2026-01-01T10:00:00+08:00", "last_snapshot_at": None,
        "snapshot_count": 0, "max_snapshots": None}]))
    h = app()
    assert h.call("get_profiles") == []
    assert h.error("delete_profile", profileId="prof-1", purgeBackups=True) == "找不到指定的設定檔"
    assert tree(backups) == {"thesis.docx": b"years of work"}


def folder_bytes(folder: Path):
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file())


def test_a_destination_and_data_directory_inside_the_source_are_never_stored_in_it(app, tmp_path):
    source = make_tree(tmp_path / "home", {"photo.raw": os.urandom(1 << 20)})
    data_home = source / "appdata"
    h = app(env={**CHEAP, "XDG_DATA_HOME": str(data_home)})
    profile = add_profile(h, source, source / "Backups")
    repository = source / "Backups" / "TidewatchRepo" / profile
    sizes = []
    for _ in range(3):
        version = h.call("trigger_snapshot", profileId=profile)["id"]
        sizes.append(folder_bytes(repository))
    # The unchanged source adds next to nothing; storing the repository into itself doubled it.
    assert sizes[2] < sizes[0] * 1.2, sizes

    restored = tmp_path / "restored"
    h.call("restore_snapshot", profileId=profile, snapshotId=version, mode="new_folder",
           customDestination=str(restored))
    assert (restored / "photo.raw").read_bytes() == (source / "photo.raw").read_bytes()
    assert not (restored / "Backups" / "TidewatchRepo" / profile).exists()
    assert not (restored / "appdata" / "Harborkeep").exists()


def test_an_unmounted_share_is_offline_and_gets_no_folders(app, tmp_path):
    if os.geteuid() != 0 or not os.access("/mnt", os.W_OK):
        pytest.skip("a mount point under /mnt needs root")
    share = Path("/mnt") / f"hk-test-{os.getpid()}-{tmp_path.name}"
    share.mkdir()
    try:
        source = make_tree(tmp_path / "src", {"a.txt": b"alpha"})
        h = app(env=CHEAP)
        profile = add_profile(h, source, share / "Backups", target_type="nas")
        assert h.call("get_profiles")[0]["target_online"] is False
        assert h.error("trigger_snapshot", profileId=profile) == \
            "找不到目標磁碟或上層目錄，請確認外接硬碟已連接"
        assert list(share.iterdir()) == []
        with tmpfs(share):
            assert h.call("get_profiles")[0]["target_online"] is True
            h.call("trigger_snapshot", profileId=profile)
            assert (share / "Backups" / "TidewatchRepo" / profile).is_dir()
            assert h.close() == 0
    finally:
        shutil.rmtree(share, ignore_errors=True)


def test_a_preview_is_unreadable_to_other_users(app, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("reading as another user needs root")
    opener = tmp_path / "bin" / "xdg-open"
    opener.parent.mkdir()
    opener.write_text("#!/bin/sh\nexit 0\n")
    opener.chmod(0o755)
    # A temporary folder everyone may use, as /tmp is.
    shared = Path(tempfile.mkdtemp(prefix="hk-shared-", dir="/tmp"))
    shared.chmod(0o1777)
    try:
        source = make_tree(tmp_path / "src", {"diary.txt": b"private"})
        h = app(binary=lone_copy(tmp_path / "lone"),
                env={"TMPDIR": str(shared), "PATH": f"{opener.parent}:{os.environ['PATH']}"})
        profile = add_profile(h, source, tmp_path / "drive" / "Backups")
        version = h.call("trigger_snapshot", profileId=profile)["id"]
        shown = Path(h.call("preview_snapshot_file", profileId=profile, snapshotId=version,
                            relativePath="diary.txt"))
        assert shown.read_bytes() == b"private"
        other = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                "cat", str(shown)], capture_output=True, text=True)
        assert other.returncode != 0 and "Permission denied" in other.stderr, other
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def test_one_process_per_data_directory_and_what_dead_ones_left_is_cleared(app, tmp_path):
    first = app()
    first.sync()
    data_dir = first.data_dir
    # Another process on the same data directory would rewrite profiles.json from its own
    # memory and run a second scheduler: it refuses to start.
    second = app()
    second.proc.stdin.close()
    assert second.proc.wait(timeout=30) == 1
    assert second.proc.stderr.read() == (
        f"啟動 Harborkeep 應用程式時發生錯誤：資料目錄 {data_dir} 已由另一個執行中的 Harborkeep 使用\n")
    assert first.call("get_profiles") == []
    assert first.close() == 0

    # Half-written state files of a process that died; nothing else uses the directory now.
    leftovers = [data_dir / ".profiles.json.tmp-4242-0",
                 data_dir / "snapshots" / "prof-1" / ".index.json.tmp-4242-3"]
    kept = [data_dir / "snapshots" / "prof-1" / "index.json", data_dir / ".other.tmp-4242-0"]
    for path in leftovers + kept:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("[]")
    third = app()
    third.sync()
    assert [p.exists() for p in leftovers + kept] == [False, False, True, True]
    assert third.close() == 0


def test_deeply_nested_json_is_refused_and_the_process_carries_on(app):
    h = app()
    deep = "[" * 100_000 + "]" * 100_000
    h.send_raw('{"id":1,"cmd":"get_profiles","args":{"x":' + deep + "}}")
    answer = h.wait_answer(None)
    assert answer == {"id": None, "ok": False, "error":
                      "無法解析的 JSON：arrays and objects nested deeper than 256 levels"}
    assert h.call("get_profiles") == []
    assert h.close() == 0
