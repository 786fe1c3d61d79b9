"""A profile's own exclusion patterns keep files out of every version, through our engine and
through plain copies: the version's file list, what a restore brings back, and the patterns
stored with the profile."""

import json
from pathlib import Path

import pytest

from harness import BINARIES
from test_backup import CHEAP, install, make_tree

SOURCE = {
    "keep.txt": b"k",
    "photos/a.jpg": b"a",
    "photos/big.iso": b"i" * 50,
    "photos/keep.iso": b"kept",
    "web/node_modules/x.js": b"x",       # built in, stays out either way
    "Downloads/setup.bin": b"d",          # anchored folder: only the top one goes
    "me/Downloads/notes.txt": b"n",
    "build": b"a file, not a folder",     # "build/" is for folders only
    "src/build/out.o": b"o",
    "docs/x/y/draft-1.md": b"dr",
    "docs/final.md": b"f",
    "--clear-ignore": b"a name that reads as an option",
}
PATTERNS = ["*.iso", "!keep.iso", "/Downloads/", "build/", "docs/**/draft-?.md",
            "--clear-ignore", ""]
KEPT = {"keep.txt", "photos/a.jpg", "photos/keep.iso", "me/Downloads/notes.txt", "build",
        "docs/final.md"}


def tree(root: Path):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}


@pytest.mark.parametrize("engine", [False, True], ids=["plain", "engine"])
def test_own_exclusions_stay_out_of_the_version_and_the_restore(app, tmp_path, engine):
    if engine and not (Path(BINARIES) / "kopia").exists():
        pytest.skip("our engine is not built")
    source = make_tree(tmp_path / "src", SOURCE)
    h = app(binary=install(tmp_path / "app", engine=engine), env=CHEAP)
    profile = h.call("add_profile", input={
        "name": "Docs", "source_path": str(source), "target_type": "local",
        "target_path": str(tmp_path / "dest"), "schedule_mode": "manual",
        "interval_minutes": 60, "enabled": True, "exclusions": PATTERNS})
    assert profile["exclusions"] == PATTERNS[:-1]
    stored = json.loads((h.data_dir / "profiles.json").read_text())
    assert stored[0]["exclusions"] == PATTERNS[:-1]

    record = h.call("trigger_snapshot", profileId=profile["id"])
    assert record["engine"] == ("kopia" if engine else "local-fallback")
    assert {f["relative_path"] for f in record["files"]} == KEPT
    assert record["file_count"] == len(KEPT)

    restored = tmp_path / "restored"
    h.call("restore_snapshot", profileId=profile["id"], snapshotId=record["id"],
           mode="new_folder", customDestination=str(restored))
    assert tree(restored) == KEPT

    # Restored over the source, the version is mirrored, but what the patterns keep out of
    # versions is never deleted: only the file the version lacks and no pattern names goes.
    (source / "new.txt").write_bytes(b"n")
    (source / "keep.txt").write_bytes(b"changed")
    result = h.call("restore_snapshot", profileId=profile["id"], snapshotId=record["id"],
                    mode="overwrite")
    assert result["restored_files"] == len(KEPT)
    assert tree(source) == set(SOURCE)
    assert (source / "keep.txt").read_bytes() == b"k"

    # A pattern that could reach outside the source is refused and changes nothing.
    error = h.error("update_profile", input={
        "profile_id": profile["id"], "name": "Docs", "target_type": "local",
        "target_path": str(tmp_path / "dest"), "schedule_mode": "manual",
        "interval_minutes": 60, "max_snapshots": None, "exclusions": ["../elsewhere"]})
    assert ".." in error
    assert h.call("get_profiles")[0]["exclusions"] == PATTERNS[:-1]
    assert h.close() == 0
