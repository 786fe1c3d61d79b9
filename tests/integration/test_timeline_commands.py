"""The timeline's listing commands through the headless driver: the versions without their file
lists and one version's files, after real backups with our engine; and every command that reads
an index answering from the worker pool while later lines are answered."""

import json
import os
import threading

CHEAP = {"HARBORKEEP_STANDIN_CHEAP_KDF": "1"}


def add_profile(h, source, target, name="Docs"):
    return h.call("add_profile", input={
        "name": name, "source_path": str(source), "target_type": "local",
        "target_path": str(target), "schedule_mode": "manual", "interval_minutes": 60,
        "enabled": True})["id"]


def without_files(record):
    return {key: value for key, value in record.items() if key != "files"}


def test_versions_are_listed_lean_and_their_files_one_version_at_a_time(app, tmp_path):
    source = tmp_path / "src"
    (source / "sub").mkdir(parents=True)
    (source / "keep.txt").write_text("keep")
    (source / "edit.txt").write_text("before")
    (source / "sub" / "gone.txt").write_text("gone")
    h = app(env=CHEAP)
    pid = add_profile(h, source, tmp_path / "dest")
    h.call("trigger_snapshot", profileId=pid)
    (source / "edit.txt").write_text("after, and longer")
    (source / "sub" / "gone.txt").unlink()
    (source / "新增.txt").write_text("new")
    h.call("trigger_snapshot", profileId=pid)

    listed = h.call("list_snapshots", profileId=pid)
    summaries = h.call("list_snapshot_summaries", profileId=pid)
    assert summaries == [without_files(r) for r in listed]
    assert list(summaries[0]) == [
        "id", "profile_id", "created_at", "engine", "file_count", "total_bytes", "storage_dir",
        "note", "kopia_snapshot_id", "kopia_root_oid"]
    for record in listed:
        assert h.call("list_snapshot_files", profileId=pid, snapshotId=record["id"]) == record["files"]
    assert [f["relative_path"] for f in listed[1]["files"]] == ["edit.txt", "keep.txt", "新增.txt"]

    assert h.error("list_snapshot_files", profileId=pid, snapshotId="snap-none") == "找不到指定的快照版本：snap-none"
    assert h.error("list_snapshot_summaries", profileId="../x") == "設定檔識別碼無效：../x"
    assert h.error("list_snapshot_files", profileId=pid) == "命令 list_snapshot_files 缺少參數 snapshotId"

    # A third backup replaces the index: the lean listing follows it.
    (source / "keep.txt").unlink()
    third = h.call("trigger_snapshot", profileId=pid)
    assert [s["id"] for s in h.call("list_snapshot_summaries", profileId=pid)][-1] == third["id"]
    assert [f["relative_path"] for f in h.call("list_snapshot_files", profileId=pid, snapshotId=third["id"])] == [
        "edit.txt", "新增.txt"]
    assert h.close() == 0


def test_commands_that_read_an_index_never_hold_up_the_lines_after_them(app, tmp_path):
    """Each command's index is a named pipe: its read waits until the test writes the index
    into the pipe. Meanwhile a later plain command must be answered."""
    h = app()
    record = {"id": "v1", "profile_id": "", "created_at": "2026-01-01T10:00:00+08:00",
              "engine": "local-fallback", "file_count": 1, "total_bytes": 5,
              "files": [{"relative_path": "sub/a.txt", "size_bytes": 5, "modified_at": "2026-01-01 09:00:00"}],
              "note": "n"}
    calls = {
        "list_snapshots": {},
        "list_snapshot_summaries": {},
        "list_snapshot_files": {"snapshotId": "v1"},
        "restore_single_file": {"snapshotId": "v1", "relativePath": "sub/a.txt", "mode": "new_folder",
                                "customDestination": str(tmp_path / "out")},
    }
    for number, (cmd, args) in enumerate(calls.items()):
        source = tmp_path / f"src{number}"
        source.mkdir()
        pid = add_profile(h, source, tmp_path / f"dest{number}", name=f"P{number}")
        pipe = h.data_dir / "snapshots" / pid / "index.json"
        # Plain copies are only ever read from the version's own folder.
        stored = h.data_dir / "snapshots" / pid / "v1" / "files"
        (stored / "sub").mkdir(parents=True)
        (stored / "sub" / "a.txt").write_text("alpha")
        os.mkfifo(pipe)
        waiting = h.submit(cmd, profileId=pid, **args)
        assert h.call("get_logs") is not None  # answered while the read waits
        assert not any(l.get("id") == waiting for l in h.lines)
        writer = threading.Thread(target=pipe.write_text, args=(json.dumps([{**record, "profile_id": pid, "storage_dir": str(stored)}]),))
        writer.start()
        answer = h.wait_answer(waiting)
        writer.join()
        assert answer["ok"], (cmd, answer)
        pipe.unlink()
    assert (tmp_path / "out" / "a.txt").read_text() == "alpha"
    assert h.close() == 0


def test_the_listing_of_a_damaged_index_fails_as_list_snapshots_does(app):
    h = app()
    index = h.data_dir / "snapshots" / "prof-1" / "index.json"
    index.parent.mkdir(parents=True)
    index.write_text('[{"id": "v1"')
    error = h.error("list_snapshots", profileId="prof-1")
    assert error.startswith("解析快照索引失敗：")
    assert h.error("list_snapshot_summaries", profileId="prof-1") == error
    assert h.error("list_snapshot_files", profileId="prof-1", snapshotId="v1") == error
    assert h.close() == 0
