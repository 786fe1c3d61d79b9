"""The engine's one rclone per run, against Debian's rclone with a `local` remote: how many
rclone processes a run starts, what they show other users, that none outlives its run
however the run ends, that a server lost mid-run fails the run at once, and that listings
through the server see what other processes store and delete while the run goes on."""

import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pytest

from test_kopia_standin import (KOPIA, RCLONE, Engine, random_bytes, tree_state,
                                write_lock_blob, write_rclone_config)

pytestmark = [
    pytest.mark.skipif(not KOPIA.exists(), reason=f"{KOPIA} is not built"),
    pytest.mark.skipif(RCLONE is None, reason="rclone is not installed"),
]


def children(pid: int):
    """Processes whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry.name))
    return found


def running(pid: int) -> bool:
    """Alive and not a zombie waiting for a reaper."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def has_client(pid: int) -> bool:
    """Whether a connection to one of the process's TCP sockets is established."""
    inodes = set()
    try:
        for fd in Path(f"/proc/{pid}/fd").iterdir():
            target = os.readlink(fd)
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
        lines = Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]
    except OSError:
        return False
    return any(f[3] == "01" and f[9] in inodes for f in (line.split() for line in lines))


def wait_for(condition, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def environ_of(pid: int) -> dict:
    raw = Path(f"/proc/{pid}/environ").read_bytes()
    return dict(item.split(b"=", 1) for item in raw.split(b"\0") if b"=" in item)


@pytest.fixture
def remote(tmp):
    e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    e.create(tmp / "repo")
    return e


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


class Waiting:
    """A snapshot that waits for the exclusive lock a live process holds, so that its
    rclone can be looked at (and ended) while the run goes on."""

    def __init__(self, remote: Engine, tmp: Path, timeout=30):
        self.src = tmp / "src"
        self.src.mkdir(exist_ok=True)
        (self.src / "f").write_text("x")
        self.holder = subprocess.Popen(["sleep", "120"])
        self.lock = write_lock_blob(tmp / "repo", "exclusive", self.holder.pid)
        self.proc = subprocess.Popen(
            [str(KOPIA), "snapshot", "create", str(self.src), "--json",
             "--config-file", str(remote.config)],
            env={**remote.env(), "HARBORKEEP_STANDIN_LOCK_TIMEOUT": str(timeout)},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.server = wait_for(lambda: children(self.proc.pid), what="the run's rclone")[0]
        # Serving the run: from here on a lost server is lost in the middle of the run.
        wait_for(lambda: has_client(self.server), what="the run's first request")

    def finish(self, timeout=30):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err.decode(errors="replace")

    def close(self):
        for p in (self.proc, self.holder):
            if p.poll() is None:
                p.kill()
                p.wait()


@pytest.fixture
def waiting(remote, tmp):
    w = Waiting(remote, tmp)
    yield w
    w.close()


def test_each_run_starts_one_rclone_and_only_when_it_needs_the_remote(tmp):
    # A stand-in rclone that records every start, then becomes the real one.
    log = tmp / "starts.log"
    wrapper = tmp / "rclone-wrapper"
    wrapper.write_text(f'#!/bin/sh\necho "$*" >> "{log}"\nexec "{RCLONE}" "$@"\n')
    wrapper.chmod(0o755)
    e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    e.run("repository", "create", "rclone", "--remote-path", f"loc:{tmp}/repo",
          "--rclone-exe", str(wrapper), "--no-persist-credentials")
    # Creating takes the creation lock through a connection of its own, so that the lock
    # outlives a repository that fails to open: two servers, once in a repository's life.
    assert log.read_text().splitlines() == ["rcd --rc-addr 127.0.0.1:0 --rc-serve"] * 2
    log.write_text("")
    rng = random.Random(3)
    src = tmp / "src"
    src.mkdir()
    for i in range(30):
        (src / f"f{i}").write_bytes(random_bytes(rng, rng.choice([10, 70_000, 400_000])))
    snap, _ = e.snapshot(src)
    e.snapshot(src)
    e.restore(snap["rootEntry"]["obj"], tmp / "out")
    e.run("maintenance", "run", "--full")
    e.run("repository", "status")
    e.run("repository", "disconnect")  # needs no remote: starts nothing
    starts = log.read_text().splitlines()
    assert starts == ["rcd --rc-addr 127.0.0.1:0 --rc-serve"] * 5
    assert tree_state(tmp / "out") == tree_state(src)


def test_the_login_stays_out_of_argv_and_the_server_listens_on_loopback(remote, waiting):
    env = environ_of(waiting.server)
    user, password = env[b"RCLONE_RC_USER"], env[b"RCLONE_RC_PASS"]
    assert len(password) >= 32 and user
    for pid in (waiting.server, waiting.proc.pid):
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
        assert password not in cmdline and user not in cmdline
    assert Path(f"/proc/{waiting.server}/cmdline").read_bytes().split(b"\0")[1:4] == [
        b"rcd", b"--rc-addr", b"127.0.0.1:0"]


@pytest.mark.parametrize("ending", ["SIGKILL", "SIGTERM", "SIGINT", "lock timeout"])
def test_the_server_never_outlives_its_run(remote, tmp, ending):
    w = Waiting(remote, tmp, timeout=1 if ending == "lock timeout" else 30)
    try:
        if ending != "lock timeout":
            w.proc.send_signal(getattr(signal, ending))
        status, out, err = w.finish()
        if ending == "lock timeout":
            assert status == 1 and "is locked" in err
        else:
            assert status == -getattr(signal, ending)
        wait_for(lambda: not running(w.server), timeout=5, what="rclone to end with its run")
    finally:
        w.close()


def test_two_runs_get_two_logins(remote, tmp):
    first = Waiting(remote, tmp)
    try:
        second_env = environ_of(first.server)
        first.proc.kill()
        first.proc.wait()
        second = Waiting(remote, tmp)
        try:
            assert environ_of(second.server)[b"RCLONE_RC_PASS"] != second_env[b"RCLONE_RC_PASS"]
        finally:
            second.close()
    finally:
        first.close()


def test_a_server_lost_mid_run_fails_the_run_at_once(remote, tmp, waiting):
    os.kill(waiting.server, signal.SIGKILL)
    status, out, err = waiting.finish(timeout=30)
    assert status == 1 and out == b""
    assert len(err.strip().splitlines()) == 1, err
    assert "rclone stopped during the run (killed by signal 9" in err
    # Nothing the run left behind gets in the way of the next one.
    waiting.lock.unlink()
    snap, _ = remote.snapshot(waiting.src)
    remote.restore(snap["rootEntry"]["obj"], tmp / "out")
    assert tree_state(tmp / "out") == tree_state(waiting.src)


@pytest.mark.parametrize("phase", ["upload", "download"])
def test_a_server_lost_during_a_transfer_fails_the_run(tmp, phase):
    # Transfers slowed to a crawl for the run that is cut short, so that the kill lands
    # while a pack is on its way; during a download many workers wait for the same pack.
    wrapper = tmp / "slow-rclone"
    wrapper.write_text(f'#!/bin/sh\nexec "{RCLONE}" "$@" ${{HK_TEST_BWLIMIT:+--bwlimit $HK_TEST_BWLIMIT}}\n')
    wrapper.chmod(0o755)
    e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    e.run("repository", "create", "rclone", "--remote-path", f"loc:{tmp}/repo",
          "--rclone-exe", str(wrapper), "--no-persist-credentials")
    src = tmp / "src"
    src.mkdir()
    for i in range(40):
        (src / f"f{i:02}").write_bytes(os.urandom(1 << 20))
    out = tmp / "out"
    if phase == "upload":
        args = ["snapshot", "create", str(src), "--json"]
        in_flight = lambda: list((tmp / "repo").rglob("p*.tmp-*"))  # noqa: E731
    else:
        snap, _ = e.snapshot(src)
        args = ["restore", snap["rootEntry"]["obj"], str(out)]
        in_flight = lambda: out.is_dir() and any(out.iterdir())  # noqa: E731
    proc = subprocess.Popen([str(KOPIA), *args, "--config-file", str(e.config)],
                            env={**e.env(), "HK_TEST_BWLIMIT": "2M"},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        server = wait_for(lambda: children(proc.pid), what="the run's rclone")[0]
        wait_for(in_flight, what=f"an {phase}")
        os.kill(server, signal.SIGKILL)
        out_text, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1 and out_text == b""
    assert len(err.strip().splitlines()) == 1, err
    assert b"rclone stopped during the run (killed by signal 9" in err, err
    if phase == "upload":
        assert len(list((tmp / "repo").glob("s*/s*"))) == 0  # no snapshot names a lost pack


def test_listings_see_lock_blobs_other_processes_store_and_delete_meanwhile(remote, tmp, waiting):
    # The run has listed the lock blobs at least once by now. Another holder takes over
    # (under a name of its own, most likely in a shard folder the run has not seen), then
    # the first one goes.
    time.sleep(1.0)
    other = subprocess.Popen(["sleep", "120"])
    try:
        second = write_lock_blob(tmp / "repo", "exclusive", other.pid)
        waiting.lock.unlink()
        time.sleep(2.5)
        assert waiting.proc.poll() is None, "the run missed the new lock blob"
        second.unlink()
        status, out, err = waiting.finish(timeout=30)
        assert status == 0, err
    finally:
        other.kill()
        other.wait()


STARTUP_FAILURES = [
    # (name, script body, text expected on stderr)
    ("exits at once", 'echo "2026/12/20 10:00:00 CRITICAL: Fatal error: bad flag" >&2\nexit 3',
     "rclone rcd stopped at once (exit status 3: Fatal error: bad flag)"),
    ("not a program", None, "cannot run"),
]


@pytest.mark.parametrize("name,body,message", STARTUP_FAILURES, ids=[c[0] for c in STARTUP_FAILURES])
def test_an_rclone_that_cannot_serve_fails_the_command_in_one_line(tmp, name, body, message):
    program = tmp / "broken-rclone"
    if body is None:
        program.write_text("not a program")
        program.chmod(0o644)
    else:
        program.write_text(f"#!/bin/sh\n{body}\n")
        program.chmod(0o755)
    e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    proc = e.run("repository", "create", "rclone", "--remote-path", f"loc:{tmp}/repo",
                 "--rclone-exe", str(program), "--no-persist-credentials", ok=False)
    assert proc.returncode == 1 and proc.stdout == b""
    assert len(proc.stderr.strip().splitlines()) == 1, proc.stderr
    assert message.encode() in proc.stderr, proc.stderr


def test_a_remote_path_the_object_server_cannot_name_still_round_trips(tmp):
    # "//" in the path: rclone's object server would redirect the address, so reads of such
    # a repository go through `rclone cat`.
    e = Engine(tmp / "home", rclone_config=write_rclone_config(tmp / "rclone"))
    (tmp / "outer").mkdir()
    e.run("repository", "create", "rclone", "--remote-path", f"loc:{tmp}/outer//repo",
          "--rclone-exe", RCLONE, "--no-persist-credentials")
    src = tmp / "src"
    src.mkdir()
    (src / "a").write_bytes(b"a" * 100_000)
    snap, _ = e.snapshot(src)
    e.restore(snap["rootEntry"]["obj"], tmp / "out")
    assert tree_state(tmp / "out") == tree_state(src)
    assert list((tmp / "outer" / "repo").glob("p*/p*"))


def test_lock_blobs_share_one_folder_and_maintenance_drops_empty_shard_folders(remote, tmp):
    # On a remote listed folder by folder every shard folder costs each listing of its
    # prefix a request, and deleting a blob leaves its folder behind.
    repo = tmp / "repo"
    src = tmp / "src"
    src.mkdir()
    (src / "f").write_text("x")
    for _ in range(3):
        remote.snapshot(src)
    remote.run("policy", "set", str(src), "--compression", "zstd-fastest")
    assert sorted(p.name for p in repo.glob("l*")) == ["l00"]
    # Left behind by deleted blobs, and lock blobs of versions that spread them.
    # Shard folders are named by the blobs' random names: take ones the runs above left free.
    emptied = [next(f"{kind}{n:02x}" for n in range(256) if not (repo / f"{kind}{n:02x}").exists())
               for kind in "lqsp"]
    for name in emptied:
        (repo / name).mkdir()
    (repo / "p7f").mkdir(exist_ok=True)
    (repo / "p7f" / "stray").write_text("not a blob")
    (repo / "elsewhere").mkdir()
    remote.run("maintenance", "run", "--full")
    assert not [name for name in emptied if (repo / name).exists()]
    assert (repo / "l00").is_dir() and (repo / "p7f" / "stray").exists()
    assert (repo / "elsewhere").is_dir()
    snap, _ = remote.snapshot(src)
    remote.restore(snap["rootEntry"]["obj"], tmp / "out")
    assert tree_state(tmp / "out") == tree_state(src)
