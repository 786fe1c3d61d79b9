"""Carrying a repository on from another data directory (another machine, or after a
reinstall): the versions the first one made are imported into the new profile's version index,
listed with their times and files, and restore whole or one file at a time; importing again
adds nothing; an import that cannot run leaves the profile added and says so in the log."""

import json
import os
from datetime import datetime
from pathlib import Path

import pytest

from harness import Headless
from test_passphrase import CHEAP, PASSPHRASE, Keyring, engine, tree, write_tree

ODD = os.fsdecode(b"caf\xe9 menu.txt")  # a name that is not UTF-8, with a space
FIRST = {"a.txt": b"alpha", "with space/b c.txt": b"bravo" * 3000,
         "\u7167\u7247/c.bin": bytes(range(256)), ODD: b"odd", "deep/er/d.txt": b""}
SECOND = {**FIRST, "a.txt": b"alpha, changed", "new.txt": b"added"}


def add(h, source, target, **extra):
    return h.call("add_profile", input={
        "name": "Photos", "source_path": str(source), "target_type": "local",
        "target_path": str(target), "schedule_mode": "manual", "interval_minutes": 60,
        "enabled": True, **extra})


def instant(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


@pytest.mark.parametrize("own_passphrase", [False, True], ids=["derived", "own-passphrase"])
def test_another_data_directory_sees_and_restores_the_versions_made_before(
        app, tmp_path, own_passphrase):
    rings = []
    def ring_env(root):
        if not own_passphrase:
            return {}
        rings.append(Keyring(root))
        return rings[-1].env
    secret = {"passphrase": PASSPHRASE} if own_passphrase else {}

    source = write_tree(tmp_path / "Photos", FIRST)
    (source / "empty folder").mkdir()
    target = tmp_path / "usb"
    first = app(env={**CHEAP, **ring_env(tmp_path)})
    pid = add(first, source, target, **secret)["id"]
    first.call("trigger_snapshot", profileId=pid)
    write_tree(source, SECOND)
    os.utime(source / "a.txt", (1_700_000_000, 1_700_000_000))
    first.call("trigger_snapshot", profileId=pid)
    made = first.call("list_snapshots", profileId=pid)
    first.close()

    other = tmp_path / "other"
    other.mkdir()
    second = Headless(other, args=("--no-scheduler",), env={**CHEAP, **ring_env(other)})
    try:
        profile = add(second, other / "Photos", target, repository_id=pid, **secret)
        assert profile["snapshot_count"] == 0
        assert second.call("import_repository_versions", profileId=pid) == {
            "imported": 2, "known": 0, "unlisted": 0}
        versions = second.call("list_snapshots", profileId=pid)
        assert len(versions) == 2

        # The engine's own times, ids and roots; the files as the first machine recorded them.
        listed = engine(["snapshot", "list", "--json"], PASSPHRASE if own_passphrase else
                        "hk-vault-2026-a" + pid, second.data_dir / "kopia-configs" / f"{pid}.config")
        assert listed.returncode == 0, listed.stderr
        snapshots = sorted(json.loads(listed.stdout), key=lambda s: s["startTime"])
        for version, snapshot, before in zip(versions, snapshots, made):
            assert instant(version["created_at"]) == instant(snapshot["startTime"])
            assert version["kopia_snapshot_id"] == before["kopia_snapshot_id"] == snapshot["id"]
            assert version["kopia_root_oid"] == before["kopia_root_oid"]
            assert version["engine"] == "kopia" and version["profile_id"] == pid
            assert version["files"] == before["files"]
            assert (version["file_count"], version["total_bytes"]) == (
                before["file_count"], before["total_bytes"])
        assert [f["relative_path"] for f in versions[1]["files"]].count("new.txt") == 1

        profiles = second.call("get_profiles")
        assert profiles[0]["snapshot_count"] == 2
        assert profiles[0]["last_snapshot_at"] == versions[1]["created_at"]

        older = versions[0]["id"]
        restored = tmp_path / "Restored"
        done = second.call("restore_snapshot", profileId=pid, snapshotId=older, mode="new_folder",
                           customDestination=str(restored))
        assert done["restored_files"] == len(FIRST)
        assert tree(restored) == FIRST
        one = second.call("restore_single_file", profileId=pid, snapshotId=older,
                          relativePath="with space/b c.txt", mode="new_folder",
                          customDestination=str(tmp_path / "One"))
        assert Path(one["destination"]).read_bytes() == FIRST["with space/b c.txt"]

        # Nothing twice: a second import and the versions made here are known already.
        index = second.data_dir / "snapshots" / pid / "index.json"
        written = index.read_bytes()
        assert second.call("import_repository_versions", profileId=pid)["imported"] == 0
        assert index.read_bytes() == written
        (other / "Photos").mkdir()
        write_tree(other / "Photos", {"here.txt": b"made on the second machine"})
        second.call("trigger_snapshot", profileId=pid)
        assert second.call("import_repository_versions", profileId=pid) == {
            "imported": 0, "known": 3, "unlisted": 0}
        assert len(second.call("list_snapshots", profileId=pid)) == 3
    finally:
        second.kill()
        for ring in rings:
            ring.stop()


def test_an_import_that_cannot_run_leaves_the_profile_and_warns(app, tmp_path):
    h = app(env=CHEAP)
    source = write_tree(tmp_path / "Photos", {"a.txt": b"alpha"})
    pid = add(h, source, tmp_path / "usb")["id"]  # never connected: no repository yet
    error = h.error("import_repository_versions", profileId=pid)
    assert error == "此設定檔尚未連線至備份倉庫"
    assert [p["id"] for p in h.call("get_profiles")] == [pid]
    assert not (h.data_dir / "snapshots" / pid / "index.json").exists()
    warned = [line for line in h.call("get_logs") if line["level"] == "WARN"]
    assert any(error in line["message"] for line in warned), warned
    assert h.error("import_repository_versions", profileId="prof-none") == "找不到指定的設定檔"
