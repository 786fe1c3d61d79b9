"""Profiles with the user's own encryption passphrase, through the headless driver, with the
real GNOME Keyring on a private session bus: back up, restore, verify and delete as before;
the passphrase only in the keyring and the engine's environment (never its command line, our
files, logs or answers); the destination unreadable with the built-in password; a locked
keyring asked around; a changed passphrase; another data directory that carries the
repository on."""

import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import BINARIES, CommandError, Headless

KOPIA = Path(BINARIES) / "kopia"
PASSPHRASE = "tide-\u6d77\u6d0b-correct-horse"  # not ASCII, so byte handling shows
NEW_PASSPHRASE = "another long passphrase 42"
SOURCE = {"a.txt": b"alpha", "docs/b.txt": b"bravo" * 3000, "\u7167\u7247/c.bin": bytes(range(256))}
CHEAP = {"HARBORKEEP_STANDIN_CHEAP_KDF": "1"}
LOGIN = "/org/freedesktop/secrets/collection/login"


def write_tree(root: Path, files):
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


def tree(root: Path):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


class Keyring:
    """A session bus of its own with gnome-keyring-daemon on it, its login keyring unlocked."""

    def __init__(self, root: Path):
        if not shutil.which("gnome-keyring-daemon") or not shutil.which("dbus-daemon"):
            pytest.skip("gnome-keyring-daemon and dbus-daemon are needed (scripts/setup)")
        self.home = root / "keyring-home"
        runtime = root / "keyring-run"
        for folder in (self.home, runtime):
            folder.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_RUNTIME_DIR": str(runtime)}
        env = {**os.environ, **self.env, "HOME": str(self.home),
               "XDG_DATA_HOME": str(self.home / "data")}
        self.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.daemon.stdin.write(b"keyring-test-password")
        self.daemon.stdin.close()
        deadline = time.monotonic() + 20
        while "true" not in self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.NameHasOwner",
                                       "org.freedesktop.secrets", check=False):
            assert time.monotonic() < deadline, "the keyring never came up"
            time.sleep(0.1)

    def gdbus(self, dest, path, method, *args, check=True):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                               "--method", method, *args], capture_output=True, text=True,
                              env={**os.environ, **self.env}, timeout=20)
        if check:
            assert done.returncode == 0, done.stderr
        return done.stdout

    def holds(self, profile_id):
        """Whether the keyring has an item of the profile (locked or not)."""
        return "objectpath" in self.gdbus("org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.freedesktop.Secret.Service.SearchItems",
                          f"{{'profile_id': '{profile_id}'}}")

    def lock(self):
        self.gdbus("org.freedesktop.secrets", "/org/freedesktop/secrets",
                   "org.freedesktop.Secret.Service.Lock", f"['{LOGIN}']")

    def stop(self):
        for process in (self.daemon, self.bus):
            if process.poll() is None:
                process.terminate()
                process.wait(10)


@pytest.fixture
def keyring(tmp_path):
    ring = Keyring(tmp_path)
    yield ring
    ring.stop()


class EngineWatch:
    """Reads the command line and environment of every engine process while it runs."""

    def __init__(self):
        self.seen = []  # (argv, environment) pairs
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        kopia = str(KOPIA.resolve())
        while not self._stop.is_set():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink(f"/proc/{pid}/exe") != kopia:
                        continue
                    argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                    environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
                except OSError:
                    continue
                self.seen.append((argv, environ))
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.seen


def engine(args, password, config: Path, new_password=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOPIA_")}
    env.update(CHEAP, HOME=str(config.parent), KOPIA_PASSWORD=password)
    if new_password:
        env["KOPIA_NEW_PASSWORD"] = new_password
    return subprocess.run([str(KOPIA), *args, "--config-file", str(config)], env=env,
                          capture_output=True, text=True, timeout=120)


def opens(repository: Path, password: str, tmp: Path) -> bool:
    """Whether `password` opens the repository, asked of the engine directly."""
    done = engine(["repository", "connect", "filesystem", "--path", str(repository)], password,
                  tmp / "probe" / "probe.config")
    assert done.returncode == 0 or "invalid repository password" in done.stderr, done.stderr
    return done.returncode == 0


def add(h, source, target, **extra):
    return h.call("add_profile", input={
        "name": "Photos", "source_path": str(source), "target_type": "local",
        "target_path": str(target), "schedule_mode": "manual", "interval_minutes": 60,
        "enabled": True, **extra})


def assert_nowhere(h, root: Path, *secrets):
    """None of `secrets` in any output line or any file below `root` (the keyring's own
    encrypted file aside, which holds it sealed)."""
    output = json.dumps(h.lines, ensure_ascii=False)
    for secret in secrets:
        assert secret not in output
        encoded = secret.encode()
        for path in root.rglob("*"):
            if path.is_file() and not path.is_symlink():
                assert encoded not in path.read_bytes(), path


def test_a_passphrase_profile_backs_up_and_restores_with_the_secret_kept_out_of_sight(
        app, keyring, tmp_path):
    source = write_tree(tmp_path / "Photos", SOURCE)
    target = tmp_path / "usb"
    h = app(env={**CHEAP, **keyring.env})
    for short in ("", "       ", "short"):
        with pytest.raises(CommandError, match="加密密碼"):
            add(h, source, target, passphrase=short)
    profile = add(h, source, target, passphrase=PASSPHRASE)
    pid = profile["id"]
    assert profile["own_passphrase"] is True
    stored = json.loads((h.data_dir / "profiles.json").read_text())
    assert stored[0]["own_passphrase"] is True and "passphrase" not in stored[0]
    assert keyring.holds(pid)

    watch = EngineWatch()
    first = h.call("trigger_snapshot", profileId=pid)
    seen = watch.stop()
    assert first["engine"] == "kopia"
    assert seen, "no engine run was seen"
    for argv, environ in seen:
        assert not any(PASSPHRASE.encode() in arg for arg in argv), argv
        assert f"KOPIA_PASSWORD={PASSPHRASE}".encode() in environ

    # A stolen destination: the built-in password (what the executable alone knows) fails.
    repository = target / "TidewatchRepo" / pid
    assert not opens(repository, "hk-vault-2026-a" + pid, tmp_path)
    assert opens(repository, PASSPHRASE, tmp_path)

    restored = tmp_path / "Restored"
    h.call("restore_snapshot", profileId=pid, snapshotId=first["id"], mode="new_folder",
           customDestination=str(restored))
    assert tree(restored) == SOURCE
    (source / "docs/b.txt").unlink()
    h.call("restore_single_file", profileId=pid, snapshotId=first["id"],
           relativePath="docs/b.txt", mode="overwrite")
    assert (source / "docs/b.txt").read_bytes() == SOURCE["docs/b.txt"]
    assert "未發現損壞" in h.call("verify_snapshot", profileId=pid)["message"]
    assert_nowhere(h, tmp_path / "home", PASSPHRASE)
    assert_nowhere(h, target, PASSPHRASE)

    h.call("delete_profile", profileId=pid, purgeBackups=True)
    assert not repository.exists()
    assert not keyring.holds(pid)


def test_a_locked_keyring_asks_and_a_wrong_passphrase_is_refused(app, keyring, tmp_path):
    source = write_tree(tmp_path / "Photos", SOURCE)
    h = app(env={**CHEAP, **keyring.env})
    pid = add(h, source, tmp_path / "usb", passphrase=PASSPHRASE)["id"]
    h.call("trigger_snapshot", profileId=pid)

    # A new run with a locked keyring: the backup asks rather than fails obscurely.
    h.close()
    keyring.lock()
    h = app(env={**CHEAP, **keyring.env})
    error = h.error("trigger_snapshot", profileId=pid)
    assert error.startswith("需要此設定檔的加密密碼") and "鑰匙圈已鎖定" in error, error
    assert h.error("set_profile_passphrase", profileId=pid, passphrase="not the passphrase") == \
        "加密密碼不正確，無法開啟此目的地的備份倉庫"
    h.call("set_profile_passphrase", profileId=pid, passphrase=PASSPHRASE)
    # The locked keyring is not asked to unlock (no prompt): the passphrase holds for this run.
    assert any("僅在本次執行期間記住" in e["message"] for e in h.call("get_logs"))
    assert h.call("trigger_snapshot", profileId=pid)["engine"] == "kopia"
    assert_nowhere(h, tmp_path / "home", PASSPHRASE, "not the passphrase")


def test_changing_the_passphrase_rewraps_the_key_and_keeps_every_version(app, keyring, tmp_path):
    source = write_tree(tmp_path / "Photos", SOURCE)
    target = tmp_path / "usb"
    h = app(env={**CHEAP, **keyring.env})
    pid = add(h, source, target)["id"]  # the built-in password, as every older profile
    first = h.call("trigger_snapshot", profileId=pid)
    repository = target / "TidewatchRepo" / pid
    packs = sorted(p.name for p in repository.rglob("p*") if p.is_file())

    changed = h.call("change_profile_passphrase", profileId=pid, passphrase=PASSPHRASE)
    assert changed["own_passphrase"] is True
    assert not opens(repository, "hk-vault-2026-a" + pid, tmp_path)
    assert opens(repository, PASSPHRASE, tmp_path)
    assert sorted(p.name for p in repository.rglob("p*") if p.is_file()) == packs

    h.call("change_profile_passphrase", profileId=pid, passphrase=NEW_PASSPHRASE)
    assert not opens(repository, PASSPHRASE, tmp_path)
    write_tree(source, {"new.txt": b"added after the change"})
    second = h.call("trigger_snapshot", profileId=pid)
    for version, expected in ((first, SOURCE), (second, {**SOURCE, "new.txt": b"added after the change"})):
        out = tmp_path / f"out-{version['id']}"
        h.call("restore_snapshot", profileId=pid, snapshotId=version["id"], mode="new_folder",
               customDestination=str(out))
        assert tree(out) == expected

    # And back to the built-in password.
    back = h.call("change_profile_passphrase", profileId=pid)
    assert "own_passphrase" not in back
    assert opens(repository, "hk-vault-2026-a" + pid, tmp_path)
    assert not keyring.holds(pid)
    assert_nowhere(h, tmp_path / "home", PASSPHRASE, NEW_PASSPHRASE)


def test_another_data_directory_carries_the_repository_on_with_the_passphrase(
        app, keyring, tmp_path):
    source = write_tree(tmp_path / "Photos", SOURCE)
    target = tmp_path / "usb"
    first = app(env={**CHEAP, **keyring.env})
    pid = add(first, source, target, passphrase=PASSPHRASE)["id"]
    first.call("trigger_snapshot", profileId=pid)
    first.close()

    # Another machine: its own home, data directory and keyring; the same destination.
    other_root = tmp_path / "other"
    other_root.mkdir()
    ring = Keyring(other_root)
    second = Headless(other_root, args=("--no-scheduler",), env={**CHEAP, **ring.env})
    try:
        assert second.call("list_destination_repositories", targetType="local",
                           targetPath=str(target)) == [pid]
        error = second.error("add_profile", input={
            "name": "Photos", "source_path": str(source), "target_type": "local",
            "target_path": str(target), "interval_minutes": 60, "enabled": True,
            "repository_id": pid})
        assert error.startswith("需要此設定檔的加密密碼"), error
        with pytest.raises(CommandError, match="加密密碼不正確"):
            add(second, source, target, repository_id=pid, passphrase="wrong passphrase!")
        assert second.call("get_profiles") == []
        profile = add(second, source, target, repository_id=pid, passphrase=PASSPHRASE)
        assert profile["id"] == pid and profile["own_passphrase"] is True
        assert second.call("list_destination_repositories", targetType="local",
                           targetPath=str(target)) == []
        assert ring.holds(pid)
        assert second.call("trigger_snapshot", profileId=pid)["engine"] == "kopia"
        listed = engine(["snapshot", "list", "--json"], PASSPHRASE,
                        second.data_dir / "kopia-configs" / f"{pid}.config")
        assert listed.returncode == 0, listed.stderr
        assert len(json.loads(listed.stdout)) == 2  # the first machine's version and this one
        assert_nowhere(second, other_root / "home", PASSPHRASE, "wrong passphrase!")
    finally:
        second.kill()
        ring.stop()
