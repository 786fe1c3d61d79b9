"""The engine stand-in (build/binaries/kopia) driven as the application drives it: real
files, real processes, repositories in temporary folders, cheap key derivation."""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

BINARIES = Path(
    os.environ.get("HARBORKEEP_BINARIES", Path(__file__).resolve().parents[2] / "build" / "binaries")
)
KOPIA = BINARIES / "kopia"

# The engine-side ignore list the application sets on every backup.
APP_IGNORES = [
    "node_modules", ".git", ".DS_Store", "Thumbs.db", "$RECYCLE.BIN", "System Volume Information",
    "pagefile.sys", "hiberfil.sys", "swapfile.sys", ".Spotlight-V100", ".Trashes", ".fseventsd",
    "Library", "AppData", ".Trash", ".cache", ".npm", ".cargo", ".rustup", ".docker", ".gemini",
    ".venv", "venv", "__pycache__", "target", "*.tmp", "~$*", "NTUSER.DAT*",
]

pytestmark = pytest.mark.skipif(not KOPIA.exists(), reason=f"{KOPIA} is not built")


RCLONE = shutil.which("rclone")


class Engine:
    """One client of one repository: its own configuration file and password. With
    `rclone_config` the repository lives on a `local` rclone remote named "loc"."""

    def __init__(self, home: Path, password: str = "hk-vault-2026-aprof-1", rclone_config=None):
        self.home = home
        self.config = home / "kopia-configs" / "prof.config"
        self.password = password
        self.rclone_config = rclone_config

    def env(self, password=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("KOPIA_", "RCLONE_", "HARBORKEEP_STANDIN_"))}
        env.update(HOME=str(self.home), HARBORKEEP_STANDIN_CHEAP_KDF="1")
        env["KOPIA_PASSWORD"] = self.password if password is None else password
        if self.rclone_config:
            env["RCLONE_CONFIG"] = str(self.rclone_config)
        return env

    def run(self, *args, password=None, ok=True, prefix=()):
        proc = subprocess.run(
            [*prefix, str(KOPIA), *args, "--config-file", str(self.config)],
            env=self.env(password), capture_output=True, timeout=120,
        )
        if ok:
            assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        return proc

    def storage_args(self, repo: Path):
        if self.rclone_config:
            return ["rclone", "--remote-path", f"loc:{repo}", "--rclone-exe", RCLONE]
        return ["filesystem", "--path", str(repo)]

    def create(self, repo: Path):
        self.run("repository", "create", *self.storage_args(repo), "--no-persist-credentials",
                 "--no-check-for-updates")

    def app_policy(self, source: Path):
        # As the application sets it: the clear in one call, the patterns in the next.
        self.run("policy", "set", str(source), "--compression", "zstd",
                 "--ignore-file-errors=true", "--ignore-dir-errors=true", "--clear-ignore",
                 "--keep-latest", "2147483647", "--keep-hourly", "0", "--keep-daily", "0",
                 "--keep-weekly", "0", "--keep-monthly", "0", "--keep-annual", "0")
        adds = [a for p in APP_IGNORES for a in ("--add-ignore", p)]
        self.run("policy", "set", str(source), *adds)

    def snapshot(self, source: Path, **kw):
        proc = self.run("snapshot", "create", str(source), "--json", **kw)
        return json.loads(proc.stdout), proc.stderr.decode()

    def restore(self, obj: str, target: Path, ok=True):
        return self.run("restore", obj, str(target), "--overwrite-files",
                        "--overwrite-directories", ok=ok)


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


def write_rclone_config(folder: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    config = folder / "rclone.conf"
    config.write_text("[loc]\ntype = local\n")
    return config


# Every test taking `engine` runs against a folder and against a local rclone remote: both
# backends owe the same round trips, errors and crash safety.
@pytest.fixture(params=["filesystem", "rclone"])
def engine(tmp, request):
    if request.param == "rclone":
        if RCLONE is None:
            pytest.skip("rclone is not installed")
        e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    else:
        e = Engine(tmp / "home")
    e.create(tmp / "repo")
    return e


@pytest.fixture
def fs_engine(tmp):
    """For what does not depend on the storage (policies, retention)."""
    e = Engine(tmp / "home")
    e.create(tmp / "repo")
    return e


def tree_state(root: Path):
    """Every entry below root: type, permission bits, mtime, and content or link target."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root)):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, os.fsencode(root))
            if stat.S_ISLNK(st.st_mode):
                state[rel] = ("link", os.readlink(full), st.st_mtime_ns)
            elif stat.S_ISDIR(st.st_mode):
                state[rel] = ("dir", stat.S_IMODE(st.st_mode), st.st_mtime_ns)
            else:
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                state[rel] = ("file", stat.S_IMODE(st.st_mode), st.st_mtime_ns, st.st_size, digest)
    return state


def random_bytes(rng: random.Random, size: int) -> bytes:
    return rng.getrandbits(size * 8).to_bytes(size, "little") if size else b""


def make_fidelity_tree(root: Path, rng: random.Random):
    (root / "docs" / "deep" / "er").mkdir(parents=True)
    (root / "empty-dir").mkdir()
    (root / "docs" / "a.txt").write_text("hello\n")
    (root / "docs" / "deep" / "er" / "big.bin").write_bytes(random_bytes(rng, 6 << 20))
    (root / "empty-file").write_bytes(b"")
    (root / "中文 檔案.txt").write_text("內容")
    (root / "script.sh").write_text("#!/bin/sh\n")
    os.chmod(root / "script.sh", 0o750)
    (root / "secret").write_text("s")
    os.chmod(root / "secret", 0o600)
    (root / "readonly").write_text("r")
    os.chmod(root / "readonly", 0o444)
    with open(os.path.join(os.fsencode(root), b"not-utf8-\xff\xfe.bin"), "wb") as f:
        f.write(b"latin bytes")
    os.symlink("/etc/hostname", root / "abs-link")
    os.symlink("docs/a.txt", root / "rel-link")
    os.symlink("does/not/exist", root / "dangling")
    os.chmod(root / "docs" / "deep", 0o700)
    # Distinct sub-second times, set last (children first) so nothing disturbs them.
    for i, (dirpath, dirnames, filenames) in enumerate(sorted(os.walk(root), reverse=True)):
        for j, name in enumerate(dirnames + filenames):
            t = 1_600_000_000_123_456_789 + (i * 100 + j) * 1_000_000_007
            os.utime(os.path.join(dirpath, name), ns=(t, t), follow_symlinks=False)


def repo_bytes(repo: Path) -> int:
    return sum(p.stat().st_size for p in repo.rglob("*") if p.is_file())


def test_version_is_one_line_with_the_version_word_first():
    proc = subprocess.run([str(KOPIA), "--version"], capture_output=True, text=True, env={})
    assert proc.returncode == 0
    lines = proc.stdout.strip().splitlines()
    assert len(lines) == 1
    word, details = lines[0].split(" ", 1)
    assert re.fullmatch(r"\d+\.\d+\.\d+-standin", word) and "build:" in details


def test_round_trip_keeps_contents_and_metadata(tmp, engine):
    src = tmp / "src"
    src.mkdir()
    make_fidelity_tree(src, random.Random(1))
    engine.app_policy(src)
    snap, _ = engine.snapshot(src)
    assert re.fullmatch(r"[0-9a-f]{32}", snap["id"])
    assert re.fullmatch(r"k[0-9a-f]{32}", snap["rootEntry"]["obj"])
    summ = snap["rootEntry"]["summ"]
    assert (summ["files"], summ["symlinks"], summ["numFailed"]) == (8, 3, 0)

    out = tmp / "out"
    engine.restore(snap["rootEntry"]["obj"], out)
    assert tree_state(out) == tree_state(src)

    # Restoring again over the restored tree merges: extra files stay, changed ones return.
    (out / "extra.txt").write_text("mine")
    (out / "docs" / "a.txt").write_text("changed")
    engine.restore(snap["rootEntry"]["obj"], out)
    assert (out / "extra.txt").read_text() == "mine"
    state = tree_state(out)
    state.pop(b"extra.txt")
    assert state == tree_state(src)

    # One file, by path inside the snapshot, into missing parent folders.
    single = tmp / "single" / "a" / "b" / "big.bin"
    engine.run("restore", f"{snap['rootEntry']['obj']}/docs/deep/er/big.bin", str(single),
               "--overwrite-files")
    assert single.read_bytes() == (src / "docs" / "deep" / "er" / "big.bin").read_bytes()
    # A folder inside the snapshot, by the snapshot id.
    sub = tmp / "sub"
    engine.restore(f"{snap['id']}/docs", sub)
    assert tree_state(sub) == {k[len(b"docs/"):]: v for k, v in tree_state(src).items()
                               if k.startswith(b"docs/")}
    missing = engine.run("restore", f"{snap['rootEntry']['obj']}/nope", str(tmp / "x"), ok=False)
    assert missing.returncode == 1 and b"entry not found" in missing.stderr


def chunks_stored(stderr: str) -> int:
    return int(re.search(r"(\d+) chunks stored", stderr).group(1))


def test_dedup_across_files_snapshots_and_edits(tmp, engine):
    rng = random.Random(2)
    src = tmp / "src"
    src.mkdir()
    big = random_bytes(rng, 16 << 20)
    (src / "big.bin").write_bytes(big)
    (src / "copy.bin").write_bytes(big)
    engine.app_policy(src)
    engine.snapshot(src)
    first = repo_bytes(tmp / "repo")
    assert first < len(big) * 1.1  # the copy is stored once

    engine.snapshot(src)
    assert repo_bytes(tmp / "repo") - first < 64 << 10  # unchanged data adds almost nothing

    edited = bytearray(big)
    edited[len(big) // 2] ^= 0xFF
    (src / "big.bin").write_bytes(bytes(edited))
    before = repo_bytes(tmp / "repo")
    _, log = engine.snapshot(src)
    # The changed chunk (or two, if the edit moved a boundary), the file's chunk list and
    # the root listing; nothing close to the 16 MiB of the file.
    assert chunks_stored(log) <= 4
    assert repo_bytes(tmp / "repo") - before < 9 << 20


def test_the_applications_policy_is_in_force(tmp, fs_engine):
    engine = fs_engine
    src = tmp / "src"
    for d in ("node_modules/pkg", "web/node_modules/x", ".git", "keep/sub", "__pycache__"):
        (src / d).mkdir(parents=True)
    for f in ("node_modules/pkg/index.js", "web/node_modules/x/a.js", ".git/config",
              "scratch.tmp", "keep/sub/draft.tmp", "keep/sub/notes.txt", "~$report.docx",
              "__pycache__/m.pyc", "main.py", "NTUSER.DAT.LOG1"):
        (src / f).write_text(f)
    engine.app_policy(src)
    snap, _ = engine.snapshot(src)
    out = tmp / "out"
    engine.restore(snap["rootEntry"]["obj"], out)
    kept = sorted(str(p.relative_to(out)) for p in out.rglob("*"))
    assert kept == ["keep", "keep/sub", "keep/sub/notes.txt", "main.py", "web"]

    # Clearing and adding in one call leaves no pattern, as the real engine does.
    engine.run("policy", "set", str(src), "--clear-ignore", "--add-ignore", "node_modules")
    snap, _ = engine.snapshot(src)
    out2 = tmp / "out2"
    engine.restore(snap["rootEntry"]["obj"], out2)
    assert (out2 / "node_modules" / "pkg" / "index.js").exists()


ERROR_CASES = [
    # (name, arguments after "kopia", password, expected text on stderr)
    ("wrong password", ["repository", "status"], "not-the-password", "invalid repository password"),
    ("no password", ["repository", "status"], None, "KOPIA_PASSWORD"),
    ("unknown option", ["snapshot", "list", "--frobnicate"], "", "unknown long flag '--frobnicate'"),
    ("password option", ["repository", "status", "--password", "x"], "", "unknown long flag"),
    ("create over other data", ["repository", "create", "{other_storage}"], "",
     "found existing data"),
    ("connect empty folder", ["repository", "connect", "{empty_storage}"], "",
     "repository not initialized"),
    ("relative path", ["repository", "connect", "filesystem", "--path", "rel/dir"], "",
     "absolute"),
    ("missing source", ["snapshot", "create", "{tmp}/nope", "--json"], "", "nope"),
    ("unknown snapshot", ["snapshot", "delete", "0" * 32, "--delete"], "", "not found"),
]


@pytest.mark.parametrize("name,args,password,message", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors_are_one_line_exit_1_and_claim_nothing(tmp, engine, name, args, password, message):
    (tmp / "empty").mkdir()
    (tmp / "other").mkdir()
    (tmp / "other" / "notes.txt").write_text("not a repository")
    expanded = []
    for a in args:
        if a == "{other_storage}":
            expanded += engine.storage_args(tmp / "other")
        elif a == "{empty_storage}":
            expanded += engine.storage_args(tmp / "empty")
        else:
            expanded.append(a.format(tmp=tmp))
    args = expanded
    env = engine.env(password if password != "" else None)
    if password is None:
        del env["KOPIA_PASSWORD"]
    proc = subprocess.run([str(KOPIA), *args, "--config-file", str(engine.config)], env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert len(proc.stderr.strip().splitlines()) == 1, proc.stderr
    assert message in proc.stderr


def test_status_needs_a_connection_that_opens(tmp, engine):
    assert engine.run("repository", "status").returncode == 0
    other = Engine(tmp / "home2", rclone_config=engine.rclone_config)
    assert other.run("repository", "status", ok=False).returncode == 1
    other.run("repository", "connect", *engine.storage_args(tmp / "repo"))
    assert other.run("repository", "status").returncode == 0
    shutil.rmtree(tmp / "repo")
    proc = other.run("repository", "status", ok=False)
    assert proc.returncode == 1 and b"not initialized" in proc.stderr


def test_corrupt_blobs_are_detected_and_named(tmp, engine):
    src = tmp / "src"
    src.mkdir()
    (src / "data.bin").write_bytes(random_bytes(random.Random(3), 3 << 20))
    snap, _ = engine.snapshot(src)
    # The file's data pack (its listing lives in a small pack of its own).
    packs = sorted((tmp / "repo").glob("p*/p*"), key=lambda p: p.stat().st_size)[-1:]
    data = bytearray(packs[0].read_bytes())
    data[len(data) // 2] ^= 0x01
    packs[0].write_bytes(bytes(data))  # tests may modify a blob; the engine never does

    out = tmp / "out"
    proc = engine.restore(snap["rootEntry"]["obj"], out, ok=False)
    assert proc.returncode == 1
    assert f"corrupt blob {packs[0].name}".encode() in proc.stderr
    assert not (out / "data.bin").exists()
    assert not [p for p in out.rglob("*") if p.is_file()]  # no temporary file left behind

    # Damaged metadata blobs are named too; a damaged manifest is passed over, not fatal.
    manifest = next((tmp / "repo").glob("s*/s*"))
    manifest.write_bytes(manifest.read_bytes()[:-1])
    proc = engine.run("snapshot", "list")
    assert b"Warning: skipped a snapshot" in proc.stderr and manifest.name.encode() in proc.stderr
    (tmp / "repo" / "kopia.repository.f").write_text("{}")
    proc = engine.run("repository", "status", ok=False)
    assert proc.returncode == 1 and b"kopia.repository.f" in proc.stderr


def test_restore_never_writes_outside_its_target(tmp, engine):
    src = tmp / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "file").write_text("x")
    snap, _ = engine.snapshot(src)
    root = snap["rootEntry"]["obj"]
    outside = tmp / "outside"
    outside.mkdir()
    target = tmp / "target"
    target.mkdir()
    for obj in (f"{root}/../outside", f"{root}/sub/../../x", "/etc/passwd", f"{root}//sub",
                f"/{root}/sub/file"):
        proc = engine.restore(obj, target / "t", ok=False)
        assert proc.returncode == 1, obj
    # A link placed in the target where the snapshot has a folder is not followed.
    os.symlink(outside, target / "sub")
    proc = engine.restore(root, target, ok=False)
    assert proc.returncode == 1 and b"symbolic link" in proc.stderr
    assert list(outside.iterdir()) == []


def test_snapshot_delete_and_maintenance_reclaim_space(tmp, engine):
    rng = random.Random(4)
    src = tmp / "src"
    src.mkdir()
    engine.app_policy(src)
    (src / "old.bin").write_bytes(random_bytes(rng, 4 << 20))
    old, _ = engine.snapshot(src)
    (src / "old.bin").unlink()
    (src / "new.bin").write_bytes(random_bytes(rng, 4 << 20))
    new, _ = engine.snapshot(src)
    before = repo_bytes(tmp / "repo")

    engine.run("snapshot", "delete", old["id"])  # without --delete nothing happens
    assert len(json.loads(engine.run("snapshot", "list", "--json").stdout)) == 2
    engine.run("snapshot", "delete", old["id"], "--delete")
    engine.run("maintenance", "run", "--full")
    assert repo_bytes(tmp / "repo") < before - (3 << 20)
    out = tmp / "out"
    engine.restore(new["rootEntry"]["obj"], out)
    assert tree_state(out) == tree_state(src)
    assert engine.restore(old["rootEntry"]["obj"], tmp / "gone", ok=False).returncode == 1


def test_default_retention_expires_unless_the_policy_keeps_everything(tmp, fs_engine):
    engine = fs_engine
    src = tmp / "src"
    src.mkdir()
    (src / "f").write_text("x")
    for _ in range(12):
        engine.snapshot(src)
    # Kept: the 10 latest (every other rule keeps the newest of this hour, day, ...).
    assert len(json.loads(engine.run("snapshot", "list", "--json").stdout)) == 10
    engine.app_policy(src)
    for _ in range(3):
        engine.snapshot(src)
    assert len(json.loads(engine.run("snapshot", "list", "--json").stdout)) == 13


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="needs POSIX users")
def test_unreadable_entries_are_skipped_when_errors_are_ignored(tmp):
    # Root reads everything, so the engine runs as an unprivileged user when we are root.
    prefix = ()
    base = Path(tempfile.mkdtemp(prefix="standin-unreadable-"))
    try:
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                pytest.skip("running as root without setpriv: cannot drop privileges")
            prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        os.chmod(base, 0o755)
        src = base / "src"
        (src / "closed").mkdir(parents=True)
        (src / "closed" / "inside").write_text("x")
        (src / "open.txt").write_text("visible")
        (src / "locked.txt").write_text("hidden")
        engine = Engine(base / "home")
        engine.home.mkdir()
        if os.geteuid() == 0:
            for p in [base, *base.rglob("*")]:
                os.lchown(p, 65534, 65534)
        engine.run("repository", "create", "filesystem", "--path", str(base / "repo"),
                   prefix=prefix)
        os.chmod(src / "locked.txt", 0)
        os.chmod(src / "closed", 0)

        proc = engine.run("snapshot", "create", str(src), "--json", prefix=prefix, ok=False)
        assert proc.returncode == 1 and b"Permission denied" in proc.stderr  # not ignored yet

        engine.run("policy", "set", str(src), "--ignore-file-errors=true",
                   "--ignore-dir-errors=true", prefix=prefix)
        proc = engine.run("snapshot", "create", str(src), "--json", prefix=prefix)
        snap = json.loads(proc.stdout)
        assert snap["rootEntry"]["summ"]["numFailed"] == 2
        assert b"locked.txt" in proc.stderr and b"closed" in proc.stderr
        out = base / "out"
        engine.run("restore", snap["rootEntry"]["obj"], str(out), prefix=prefix)
        assert sorted(p.name for p in out.iterdir()) == ["open.txt"]
    finally:
        for p in [base, *base.rglob("*")]:
            if not p.is_symlink():
                os.chmod(p, 0o700)
        shutil.rmtree(base, ignore_errors=True)


def test_sigkill_during_snapshot_leaves_the_repository_valid(tmp, engine):
    rng = random.Random(5)
    src = tmp / "src"
    src.mkdir()
    for i in range(3):
        (src / f"base{i}.bin").write_bytes(random_bytes(rng, 4 << 20))
    engine.app_policy(src)
    first, _ = engine.snapshot(src)
    expected_first = tree_state(src)

    for i in range(4):
        (src / f"grown{i}.bin").write_bytes(random_bytes(rng, 6 << 20))
    started = time.monotonic()
    engine.snapshot(src)
    full_run = time.monotonic() - started

    kill_rng = random.Random(6)
    for attempt in range(6):
        (src / f"more{attempt}.bin").write_bytes(random_bytes(rng, 3 << 20))
        proc = subprocess.Popen(
            [str(KOPIA), "snapshot", "create", str(src), "--json", "--config-file",
             str(engine.config)],
            env=engine.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(kill_rng.uniform(0.0, full_run))
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    final, _ = engine.snapshot(src)
    for snap, expected in ((first, expected_first), (final, tree_state(src))):
        out = tmp / f"out-{snap['id']}"
        engine.restore(snap["rootEntry"]["obj"], out)
        assert tree_state(out) == expected

    engine.run("maintenance", "run", "--full")
    assert not [p for p in (tmp / "repo").rglob("*") if ".tmp-" in p.name]
    out = tmp / "after-maintenance"
    engine.restore(first["rootEntry"]["obj"], out)
    assert tree_state(out) == expected_first


# --- rclone remotes ---------------------------------------------------------------------

needs_rclone = pytest.mark.skipif(RCLONE is None, reason="rclone is not installed")


@pytest.fixture
def remote(tmp):
    if RCLONE is None:
        pytest.skip("rclone is not installed")
    e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    e.create(tmp / "repo")
    return e


RCLONE_ERROR_CASES = [
    # (name, storage arguments, expected text on stderr)
    ("unknown remote", ["--remote-path", "nosuch:repo", "--rclone-exe", "{rclone}"],
     "didn't find section in config file"),
    ("option as remote", ["--remote-path", "--dry-run", "--rclone-exe", "{rclone}"],
     "invalid remote path"),
    ("missing program", ["--remote-path", "loc:{tmp}/r", "--rclone-exe", "{tmp}/no-rclone"],
     "no-rclone"),
    ("no remote path", ["--rclone-exe", "{rclone}"], "--remote-path is required"),
]


@needs_rclone
@pytest.mark.parametrize("verb", ["create", "connect"])
@pytest.mark.parametrize("name,args,message", RCLONE_ERROR_CASES,
                         ids=[c[0] for c in RCLONE_ERROR_CASES])
def test_rclone_storage_errors_are_one_line(tmp, verb, name, args, message):
    e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    args = [a.format(rclone=RCLONE, tmp=tmp) for a in args]
    proc = e.run("repository", verb, "rclone", *args, ok=False)
    assert proc.returncode == 1 and proc.stdout == b""
    assert len(proc.stderr.strip().splitlines()) == 1, proc.stderr
    assert message.encode() in proc.stderr
    assert not e.config.exists()


@needs_rclone
def test_remote_blobs_are_few_large_packs_and_policies_reach_the_remote(tmp, remote):
    rng = random.Random(7)
    src = tmp / "src"
    src.mkdir()
    for i in range(40):
        (src / f"f{i}.bin").write_bytes(random_bytes(rng, 1 << 20))
    (src / "skip.tmp").write_text("x")
    # The application sets policies without RCLONE_CONFIG: the connection remembers it.
    env_less = Engine(remote.home)
    env_less.app_policy(src)
    snap, _ = remote.snapshot(src)
    # 40 MiB of data in two packs, the listings in a third.
    sizes = sorted(p.stat().st_size for p in (tmp / "repo").glob("p*/p*"))
    assert len(sizes) == 3 and sizes[0] < 1 << 20 and sizes[-1] >= 32 << 20
    assert not list((tmp / "repo").rglob("*.tmp-*"))
    assert not list((tmp / "repo").glob("l*/l*"))  # the lock is released
    out = tmp / "out"
    remote.restore(snap["rootEntry"]["obj"], out)
    assert tree_state(out) == {k: v for k, v in tree_state(src).items() if k != b"skip.tmp"}


def write_lock_blob(repo: Path, mode: str, pid: int, age: int = 0, host=None):
    name = "l" + os.urandom(16).hex()
    (repo / name[:3]).mkdir(parents=True, exist_ok=True)
    (repo / name[:3] / name).write_text(json.dumps({
        "engine": "harborkeep-kopia-standin", "mode": mode, "host": host or os.uname().nodename,
        "pid": pid, "time": int(time.time()) - age}))
    return repo / name[:3] / name


@needs_rclone
def test_remote_lock_keeps_maintenance_and_snapshots_apart(tmp, remote):
    src = tmp / "src"
    src.mkdir()
    (src / "f").write_text("x")
    repo = tmp / "repo"
    holder = subprocess.Popen(["sleep", "60"])
    try:
        env = dict(HARBORKEEP_STANDIN_LOCK_TIMEOUT="1")

        def run(*args):
            return subprocess.run([str(KOPIA), *args, "--config-file", str(remote.config)],
                                  env={**remote.env(), **env}, capture_output=True, timeout=60)

        # A live snapshot elsewhere (shared): other snapshots go ahead, maintenance waits.
        shared = write_lock_blob(repo, "shared", holder.pid)
        assert run("snapshot", "create", str(src), "--json").returncode == 0
        proc = run("maintenance", "run", "--full")
        assert proc.returncode == 1 and b"locked (shared lock of process" in proc.stderr
        shared.unlink()

        # A live maintenance elsewhere (exclusive): snapshots wait and then fail, saying why.
        exclusive = write_lock_blob(repo, "exclusive", holder.pid)
        proc = run("snapshot", "create", str(src), "--json")
        assert proc.returncode == 1 and proc.stdout == b""
        assert f"exclusive lock of process {holder.pid}".encode() in proc.stderr
        exclusive.unlink()

        # Left by holders that died: a process of this host that is gone, or a lock blob
        # not refreshed for over half an hour on another host. Both are cleared.
        holder.kill()
        holder.wait()
        write_lock_blob(repo, "exclusive", holder.pid)
        write_lock_blob(repo, "exclusive", 1, age=3600, host="elsewhere.example")
        assert run("maintenance", "run", "--full").returncode == 0
        assert not list(repo.glob("l*/l*"))
    finally:
        holder.kill()
        holder.wait()


# --- speed without shortcuts in correctness ------------------------------------------------

def files_read(stderr: str):
    m = re.search(r"(\d+) files read, (\d+) unchanged", stderr)
    return int(m.group(1)), int(m.group(2))


def rewrite_keeping_size_and_mtime(path: Path, data: bytes):
    st = path.stat()
    assert len(data) == st.st_size
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def test_unchanged_files_are_not_read_and_every_change_is_seen(tmp, engine):
    src = tmp / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    names = ["a.txt", "b.txt", "c.txt", "sub/d.txt", "sub/deeper/e.txt", "sub/deeper/f.txt"]
    for name in names:
        (src / name).write_bytes(name.encode() * 100)
    # Times within two seconds of a snapshot's start are not trusted by the next one (a
    # write in the same clock tick as the read would not change them): let them settle.
    time.sleep(2.1)
    first, log = engine.snapshot(src)
    assert files_read(log) == (6, 0)
    second, log = engine.snapshot(src)
    assert files_read(log) == (0, 6)
    assert second["rootEntry"]["obj"] == first["rootEntry"]["obj"]

    # Same size and modification time, new content: only the change time tells.
    rewrite_keeping_size_and_mtime(src / "a.txt", b"A" * len(b"a.txt" * 100))
    # Replaced by another file of the same size and time: a new inode.
    other = tmp / "other"
    other.write_bytes(b"B" * (src / "b.txt").stat().st_size)
    os.utime(other, ns=(0, (src / "b.txt").stat().st_mtime_ns))
    os.replace(other, src / "b.txt")
    os.chmod(src / "sub" / "d.txt", 0o600)  # metadata only: read again, mode kept
    third, log = engine.snapshot(src)
    assert files_read(log) == (3, 3)
    out = tmp / "out3"
    engine.restore(third["rootEntry"]["obj"], out)
    assert tree_state(out) == tree_state(src)

    # Changed right after the snapshot that recorded it: its times are too recent to trust.
    rewrite_keeping_size_and_mtime(src / "c.txt", b"C" * len(b"c.txt" * 100))
    fourth, log = engine.snapshot(src)
    assert files_read(log)[0] >= 1
    out = tmp / "out4"
    engine.restore(fourth["rootEntry"]["obj"], out)
    assert tree_state(out) == tree_state(src)
    # The older snapshots still restore their own contents.
    out = tmp / "out1"
    engine.restore(first["rootEntry"]["obj"], out)
    assert (out / "a.txt").read_bytes() == b"a.txt" * 100


def test_parallel_restore_keeps_every_file_and_folder_exact(tmp, engine):
    rng = random.Random(8)
    src = tmp / "src"
    src.mkdir()
    make_fidelity_tree(src, rng)
    for d in range(12):
        folder = src / f"dir{d:02}" / f"inner{d % 3}"
        folder.mkdir(parents=True)
        for f in range(25):
            size = rng.choice([0, 1, 100, 5000, 300_000, 1_500_000])
            (folder / f"file{f:02}.bin").write_bytes(random_bytes(rng, size))
            os.chmod(folder / f"file{f:02}.bin", rng.choice([0o644, 0o600, 0o755, 0o444]))
        # A read-only folder gets its mode only once its files are in.
        os.chmod(folder, 0o555)
        t = 1_500_000_000_000_000_000 + d * 1_234_567_891
        for p in [*folder.iterdir(), folder, folder.parent]:
            os.utime(p, ns=(t, t), follow_symlinks=False)
    os.utime(src, ns=(1_400_000_000_000_000_001,) * 2)
    snap, _ = engine.snapshot(src)
    out = tmp / "out"
    engine.restore(snap["rootEntry"]["obj"], out)
    assert tree_state(out) == tree_state(src)
    assert os.stat(out).st_mtime_ns == 1_400_000_000_000_000_001
    for p in [*src.rglob("*"), *out.rglob("*")]:
        if p.is_dir() and not p.is_symlink():
            os.chmod(p, 0o755)  # so the temporary folder can be removed
