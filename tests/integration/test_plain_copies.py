"""Plain copies (no engine program beside the executable) through the headless driver: a tree
holding every kind of thing a backup must keep comes back, into a new folder and over the
source, as it was (a table of what each row keeps); an unchanged second version shares its
files with the first, outlives it and needs no room; an unreadable file is a real skip, named;
a write that fails stops the backup; progress reaches the windows about ten times a second; an
overwrite keeps the folders the version holds; a single-file restore reaches either of two names
shown alike."""

import base64
import errno
import hashlib
import os
import shutil
import stat
import tempfile
import time
from pathlib import Path

import pytest

from harness import BIN, Headless, sandbox_env, small_tmpfs

AS_ROOT = os.geteuid() == 0
FALLBACK_NOTE = "本機快照 Fallback 引擎（尚未偵測到 kopia 執行檔）"
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW


def install(folder: Path) -> Path:
    """A copy of the executable in a folder without binaries/: no engine, so plain copies."""
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "harborkeep"
    shutil.copy2(BIN, exe)
    return exe


def add_profile(h, source, name="Tree"):
    return h.call("add_profile", input={
        "name": name, "source_path": str(source), "target_type": "local",
        "target_path": str(source.parent / "dest"), "schedule_mode": "manual",
        "interval_minutes": 60, "enabled": True})["id"]


def progress(h):
    return [l["payload"] for l in h.lines if l.get("event") == "operation-progress"]


# ---------------------------------------------------------------------------------------------
# The tree, written and read through folder descriptors: one row goes deeper than PATH_MAX.

def at(root_fd, parts, create=False):
    """An open descriptor of the folder `parts` (bytes names) below `root_fd`."""
    fd = os.dup(root_fd)
    for part in parts:
        if create:
            try:
                os.mkdir(part, dir_fd=fd)
            except FileExistsError:
                pass
        child = os.open(part, DIR_FLAGS, dir_fd=fd)
        os.close(fd)
        fd = child
    return fd


def split(path: bytes):
    parts = path.split(b"/")
    return parts[:-1], parts[-1]


def write(root_fd, path: bytes, content: bytes, mode=None):
    folders, name = split(path)
    fd = at(root_fd, folders, create=True)
    try:
        out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
        os.write(out, content)
        os.close(out)
        if mode is not None:
            os.chmod(name, mode, dir_fd=fd)
    finally:
        os.close(fd)


def with_parent(root_fd, path: bytes, action):
    folders, name = split(path)
    fd = at(root_fd, folders, create=True)
    try:
        return action(fd, name)
    finally:
        os.close(fd)


def set_times(root_fd, path: bytes, ns):
    with_parent(root_fd, path, lambda fd, name: os.utime(name, ns=(ns, ns), dir_fd=fd,
                                                           follow_symlinks=False))


def xattrs_of(fd):
    try:
        names = sorted(n for n in os.listxattr(fd) if n.startswith("user."))
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return {}
        raise
    return {n: os.getxattr(fd, n) for n in names}


def describe(root: Path):
    """Every item below and including `root`, links not followed, by real path bytes: kind,
    mode, modification time in nanoseconds, contents, link target, user.* attributes, owner
    (as root), and for files the first path of their hard-link group. Access times, change
    times and inode numbers are what a copy cannot keep."""
    found = {}
    first_of_inode = {}

    def entry(st, fd=None, extra=()):
        owner = (st.st_uid, st.st_gid) if AS_ROOT else None
        return (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_mtime_ns, owner,
                xattrs_of(fd) if fd is not None else None, *extra)

    def walk(fd, prefix: bytes):
        for item in sorted(os.listdir(fd), key=os.fsencode):
            name = os.fsencode(item)
            path = prefix + name
            st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISLNK(st.st_mode):
                found[path] = entry(st, extra=(os.readlink(name, dir_fd=fd),))
            elif stat.S_ISDIR(st.st_mode):
                child = os.open(name, DIR_FLAGS, dir_fd=fd)
                try:
                    walk(child, path + b"/")
                    found[path] = entry(st, child)
                finally:
                    os.close(child)
            else:
                group = first_of_inode.setdefault(st.st_ino, path)
                opened = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
                try:
                    content = b""
                    while chunk := os.read(opened, 1 << 20):
                        content += chunk
                    found[path] = entry(st, opened, (hashlib.sha256(content).hexdigest(), group))
                finally:
                    os.close(opened)

    fd = os.open(root, DIR_FLAGS)
    try:
        walk(fd, b"")
        found[b"."] = entry(os.fstat(fd), fd)
    finally:
        os.close(fd)
    return found


DEEP = b"/".join(b"%03d" % i + b"d" * 117 for i in range(36)) + b"/bottom.txt"
assert len(DEEP) > 4096


def chmod(root_fd, path: bytes, mode):
    with_parent(root_fd, path, lambda fd, name: os.chmod(name, mode, dir_fd=fd,
                                                           follow_symlinks=False))


def try_xattr(root_fd, path, name, value):
    """Sets a user.* attribute where the file system takes them; False where it does not."""
    def set_on(fd, item):
        opened = os.open(item, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
        try:
            os.setxattr(opened, name, value)
        finally:
            os.close(opened)
    try:
        with_parent(root_fd, path, set_on)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return False
        raise
    return True


# Each row: what it keeps, and the paths it owns (a row passes when every one of them comes
# back as the source has it).
ROWS = {
    "file times to the nanosecond": [b"times/old.txt", b"times/recent.txt"],
    "file modes": [b"modes/script.sh", b"modes/read-only.txt", b"modes/setuid"],
    "folder modes and times, set after their contents": [b"folders", b"folders/closed",
                                                         b"folders/closed/inside.txt"],
    "symbolic links as links": [b"links", b"links/to-file", b"links/to-folder", b"links/dangling",
                                b"links/absolute"],
    "empty folders": [b"empty", b"nested/empty/deeper"],
    "user.* extended attributes": [b"attrs/tagged.txt", b"attrs"],
    "hard links within the version": [b"hard/a.txt", b"hard/b.txt", b"hard/other/c.txt"],
    "names that are not UTF-8, two alike but for those bytes": [
        b"names/caf\xe9.txt", b"names/x\xff.txt", b"names/x\xfe.txt", b"names/\xff\xfe/in.txt"],
    "a path deeper than 4096 bytes": [DEEP],
    "owners (as root)": [b"owned/theirs.txt", b"owned/folder", b"owned/link"],
}


def build_tree(root: Path):
    """Writes the rows' items; returns the rows the file system can hold."""
    root.mkdir(parents=True)
    fd = os.open(root, DIR_FLAGS)
    rows = set(ROWS)
    try:
        write(fd, b"times/old.txt", b"old")
        write(fd, b"times/recent.txt", b"recent")
        write(fd, b"modes/script.sh", b"#!/bin/sh\n", 0o751)
        write(fd, b"modes/read-only.txt", b"ro", 0o400)
        write(fd, b"modes/setuid", b"x", 0o4755)
        write(fd, b"folders/closed/inside.txt", b"in")
        with_parent(fd, b"links/to-file", lambda f, n: os.symlink("../times/old.txt", n, dir_fd=f))
        with_parent(fd, b"links/to-folder", lambda f, n: os.symlink("../times", n, dir_fd=f))
        with_parent(fd, b"links/dangling", lambda f, n: os.symlink("nowhere", n, dir_fd=f))
        with_parent(fd, b"links/absolute", lambda f, n: os.symlink("/usr", n, dir_fd=f))
        os.close(at(fd, [b"empty"], create=True))
        os.close(at(fd, [b"nested", b"empty", b"deeper"], create=True))
        write(fd, b"attrs/tagged.txt", b"tagged")
        if not (try_xattr(fd, b"attrs/tagged.txt", "user.tag", b"blue \x00\xff")
                and try_xattr(fd, b"attrs", "user.folder", b"yes")):
            rows.discard("user.* extended attributes")
        write(fd, b"hard/a.txt", b"shared")
        with_parent(fd, b"hard/b.txt", lambda f, n: os.link("a.txt", n, src_dir_fd=f, dst_dir_fd=f))
        hard = at(fd, [b"hard", b"other"], create=True)
        os.link(b"../a.txt", b"c.txt", src_dir_fd=hard, dst_dir_fd=hard)
        os.close(hard)
        write(fd, b"names/caf\xe9.txt", b"latin-1")
        write(fd, b"names/x\xff.txt", b"first")
        write(fd, b"names/x\xfe.txt", b"second")
        write(fd, b"names/\xff\xfe/in.txt", b"inside")
        write(fd, DEEP, b"deep down")
        write(fd, b"owned/theirs.txt", b"theirs", 0o640)
        with_parent(fd, b"owned/link", lambda f, n: os.symlink("theirs.txt", n, dir_fd=f))
        os.close(at(fd, [b"owned", b"folder"], create=True))
        if AS_ROOT:
            for path, owner in ((b"owned/theirs.txt", (1234, 5678)),
                                (b"owned/folder", (4321, 8765)), (b"owned/link", (1111, 2222))):
                with_parent(fd, path, lambda f, n, o=owner: os.chown(n, *o, dir_fd=f,
                                                                     follow_symlinks=False))
            with_parent(fd, b"modes/setuid", lambda f, n: os.chown(n, 1234, 5678, dir_fd=f))
            chmod(fd, b"modes/setuid", 0o4755)  # a change of owner clears the set-id bits
        else:
            rows.discard("owners (as root)")

        # Times last, deepest first, so that nothing written afterwards moves them; each item
        # its own odd nanoseconds.
        stamp = 1_500_000_000_000_000_001
        every = sorted({p for paths in ROWS.values() for p in paths} |
                       {b"/".join(p.split(b"/")[:i]) for paths in ROWS.values() for p in paths
                        for i in range(1, p.count(b"/") + 1)}, key=lambda p: -p.count(b"/"))
        for n, path in enumerate(every):
            set_times(fd, path, stamp + n * 1_000_003_007)
        set_times(fd, b"times/recent.txt", time.time_ns() - 3_000_000_000)
        chmod(fd, b"folders/closed", 0o555)
        chmod(fd, b"folders", 0o750)
        set_times(fd, b"folders/closed", stamp - 7)
        set_times(fd, b"folders", stamp - 11)
        os.utime(fd, ns=(stamp - 13, stamp - 13))
    finally:
        os.close(fd)
    return rows


def failed_rows(rows, expected, actual):
    """The rows with an item that differs, and how."""
    failed = {}
    for row in rows:
        for path in ROWS[row]:
            if expected.get(path) != actual.get(path):
                failed.setdefault(row, []).append((path, expected.get(path), actual.get(path)))
    return failed


def test_a_restore_brings_back_every_row_as_it_was(app, tmp_path):
    source = tmp_path / "src"
    rows = build_tree(source)
    before = describe(source)
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, source)
    record = h.call("trigger_snapshot", profileId=pid, timeout=120)
    assert record["note"] == FALLBACK_NOTE, "nothing was skipped"
    listed = {f["relative_path"]: f for f in record["files"]}
    # Names stored by their real bytes, listed by their text with the bytes beside them.
    assert sorted(f.get("path_bytes") for f in record["files"]
                  if f["relative_path"] == "names/x\ufffd.txt") == [
        base64.b64encode(b"names/x\xfe.txt").decode(), base64.b64encode(b"names/x\xff.txt").decode()]
    assert "path_bytes" not in listed["times/old.txt"]

    # Into a new folder.
    target = tmp_path / "restored"
    result = h.call("restore_snapshot", profileId=pid, snapshotId=record["id"],
                    mode="new_folder", customDestination=str(target), timeout=120)
    assert result["restored_files"] == record["file_count"]
    after = describe(target)
    assert failed_rows(rows, before, after) == {}
    assert after == before, "nothing besides the rows differs either"

    # Over the source, changed in every row.
    fd = os.open(source, DIR_FLAGS)
    try:
        write(fd, b"times/old.txt", b"changed")
        chmod(fd, b"modes/script.sh", 0o600)
        chmod(fd, b"folders/closed", 0o700)
        write(fd, b"folders/closed/added.txt", b"not in the version")
        with_parent(fd, b"links/to-file", lambda f, n: os.unlink(n, dir_fd=f))
        with_parent(fd, b"empty", lambda f, n: os.rmdir(n, dir_fd=f))
        with_parent(fd, b"hard/b.txt", lambda f, n: os.unlink(n, dir_fd=f))
        write(fd, b"hard/b.txt", b"shared")
        write(fd, b"names/x\xfe.txt", b"changed")
        write(fd, b"names/x\xfd.txt", b"a third one, not in the version")
        write(fd, DEEP, b"changed deep down")
    finally:
        os.close(fd)
    result = h.call("restore_snapshot", profileId=pid, snapshotId=record["id"], mode="overwrite",
                    timeout=120)
    assert "並移除 2 個不在該版本中的檔案" in result["message"]
    again = describe(source)
    assert failed_rows(rows, before, again) == {}
    assert again == before
    assert h.close() == 0


def test_an_unchanged_version_shares_its_files_and_outlives_the_first(app, tmp_path):
    source = tmp_path / "src"
    files = {f"d{i % 7}/f{i}.txt": b"x" * i for i in range(60)}
    for relative, content in files.items():
        (source / relative).parent.mkdir(parents=True, exist_ok=True)
        (source / relative).write_bytes(content)
    # Times within two seconds before a version started are not trusted.
    time.sleep(2.1)
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, source)
    profile = h.call("get_profiles")[0]
    h.call("update_profile", input={
        "profile_id": pid, "name": profile["name"], "target_type": "local",
        "target_path": profile["target_path"], "schedule_mode": "manual",
        "interval_minutes": 60, "max_snapshots": 2})
    first = h.call("trigger_snapshot", profileId=pid)
    second = h.call("trigger_snapshot", profileId=pid)

    def stored(record):
        root = Path(record["storage_dir"])
        return {str(p.relative_to(root)): p.stat() for p in root.rglob("*") if p.is_file()}

    one, two = stored(first), stored(second)
    assert sorted(one) == sorted(two) == sorted(files)
    assert all(two[f].st_ino == one[f].st_ino and two[f].st_nlink == 2 for f in files)

    # A third version: the limit of two deletes the first; the other two keep the files.
    (source / "d0/f0.txt").write_bytes(b"now changed")
    third = h.call("trigger_snapshot", profileId=pid)
    assert [r["id"] for r in h.call("list_snapshots", profileId=pid)] == [second["id"], third["id"]]
    assert not Path(first["storage_dir"]).exists()
    two, three = stored(second), stored(third)
    assert all(p.st_nlink == 2 for f, p in two.items() if f != "d0/f0.txt")
    assert three["d0/f0.txt"].st_ino != two["d0/f0.txt"].st_ino
    target = tmp_path / "restored"
    h.call("restore_snapshot", profileId=pid, snapshotId=second["id"], mode="new_folder",
           customDestination=str(target))
    assert {f: (target / f).read_bytes() for f in files} == files
    assert h.close() == 0


def test_an_unreadable_file_is_a_real_skip_named_in_the_log(tmp_path):
    if AS_ROOT and shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv: cannot drop privileges")
    prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups") if AS_ROOT else ()
    base = Path(tempfile.mkdtemp(prefix="hk-plain-unreadable-"))
    try:
        base.chmod(0o755)
        source = base / "src"
        for relative, content in {"open.txt": b"visible", "locked.txt": b"hidden",
                                  "closed/inside.txt": b"x", "sub/locked too.txt": b"y"}.items():
            (source / relative).parent.mkdir(parents=True, exist_ok=True)
            (source / relative).write_bytes(content)
        exe = install(base / "app")
        sandbox_env(base / "run")
        (base / "run" / "work").mkdir()
        if AS_ROOT:
            for path in [base, *base.rglob("*")]:
                os.lchown(path, 65534, 65534)
        for locked in ("locked.txt", "closed", "sub/locked too.txt"):
            (source / locked).chmod(0)
        h = Headless(base / "run", args=("--no-scheduler",), binary=exe, prefix=prefix)
        pid = add_profile(h, source)
        record = h.call("trigger_snapshot", profileId=pid)
        assert [f["relative_path"] for f in record["files"]] == ["open.txt"]
        assert (record["file_count"], record["total_bytes"]) == (1, 7)
        # Two files the copy could not read, one folder the scan could not list.
        assert record["note"] == FALLBACK_NOTE + "｜已略過 3 個無法讀取的項目"
        assert [e["current_file"] for e in progress(h)] == ["正在掃描資料夾變更...", "open.txt"]
        warnings = [l["message"] for l in h.call("get_logs") if l["level"] == "WARN"]
        named = "、".join(str(source / p) for p in ("closed", "locked.txt", "sub/locked too.txt"))
        assert warnings == [f"已略過 3 個無法讀取的項目：{named}"]
        assert h.close() == 0
    finally:
        for path in [base, *base.rglob("*")]:
            if not path.is_symlink():
                path.chmod(0o755)
        shutil.rmtree(base)


def test_a_write_that_fails_stops_the_backup_with_its_error(tmp_path):
    # Room enough for the space guard's reserve, but only a few files: the copy runs out.
    with small_tmpfs(tmp_path / "data", "size=2100m,nr_inodes=40") as data:
        source = tmp_path / "src"
        source.mkdir()
        for i in range(100):
            (source / f"f{i:03}.txt").write_bytes(b"z")
        h = Headless(tmp_path, args=("--no-scheduler",), binary=install(tmp_path / "app"),
                     env={"XDG_DATA_HOME": str(data)})
        pid = add_profile(h, source)
        error = h.error("trigger_snapshot", profileId=pid)
        assert error.startswith("備份檔案 f0") and error.endswith("失敗：No space left on device")
        assert h.call("list_snapshots", profileId=pid) == []
        assert [p.name for p in (data / "Harborkeep" / "snapshots" / pid).iterdir()
                if p.name.startswith(".partial-")] == []
        assert h.close() == 0


def test_an_unchanged_version_needs_no_room_on_a_nearly_full_disk(tmp_path):
    # 52 MiB above the 2 GiB reserve of a disk that is not the system disk.
    with small_tmpfs(tmp_path / "data", "size=2100m") as data:
        source = tmp_path / "src"
        source.mkdir()
        (source / "big.bin").write_bytes(os.urandom(30 << 20))
        time.sleep(2.1)  # times within two seconds before a version are not trusted
        h = Headless(tmp_path, args=("--no-scheduler",), binary=install(tmp_path / "app"),
                     env={"XDG_DATA_HOME": str(data)})
        pid = add_profile(h, source)
        first = h.call("trigger_snapshot", profileId=pid)
        # 22 MiB are left: a second whole copy would not fit, the unchanged version takes none.
        second = h.call("trigger_snapshot", profileId=pid)
        assert second["note"] == FALLBACK_NOTE, "nothing was pruned"
        stored = [Path(r["storage_dir"]) / "big.bin" for r in (first, second)]
        assert stored[0].stat().st_ino == stored[1].stat().st_ino
        assert [r["id"] for r in h.call("list_snapshots", profileId=pid)] == [first["id"],
                                                                             second["id"]]
        # By its recorded size, deleting the first would make room for a new file; but the
        # second holds every file of it, so it would give back nothing: it is kept.
        (source / "more.bin").write_bytes(os.urandom(40 << 20))
        error = h.error("trigger_snapshot", profileId=pid)
        assert error.endswith("即使清除 1 個較早版本仍不足，未刪除任何版本），已安全暫停本次備份。"), error
        assert [r["id"] for r in h.call("list_snapshots", profileId=pid)] == [first["id"],
                                                                             second["id"]]
        assert h.close() == 0


def test_progress_reaches_the_desktop_about_ten_times_a_second(app, tmp_path):
    source = tmp_path / "src"
    for i in range(4000):
        path = source / f"d{i % 40}" / f"f{i}.txt"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"p" * (i % 300))
    total = sum(i % 300 for i in range(4000))
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, source)
    before = len(h.lines)
    started = time.monotonic()
    h.call("trigger_snapshot", profileId=pid)
    elapsed = time.monotonic() - started
    events = [l["payload"] for l in h.lines[before:] if l.get("event") == "operation-progress"]
    titles = [l for l in h.lines[before:] if l.get("shell") == "set_tray_title"]
    # The first, about one a tenth of a second, and the last.
    assert 2 <= len(events) <= 3 + elapsed * 10 * 1.5, (len(events), elapsed)
    assert len(titles) <= len(events) + 2
    assert events[-1]["percent"] == 100
    assert (events[-1]["done_files"], events[-1]["done_bytes"]) == (4000, total)
    assert h.close() == 0


def test_an_overwrite_keeps_the_folders_the_version_holds_when_emptied(app, tmp_path):
    source = tmp_path / "src"
    for folder in ("held/empty", "held/deeper/also-empty", "kept-by-a-file"):
        (source / folder).mkdir(parents=True)
    (source / "kept-by-a-file/a.txt").write_bytes(b"a")
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, source)
    record = h.call("trigger_snapshot", profileId=pid)
    # Files the version lacks, in folders it holds empty and in folders it does not hold.
    added = ["held/empty/new.txt", "held/deeper/also-empty/new.txt", "held/new-folder/x/new.txt",
             "kept-by-a-file/new.txt", "not-held/new.txt"]
    for relative in added:
        (source / relative).parent.mkdir(parents=True, exist_ok=True)
        (source / relative).write_bytes(b"new")
    result = h.call("restore_snapshot", profileId=pid, snapshotId=record["id"], mode="overwrite")
    assert "並移除 5 個不在該版本中的檔案" in result["message"]
    left = sorted(str(p.relative_to(source)) + ("/" if p.is_dir() else "")
                  for p in source.rglob("*"))
    assert left == ["held/", "held/deeper/", "held/deeper/also-empty/", "held/empty/",
                    "kept-by-a-file/", "kept-by-a-file/a.txt"]
    assert h.close() == 0


def test_a_single_file_restore_reaches_either_of_two_names_shown_alike(app, tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    contents = {b"x\xfe.txt": b"the first", b"x\xff.txt": b"the second"}
    for name, content in contents.items():
        with open(os.path.join(os.fsencode(source), name), "wb") as out:
            out.write(content)
    h = app(binary=install(tmp_path / "app"))
    pid = add_profile(h, source)
    record = h.call("trigger_snapshot", profileId=pid)
    listed = [f for f in record["files"] if f["relative_path"] == "x\ufffd.txt"]
    assert len(listed) == 2
    for entry in listed:
        name = base64.b64decode(entry["path_bytes"])
        target = tmp_path / ("one-" + entry["path_bytes"].replace("/", "_"))
        h.call("restore_single_file", profileId=pid, snapshotId=record["id"],
               relativePath=entry["relative_path"], mode="new_folder",
               customDestination=str(target), pathBytes=entry["path_bytes"])
        # Under its own real name (the answer shows it as text).
        assert os.listdir(os.fsencode(target)) == [name]
        with open(os.path.join(os.fsencode(target), name), "rb") as restored:
            assert restored.read() == contents[name]
    # Bytes no entry shown so has are not some other file's.
    assert h.error("restore_single_file", profileId=pid, snapshotId=record["id"],
                   relativePath="x\ufffd.txt", mode="new_folder",
                   customDestination=str(tmp_path / "none"),
                   pathBytes=base64.b64encode(b"x\xfd.txt").decode()) == \
        "快照中找不到該檔案：x\ufffd.txt"
    assert h.close() == 0
