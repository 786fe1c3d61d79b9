"""Restores and previews through the headless driver, for a plain-copy version and a version of
the engine stand-in: both modes back byte for byte, one file, a preview opened by a stand-in
opener, the cache gone after quitting, and a hostile index entry that writes nothing."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from harness import BINARIES

KOPIA = Path(BINARIES) / "kopia"
PREFIX = "it-prefix-0042x"  # the repository password prefix the app is given for this run

SOURCE = {
    "a.txt": b"alpha",
    "docs/b.txt": b"bravo" * 1000,
    "docs/deep/c.bin": bytes(range(256)) * 64,
    "docs/empty.txt": b"",
    "\u7167\u7247/d.txt": b"delta",
}


def write_tree(root: Path, files):
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def tree(root: Path):
    """Every regular file below root with its bytes; links are listed, never followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if (Path(folder) / d).is_symlink()]:
            path = Path(folder) / name
            key = path.relative_to(root).as_posix()
            found[key] = ("link", os.readlink(path)) if path.is_symlink() else path.read_bytes()
    return found


def entries(files):
    return [{"relative_path": k, "size_bytes": len(v), "modified_at": "-"}
            for k, v in sorted(files.items(), key=lambda kv: kv[0].encode())]


def write_index(data_dir: Path, profile_id: str, records):
    index = data_dir / "snapshots" / profile_id / "index.json"
    index.parent.mkdir(parents=True, exist_ok=True)
    index.write_text(json.dumps(records, ensure_ascii=False))


def record(profile_id, snapshot_id, engine, files, storage_dir, root_oid=None):
    return {"id": snapshot_id, "profile_id": profile_id, "created_at": "2026-01-01T10:00:00+08:00",
            "engine": engine, "file_count": len(files),
            "total_bytes": sum(len(v) for v in files.values()), "files": entries(files),
            "storage_dir": str(storage_dir), "note": "", "kopia_snapshot_id": None,
            "kopia_root_oid": root_oid}


def plain_version(data_dir: Path, profile_id: str, source: Path):
    storage = data_dir / "snapshots" / profile_id / "v1" / "files"
    write_tree(storage, SOURCE)
    return record(profile_id, "v1", "local-fallback", SOURCE, storage)


def engine_version(data_dir: Path, profile_id: str, source: Path, tmp: Path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOPIA_")}
    env.update(HOME=str(tmp), HARBORKEEP_STANDIN_CHEAP_KDF="1", KOPIA_PASSWORD=PREFIX + profile_id)
    config = data_dir / "kopia-configs" / f"{profile_id}.config"
    config.parent.mkdir(parents=True, exist_ok=True)
    repo = tmp / "repo"

    def run(*args):
        done = subprocess.run([str(KOPIA), *args, "--config-file", str(config)], env=env,
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return done.stdout

    run("repository", "create", "filesystem", "--path", str(repo))
    made = json.loads(run("snapshot", "create", str(source), "--json"))
    return record(profile_id, "v1", "kopia", SOURCE, repo, made["rootEntry"]["obj"])


@pytest.mark.parametrize("engine", ["plain", "engine"])
def test_restore_both_modes_one_file_and_a_preview(app, tmp_path, engine):
    if engine == "engine" and not KOPIA.exists():
        pytest.skip(f"{KOPIA} is not built")
    source = tmp_path / "Documents"
    write_tree(source, SOURCE)
    opener_bin = tmp_path / "bin"
    opener_bin.mkdir()
    argv_file = tmp_path / "opener-argv"
    opener = opener_bin / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{argv_file}'\n")
    opener.chmod(0o755)
    h = app(env={"PATH": f"{opener_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                 "HARBORKEEP_PASSWORD_PREFIX": PREFIX})
    profile = h.call("add_profile", input={
        "name": "", "source_path": str(source), "target_type": "local",
        "target_path": str(tmp_path / "Backups"), "interval_minutes": 60, "enabled": True})
    pid = profile["id"]
    version = (plain_version(h.data_dir, pid, source) if engine == "plain"
               else engine_version(h.data_dir, pid, source, tmp_path))
    write_index(h.data_dir, pid, [version])
    label = "已完成 Kopia" if engine == "engine" else "已完成"

    # A new folder of the user's choice.
    chosen = tmp_path / "Restored"
    result = h.call("restore_snapshot", profileId=pid, snapshotId="v1", mode="new_folder",
                    customDestination=str(chosen))
    assert result == {"ok": True, "restored_files": 5, "destination": str(chosen),
                      "message": f"{label}「安全還原至新資料夾」，共還原 5 個檔案至 {chosen}"}
    assert tree(chosen) == SOURCE
    progress = [l["payload"] for l in h.lines if l.get("event") == "operation-progress"]
    assert progress[0]["phase"] == "restore" and progress[0]["percent"] == 10
    assert progress[-1]["percent"] == 100 and progress[-1]["done_files"] == 5

    # Over the source, mirroring the version: changed, added and removed files come back as
    # they were; clutter the version never holds stays.
    write_tree(source, {"a.txt": b"changed", "added.txt": b"x", "new/inner.txt": b"y",
                        ".DS_Store": b"clutter"})
    (source / "docs" / "deep" / "c.bin").unlink()
    result = h.call("restore_snapshot", profileId=pid, snapshotId="v1", mode="overwrite")
    assert result["message"] == (f"{label}「覆蓋還原至原資料夾」，共還原 5 個檔案，"
                                 f"並移除 2 個不在該版本中的檔案至 {source}")
    assert tree(source) == {**SOURCE, ".DS_Store": b"clutter"}

    # One file back to its place, its folders recreated.
    (source / "docs" / "deep" / "c.bin").unlink()
    (source / "docs" / "deep").rmdir()
    one = h.call("restore_single_file", profileId=pid, snapshotId="v1",
                 relativePath="docs/deep/c.bin", mode="overwrite")
    assert one["destination"] == str(source / "docs/deep/c.bin")
    assert (source / "docs/deep/c.bin").read_bytes() == SOURCE["docs/deep/c.bin"]

    # A preview: extracted into the cache and handed to the opener by its absolute path.
    shown = h.call("preview_snapshot_file", profileId=pid, snapshotId="v1",
                   relativePath="docs/b.txt")
    cache = Path(h.env["TMPDIR"]) / f"harborkeep-{os.geteuid()}" / "tidewatch-preview"
    assert shown == str(cache / pid / "v1" / "docs" / "b.txt")
    assert Path(shown).read_bytes() == SOURCE["docs/b.txt"]
    assert argv_file.read_text() == shown + "\n"

    messages = [(l["level"], l["message"]) for l in h.call("get_logs")]
    assert ("INFO", f"開始還原快照：「Documents」版本 v1（模式：overwrite）") in messages
    assert ("INFO", "已開啟快速預覽：docs/b.txt") in messages

    # Quitting from the tray menu clears the cache.
    h.send({"id": "quit", "user": "menu_item", "item": "quit_app"})
    assert h.proc.wait(60) == 0
    assert not cache.exists()


def test_a_hostile_index_entry_writes_nothing(app, tmp_path):
    source = tmp_path / "Documents"
    write_tree(source, {"a.txt": b"alpha", "stray.txt": b"kept"})
    outside = tmp_path / "outside"
    outside.mkdir()
    (source / "linked").symlink_to(outside)
    h = app()
    pid = h.call("add_profile", input={
        "name": "", "source_path": str(source), "target_type": "local",
        "target_path": str(tmp_path / "Backups"), "interval_minutes": 60, "enabled": True})["id"]
    storage = tmp_path / "storage"
    write_tree(storage, {"a.txt": b"from the version", "evil.txt": b"evil"})
    before = {"a.txt": b"alpha", "stray.txt": b"kept", "linked": ("link", str(outside))}
    for relative in ("../outside/evil.txt", str(outside / "evil.txt"), "linked/evil.txt"):
        write_index(h.data_dir, pid, [record(pid, "v1", "local-fallback",
                                             {"a.txt": b"x", relative: b"evil"}, storage)])
        error = h.error("restore_snapshot", profileId=pid, snapshotId="v1", mode="overwrite")
        reason = "還原路徑經過符號連結" if relative.startswith("linked") else "快照中的檔案路徑不安全"
        assert error == f"{reason}：{relative}"
        assert tree(source) == before
        assert tree(outside) == {}
    assert h.close() == 0
