"""The engine stand-in under real faults: a destination that fills up mid-backup, packs that
disappear, shrink or rot, damaged manifests, unreadable and special files, concurrent first
backups, killed restores and interrupted snapshots; and the metadata a backup tool must keep
(hard links, extended attributes, ACLs, owners, names that are not UTF-8)."""

import base64
import contextlib
import json
import os
import re
import random
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from test_kopia_standin import (KOPIA, RCLONE, Engine, random_bytes, tree_state,
                                write_rclone_config)

pytestmark = pytest.mark.skipif(not KOPIA.exists(), reason=f"{KOPIA} is not built")

ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
SETFACL = shutil.which("setfacl")


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


@pytest.fixture(params=["filesystem", "rclone"])
def backend(request):
    if request.param == "rclone" and RCLONE is None:
        pytest.skip("rclone is not installed")
    return request.param


def new_engine(tmp: Path, backend: str, home="home") -> Engine:
    if backend == "rclone":
        return Engine(tmp / home, rclone_config=write_rclone_config(tmp / "rclone"))
    return Engine(tmp / home)


@contextlib.contextmanager
def small_tmpfs(path: Path, size="40m"):
    if not ROOT:
        pytest.skip("mounting a small tmpfs needs root")
    path.mkdir(parents=True)
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {proc.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def blobs(repo: Path, prefix: str):
    return sorted(p.name for p in repo.glob(f"{prefix}*/{prefix}*"))


def packs_by_size(repo: Path):
    return sorted(repo.glob("p*/p*"), key=lambda p: p.stat().st_size)


def flip_byte(path: Path, at=None):
    data = bytearray(path.read_bytes())
    at = len(data) // 2 if at is None else at
    data[at] ^= 0x40
    path.write_bytes(bytes(data))  # tests may modify a blob; the engine never does


def snapshot_json(engine: Engine, src: Path):
    proc = engine.run("snapshot", "create", str(src), "--json")
    return json.loads(proc.stdout), proc.stderr.decode(errors="replace")


def listed(engine: Engine):
    return json.loads(engine.run("snapshot", "list", "--json").stdout)


def one_error_line(proc) -> str:
    assert proc.returncode == 1 and proc.stdout == b""
    lines = proc.stderr.decode(errors="replace").strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("ERROR "), proc.stderr
    return lines[0]


def restores_exactly(engine: Engine, obj: str, expected, target: Path):
    engine.restore(obj, target)
    assert tree_state(target) == expected


# --- storage errors ----------------------------------------------------------------------

def test_a_full_destination_fails_the_snapshot_and_gives_its_space_back(tmp, backend):
    rng = random.Random(11)
    with small_tmpfs(tmp / "dest"):
        engine = new_engine(tmp, backend)
        repo = tmp / "dest" / "repo"
        engine.create(repo)
        engine.run("policy", "set", "--global", "--ignore-file-errors", "true")
        src = tmp / "src"
        src.mkdir()
        for i in range(2):
            (src / f"small{i}.bin").write_bytes(random_bytes(rng, 1 << 20))
        first, _ = snapshot_json(engine, src)
        first_state = tree_state(src)
        before = {p: blobs(repo, p) for p in "pxs"}
        (src / "later.bin").write_bytes(random_bytes(rng, 1 << 20))

        for i in range(10):
            (src / f"big{i}.bin").write_bytes(random_bytes(rng, 6 << 20))
        proc = engine.run("snapshot", "create", str(src), "--json", ok=False)
        line = one_error_line(proc)
        location = f"loc:{repo}" if backend == "rclone" else str(repo)
        assert line.startswith(f"ERROR cannot write to the repository in {location}: "), line
        assert "no space left on device" in line.lower()
        assert str(src) not in line  # the destination failed, not a source file
        # No version, and nothing of the failed run left to fill the destination.
        assert [s["id"] for s in listed(engine)] == [first["id"]]
        assert {p: blobs(repo, p) for p in "pxs"} == before
        restores_exactly(engine, first["rootEntry"]["obj"], first_state, tmp / "out-first")
        engine.run("maintenance", "run", "--full")

        # A folder with no room at all: maintenance still frees what no version uses. (On a
        # remote the lock itself is a small blob, so there it needs that much room.)
        if backend == "filesystem":
            engine.run("snapshot", "delete", first["id"], "--delete")
            filler = tmp / "dest" / "filler"
            with open(filler, "wb") as f:
                with contextlib.suppress(OSError):
                    while True:
                        f.write(b"\0" * (1 << 20))
            free_before = shutil.disk_usage(tmp / "dest").free
            engine.run("maintenance", "run", "--full")
            assert shutil.disk_usage(tmp / "dest").free > free_before + (1 << 20)
            filler.unlink()

        for i in range(6):
            (src / f"big{i}.bin").unlink()
        last, _ = snapshot_json(engine, src)
        for snap in listed(engine):
            expected = first_state if snap["id"] == first["id"] else tree_state(src)
            shutil.rmtree(tmp / "out", ignore_errors=True)
            restores_exactly(engine, snap["rootEntry"]["obj"], expected, tmp / "out")
        assert listed(engine)[-1]["id"] == last["id"]


def test_a_stopped_snapshot_deletes_what_it_stored(tmp):
    engine = new_engine(tmp, "filesystem")
    repo = tmp / "repo"
    engine.create(repo)
    src = tmp / "src"
    src.mkdir()
    (src / "big.bin").write_bytes(os.urandom(96 << 20))
    # The slowest compression, so that the run is still going once its first pack is in.
    engine.run("policy", "set", str(src), "--compression", "zstd-best-compression")
    env = {**engine.env(), "HARBORKEEP_STANDIN_THREADS": "4"}
    proc = subprocess.Popen([str(KOPIA), "snapshot", "create", str(src), "--json",
                             "--config-file", str(engine.config)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not blobs(repo, "p") and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert blobs(repo, "p"), "no pack was stored before the run ended"
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 1 and out == b"", err
    assert b"stopped by a signal" in err
    assert blobs(repo, "p") == [] and blobs(repo, "x") == [] and listed(engine) == []


# --- missing, short and damaged data -----------------------------------------------------

def damaged_tree(src: Path, rng):
    """Large files (several chunks, so unchanged ones are reused as chunk lists) and small
    ones in folders, with times old enough for the next snapshot to trust them."""
    (src / "docs" / "deep").mkdir(parents=True)
    for i in range(3):
        (src / f"large{i}.bin").write_bytes(random_bytes(rng, 3 << 20))
    for i in range(20):
        (src / "docs" / f"note{i}.txt").write_text(f"note {i}\n" * (i + 1))
    (src / "docs" / "deep" / "one.bin").write_bytes(random_bytes(rng, 200_000))
    old = time.time_ns() - 10_000_000_000
    for p in [*src.rglob("*"), src]:
        os.utime(p, ns=(old, old))
    time.sleep(2.1)  # change times too recent to trust are not reused


DAMAGE = {
    "data pack deleted": lambda repo: packs_by_size(repo)[-1].unlink(),
    "data pack truncated": lambda repo: os.truncate(packs_by_size(repo)[-1],
                                                    packs_by_size(repo)[-1].stat().st_size // 2),
    "metadata pack deleted": lambda repo: packs_by_size(repo)[0].unlink(),
}


# Every kind of damage on a folder; on a remote (where sizes come from rclone's listing) one.
DAMAGE_CASES = [("filesystem", d) for d in DAMAGE] + [("rclone", "data pack deleted")]


@pytest.mark.parametrize("backend_name,damage", DAMAGE_CASES,
                         ids=[f"{b}-{d}" for b, d in DAMAGE_CASES])
def test_a_missing_or_short_pack_is_stored_again_by_the_next_snapshot(tmp, backend_name, damage):
    if backend_name == "rclone" and RCLONE is None:
        pytest.skip("rclone is not installed")
    engine = new_engine(tmp, backend_name)
    repo = tmp / "repo"
    engine.create(repo)
    src = tmp / "src"
    src.mkdir()
    damaged_tree(src, random.Random(12))
    first, _ = snapshot_json(engine, src)
    state = tree_state(src)
    DAMAGE[damage](repo)

    second, log = snapshot_json(engine, src)
    assert second["repairs"], log
    problem = "truncated" if "truncated" in damage else "missing"
    for r in second["repairs"]:
        assert r["problem"] == problem and r["chunks"] > 0
        assert r["storedAgain"] == r["chunks"]  # the source still has all of it
    assert "Warning: repaired the repository" in log
    restores_exactly(engine, second["rootEntry"]["obj"], state, tmp / "out2")
    # The older version holds the same content, stored again: it restores again too.
    restores_exactly(engine, first["rootEntry"]["obj"], state, tmp / "out1")
    engine.run("snapshot", "verify", "--verify-files-percent", "100")
    # Repaired once: the next run neither uses nor reports the lost entries.
    third, _ = snapshot_json(engine, src)
    assert third["repairs"] == []
    engine.run("maintenance", "run", "--full")
    restores_exactly(engine, first["rootEntry"]["obj"], state, tmp / "out3")


@pytest.mark.parametrize("where", ["data", "metadata"])
def test_verification_names_a_flipped_byte_and_the_next_snapshot_heals_it(tmp, where):
    engine = new_engine(tmp, "filesystem")
    repo = tmp / "repo"
    engine.create(repo)
    src = tmp / "src"
    src.mkdir()
    damaged_tree(src, random.Random(13))
    first, _ = snapshot_json(engine, src)
    state = tree_state(src)
    engine.run("snapshot", "verify", first["id"], "--verify-files-percent", "100")
    pack = packs_by_size(repo)[-1 if where == "data" else 0]
    flip_byte(pack)
    if where == "data":
        # Without reading file data only the listings are checked, and they are whole.
        engine.run("snapshot", "verify", first["id"])

    proc = engine.run("snapshot", "verify", first["id"], "--verify-files-percent", "100", ok=False)
    line = one_error_line(proc)
    assert f"corrupt blob {pack.name}" in line and first["id"] in line, line
    if where == "data":
        assert '"large' in line  # the file that holds it
    # Recorded: later runs see the chunk as gone, and say why.
    proc = engine.run("snapshot", "verify", first["id"], "--verify-files-percent", "100", ok=False)
    assert f"{pack.name} (damaged)" in one_error_line(proc)

    second, _ = snapshot_json(engine, src)
    restores_exactly(engine, second["rootEntry"]["obj"], state, tmp / "out2")
    restores_exactly(engine, first["rootEntry"]["obj"], state, tmp / "out1")
    engine.run("snapshot", "verify", "--verify-files-percent", "100")


def repo_size(repo: Path) -> int:
    return sum(p.stat().st_size for p in repo.rglob("*") if p.is_file())


def test_damaged_manifests_and_broken_snapshots_block_neither_backups_nor_maintenance(tmp):
    rng = random.Random(14)
    engine = new_engine(tmp, "filesystem")
    repo = tmp / "repo"
    engine.create(repo)
    src = tmp / "src"
    src.mkdir()
    engine.app_policy(src)  # keeps every snapshot
    (src / "a.bin").write_bytes(random_bytes(rng, 4 << 20))
    a, _ = snapshot_json(engine, src)
    (src / "a.bin").unlink()
    (src / "b.bin").write_bytes(random_bytes(rng, 4 << 20))
    b, _ = snapshot_json(engine, src)
    b_state = tree_state(src)
    manifest = repo / ("s" + a["id"])[:3] / ("s" + a["id"])
    manifest.write_bytes(manifest.read_bytes()[:-3])

    c, log = snapshot_json(engine, src)
    assert f"Warning: skipped a snapshot: blob s{a['id']} is corrupt" in log
    size = repo_size(repo)
    proc = engine.run("maintenance", "run", "--full")
    assert b"kept every chunk" in proc.stderr  # the damaged snapshot may reach any of them
    assert repo_size(repo) >= size - (64 << 10)
    engine.run("snapshot", "delete", a["id"], "--delete")
    assert [s["id"] for s in listed(engine)] == [b["id"], c["id"]]

    # A version whose listings are gone, and a pack a killed run left.
    (src / "d.bin").write_bytes(random_bytes(rng, 2 << 20))
    before = set(packs_by_size(repo))
    d, _ = snapshot_json(engine, src)
    new = [p for p in packs_by_size(repo) if p not in before]
    new[0].unlink()  # d's metadata: its listings
    stray = repo / "p00" / ("p00" + "0" * 30)
    stray.parent.mkdir(exist_ok=True)
    stray.write_bytes(os.urandom(1 << 20))
    proc = engine.run("maintenance", "run", "--full")
    assert f"snapshot {d['id']} is damaged".encode() in proc.stderr
    assert not stray.exists()
    # a.bin, which no readable snapshot reaches any more, is gone; b's data is kept.
    assert repo_size(repo) < size - (3 << 20)
    restores_exactly(engine, b["rootEntry"]["obj"], b_state, tmp / "out-b")
    proc = engine.run("snapshot", "verify", d["id"], ok=False)
    assert "missing" in one_error_line(proc)


# --- what a snapshot holds ----------------------------------------------------------------

@pytest.mark.skipif(not ROOT, reason="needs root to own files as another user")
def test_unreadable_and_special_entries_are_named_as_skipped(tmp):
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is missing: cannot run the engine as another user")
    as_nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    base = Path(tempfile.mkdtemp(prefix="standin-skipped-"))
    try:
        os.chmod(base, 0o755)
        src = base / "src"
        (src / "closed").mkdir(parents=True)
        (src / "closed" / "inside.txt").write_text("x")
        (src / "open.txt").write_text("visible")
        engine = Engine(base / "home")
        engine.home.mkdir()
        for p in [base, *base.rglob("*")]:
            os.lchown(p, 65534, 65534)
        # Listed but not readable by the engine's user: another user's files of mode 000.
        for name in (b"locked.txt", b"locked-\xff.txt"):
            path = os.path.join(os.fsencode(src), name)
            with open(path, "wb") as f:
                f.write(b"hidden")
            os.chmod(path, 0)
        os.chmod(src / "closed", 0)
        os.chown(src / "closed", 0, 0)
        os.mkfifo(src / "pipe")
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(str(src / "sock"))
        engine.run("repository", "create", "filesystem", "--path", str(base / "repo"),
                   prefix=as_nobody)
        engine.run("policy", "set", str(src), "--ignore-file-errors=true",
                   "--ignore-dir-errors=true", prefix=as_nobody)
        proc = engine.run("snapshot", "create", str(src), "--json", prefix=as_nobody)
        snap = json.loads(proc.stdout)
        skipped = {(s["path"], s["type"]): s for s in snap["skipped"]}
        assert set(skipped) == {("closed", "directory"), ("locked.txt", "file"),
                                ("locked-\ufffd.txt", "file"), ("pipe", "fifo"),
                                ("sock", "socket")}
        assert skipped[("locked.txt", "file")]["error"] == "Permission denied"
        assert "error" not in skipped[("pipe", "fifo")]
        exact = skipped[("locked-\ufffd.txt", "file")]["pathB64"]
        assert base64.b64decode(exact) == b"locked-\xff.txt"
        assert snap["rootEntry"]["summ"]["files"] == 1  # open.txt alone is stored
        assert snap["rootEntry"]["summ"]["numFailed"] == 3
        assert b"Warning: Skipped special file" in proc.stderr  # the lines stay as they were
        out = base / "out"
        engine.run("restore", snap["rootEntry"]["obj"], str(out), prefix=as_nobody)
        assert sorted(p.name for p in out.iterdir()) == ["open.txt"]
    finally:
        for p in [base, *base.rglob("*")]:
            if not p.is_symlink():
                os.chmod(p, 0o700)
        shutil.rmtree(base, ignore_errors=True)


KEPT_XATTR = ("user.", "system.posix_acl_")


def attributes(root: Path):
    """Per entry below root: owner, kept extended attributes, and which entries share an
    inode (by the sorted names of each group)."""
    state, inodes = {}, {}
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root)):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, os.fsencode(root))
            xattrs = {}
            if not stat.S_ISLNK(st.st_mode):
                for x in os.listxattr(full):
                    if x.startswith(KEPT_XATTR):
                        xattrs[x] = os.getxattr(full, x)
            state[rel] = (st.st_uid, st.st_gid, xattrs)
            if stat.S_ISREG(st.st_mode):
                inodes.setdefault(st.st_ino, []).append(rel)
    links = sorted(sorted(g) for g in inodes.values() if len(g) > 1)
    return state, links


def make_metadata_tree(src: Path):
    raw = os.fsencode(src)
    (src / "a").mkdir(parents=True)
    (src / "b" / "deep").mkdir(parents=True)
    os.mkdir(os.path.join(raw, b"dir-\xfe"))
    (src / "a" / "shared.txt").write_text("one inode, three names\n")
    os.link(src / "a" / "shared.txt", src / "b" / "deep" / "again.txt")
    os.link(src / "a" / "shared.txt", src / "a" / "twin.txt")
    (src / "tagged.txt").write_text("tags")
    os.setxattr(src / "tagged.txt", "user.xdg.tags", b"red,blue")
    os.setxattr(src / "tagged.txt", "user.binary", bytes(range(256)))
    os.setxattr(src / "b", "user.folder", b"kept too")
    with open(os.path.join(raw, b"dir-\xfe", b"file-\xff.bin"), "wb") as f:
        f.write(b"exact bytes")
    (src / "owned.txt").write_text("someone else's")
    os.chown(src / "owned.txt", 1234, 5678)
    os.chown(src / "b" / "deep", 65534, 65534)
    os.symlink("tagged.txt", src / "link")
    os.lchown(src / "link", 4321, 4321)
    if SETFACL:
        subprocess.run([SETFACL, "-m", "u:65534:r,g:65534:rw", str(src / "tagged.txt")], check=True)
        subprocess.run([SETFACL, "-d", "-m", "u:65534:rx", str(src / "b")], check=True)


@pytest.mark.skipif(not ROOT, reason="owners are restored only by root")
def test_hard_links_xattrs_acls_owners_and_exact_names_round_trip(tmp):
    if SETFACL is None:
        pytest.skip("setfacl is missing (Debian's acl package; scripts/setup installs it)")
    engine = new_engine(tmp, "filesystem")
    engine.create(tmp / "repo")
    src = tmp / "src"
    make_metadata_tree(src)
    snap, _ = snapshot_json(engine, src)
    root = snap["rootEntry"]["obj"]
    out = tmp / "out"
    engine.restore(root, out)
    assert tree_state(out) == tree_state(src)
    state, links = attributes(out)
    assert (state, links) == attributes(src)
    assert links == [[b"a/shared.txt", b"a/twin.txt", b"b/deep/again.txt"]]
    assert os.getxattr(out / "tagged.txt", "system.posix_acl_access")
    assert os.getxattr(out / "b", "system.posix_acl_default")

    # One file by its exact name, which is no UTF-8.
    single = tmp / "single.bin"
    engine.run("restore", os.fsencode(root) + b"/dir-\xfe/file-\xff.bin", str(single))
    assert single.read_bytes() == b"exact bytes"

    # Restored into a folder whose default ACL new files would inherit, each file keeps
    # what it had: those without an ACL get none.
    inheriting = tmp / "inheriting"
    inheriting.mkdir()
    subprocess.run([SETFACL, "-d", "-m", "u:65534:rwx", str(inheriting)], check=True)
    engine.restore(root, inheriting / "t")
    assert "system.posix_acl_access" not in os.listxattr(inheriting / "t" / "owned.txt")

    # Unchanged, the next snapshot is the same; a changed attribute is seen.
    time.sleep(2.1)
    again, _ = snapshot_json(engine, src)
    os.setxattr(src / "tagged.txt", "user.xdg.tags", b"green")
    changed, _ = snapshot_json(engine, src)
    assert changed["rootEntry"]["obj"] != again["rootEntry"]["obj"]
    engine.restore(changed["rootEntry"]["obj"], tmp / "out2")
    assert os.getxattr(tmp / "out2" / "tagged.txt", "user.xdg.tags") == b"green"


def test_two_first_backups_at_once_both_get_the_repository(tmp, backend):
    repo = tmp / "repo"
    engines = [new_engine(tmp, backend, home=f"home{i}") for i in range(3)]
    procs = [subprocess.Popen([str(KOPIA), "repository", "create", *e.storage_args(repo),
                               "--config-file", str(e.config)], env=e.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for e in engines]
    results = [(p.wait(timeout=120), p.stderr.read()) for p in procs]
    assert [code for code, _ in results] == [0, 0, 0], results
    assert sum(b"Initialized repository" in err for _, err in results) == 1
    ids = {re.search(rb"Unique ID:\s+(\w+)", e.run("repository", "status").stdout).group(1)
           for e in engines}
    assert len(ids) == 1


def test_a_restore_removes_what_killed_restores_left(tmp):
    rng = random.Random(15)
    engine = new_engine(tmp, "filesystem")
    engine.create(tmp / "repo")
    src = tmp / "src"
    (src / "sub").mkdir(parents=True)
    for i in range(40):
        (src / "sub" / f"f{i:02}.bin").write_bytes(random_bytes(rng, 600_000))
    snap, _ = snapshot_json(engine, src)
    root = snap["rootEntry"]["obj"]

    target = tmp / "target"
    # A restore killed midway, as a user closing the application would.
    proc = subprocess.Popen([str(KOPIA), "restore", root, str(target), "--config-file",
                             str(engine.config)], env={**engine.env(),
                                                      "HARBORKEEP_STANDIN_THREADS": "1"},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not list(target.rglob("f*.bin")) and time.monotonic() < deadline:
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    # What such runs leave: temporaries of a dead process, and of an older version.
    dead = subprocess.Popen(["true"])
    dead.wait()
    (target / "sub").mkdir(parents=True, exist_ok=True)
    left = [target / "sub" / f".standin-restore-{dead.pid}-{'a' * 16}",
            target / f".standin-restore-{'0' * 16}"]
    for p in left:
        p.write_bytes(b"half")
    # Not ours to delete: a live restore's temporary, and a user's file of a similar name.
    kept = [target / "sub" / f".standin-restore-{os.getpid()}-{'b' * 16}",
            target / ".standin-restore-notes.txt"]
    for p in kept:
        p.write_bytes(b"keep")

    engine.restore(root, target)
    names = [p.name for p in target.rglob(".standin-restore-*")]
    assert sorted(names) == sorted(p.name for p in kept)
    for p in kept:
        p.unlink()
    engine.restore(root, target)  # the folder times again, after those deletions
    assert tree_state(target) == tree_state(src)


def test_a_repository_of_format_1_still_opens(tmp):
    engine = new_engine(tmp, "filesystem")
    repo = tmp / "repo"
    engine.create(repo)
    marker = repo / "kopia.repository.f"
    doc = json.loads(marker.read_text())
    assert doc["formatVersion"] == 2
    doc["formatVersion"] = 1  # what repositories made before this version say
    marker.write_text(json.dumps(doc, indent=2) + "\n")
    src = tmp / "src"
    damaged_tree(src, random.Random(16))
    engine.run("repository", "status")
    snap, _ = snapshot_json(engine, src)
    restores_exactly(engine, snap["rootEntry"]["obj"], tree_state(src), tmp / "out")
    engine.run("snapshot", "verify", "--verify-files-percent", "100")
    engine.run("maintenance", "run", "--full")
    assert json.loads(marker.read_text())["formatVersion"] == 1
