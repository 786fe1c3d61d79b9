"""The version index through the headless driver: order, optional keys, a corrupt file left
untouched, and ids that would leave the data directory."""

import json


def record(snapshot_id, created_at, **extra):
    value = {"id": snapshot_id, "profile_id": "prof-1", "created_at": created_at,
             "engine": "local-fallback", "file_count": 1, "total_bytes": 3,
             "files": [{"relative_path": "a.txt", "size_bytes": 3,
                        "modified_at": "2026-01-01 10:00:00"}],
             "storage_dir": "/x", "note": "n"}
    value.update(extra)
    return value


def write_index(h, records_or_text):
    index = h.data_dir / "snapshots" / "prof-1" / "index.json"
    index.parent.mkdir(parents=True)
    text = records_or_text if isinstance(records_or_text, str) else json.dumps(records_or_text)
    index.write_text(text)
    return index


def test_list_snapshots_answers_oldest_first(app):
    h = app()
    write_index(h, [
        record("new", "2026-01-03T10:00:00+08:00", kopia_snapshot_id="k3", kopia_root_oid="o3",
               unknown_key=[1, 2]),
        record("old", "2026-01-01T10:00:00+08:00"),
    ])
    listed = h.call("list_snapshots", profileId="prof-1")
    assert [r["id"] for r in listed] == ["old", "new"]
    assert list(listed[0]) == [
        "id", "profile_id", "created_at", "engine", "file_count", "total_bytes", "files",
        "storage_dir", "note", "kopia_snapshot_id", "kopia_root_oid"]
    assert listed[0]["kopia_snapshot_id"] is None
    assert listed[1]["kopia_root_oid"] == "o3"
    assert h.call("list_snapshots", profileId="prof-2") == []
    assert h.error("list_snapshots", profileId="../prof-1") == "設定檔識別碼無效：../prof-1"
    assert h.close() == 0


def test_a_corrupt_index_is_reported_and_left_alone(app):
    h = app()
    broken = json.dumps([record("a", "2026-01-01T10:00:00+08:00")])[:-20]
    index = write_index(h, broken)
    assert h.error("list_snapshots", profileId="prof-1").startswith("解析快照索引失敗：")
    assert index.read_text() == broken
    assert h.close() == 0
