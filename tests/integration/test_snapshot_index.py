import json

from harness import Headless


def record(snapshot_id, created_at, **extra):
    value = {"id": snapshot_id, "profile_id": "prof-1", "created_at": created_at,
             "engine": "local-fallback", "file_count": 1, "total_bytes": 3,
             "files": [{"relative_path": "a.txt", "size_bytes": 3,
                        "modified_at": "2026-01-01 10:00:00"}],
             "storage_dir": "/x", "note": "n"}
    value.update(extra)
    return value


def test_list_snapshots_answers_oldest_first():
    with Headless() as app:
        index = app.data_dir / "snapshots" / "prof-1" / "index.json"
        index.parent.mkdir(parents=True)
        index.write_text(json.dumps([
            record("new", "2026-01-03T10:00:00+08:00", kopia_snapshot_id="k3",
                   kopia_root_oid="o3", unknown_key=[1, 2]),
            record("old", "2026-01-01T10:00:00+08:00"),
        ]))
        listed, missing, hostile = app.run([
            ("list_snapshots", {"profileId": "prof-1"}),
            ("list_snapshots", {"profileId": "prof-2"}),
            ("list_snapshots", {"profileId": "../prof-1"}),
        ])
        assert listed["ok"], listed
        assert [r["id"] for r in listed["result"]] == ["old", "new"]
        assert list(listed["result"][0]) == [
            "id", "profile_id", "created_at", "engine", "file_count", "total_bytes", "files",
            "storage_dir", "note", "kopia_snapshot_id", "kopia_root_oid"]
        assert listed["result"][0]["kopia_snapshot_id"] is None
        assert listed["result"][1]["kopia_root_oid"] == "o3"
        assert missing == {"id": 2, "ok": True, "result": []}
        assert hostile == {"id": 3, "ok": False, "error": "設定檔識別碼無效：../prof-1"}


def test_a_corrupt_index_is_reported_and_left_alone():
    with Headless() as app:
        index = app.data_dir / "snapshots" / "prof-1" / "index.json"
        index.parent.mkdir(parents=True)
        broken = json.dumps([record("a", "2026-01-01T10:00:00+08:00")])[:-20]
        index.write_text(broken)
        (answer,) = app.run([("list_snapshots", {"profileId": "prof-1"})])
        assert answer["ok"] is False
        assert answer["error"].startswith("解析快照索引失敗：")
        assert index.read_text() == broken
