"""Drives `harborkeep --headless` the way a user's script would: one JSON line in, JSON lines
out. Every run gets its own HOME, XDG folders and working directory under a pytest tmp_path."""

import json
import os
import queue
import subprocess
import threading
from contextlib import contextmanager
from pathlib import Path

BIN = os.environ.get("HARBORKEEP_BIN", str(Path(__file__).resolve().parents[2] / "build" / "harborkeep"))
BINARIES = os.environ.get("HARBORKEEP_BINARIES", str(Path(BIN).parent / "binaries"))
TIMEOUT = 60


def sandbox_env(root: Path, extra=None):
    """A private home for one run; the caller's own data is never reachable."""
    home = root / "home"
    for sub in ("", ".local/share", ".config", ".cache"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / ".local/share"),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "TMPDIR": str(root / "tmp"),
        "LANG": "C.UTF-8",
        "USER": os.environ.get("USER", "root"),
    }
    (root / "tmp").mkdir(exist_ok=True)
    env.update(extra or {})
    return env


class Headless:
    def __init__(self, root: Path, args=(), env=None, cwd=None, binary=BIN, prefix=()):
        self.root = root
        self.env = sandbox_env(root, env)
        self.data_dir = Path(self.env["XDG_DATA_HOME"]) / "Harborkeep"
        workdir = Path(cwd) if cwd else root / "work"
        workdir.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen(
            [*prefix, binary, "--headless", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=workdir, env=self.env, text=True, encoding="utf-8",
        )
        self.lines = []  # every output object, in order
        self._answers = {}
        self._incoming = queue.Queue()
        self._next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._incoming.put(json.loads(line))
        self._incoming.put(None)

    def _pump(self, timeout):
        item = self._incoming.get(timeout=timeout)
        if item is None:
            raise EOFError("harborkeep closed its output")
        self.lines.append(item)
        if "id" in item and ("ok" in item):
            self._answers[json.dumps(item["id"])] = item
        return item

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()

    def send_raw(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def request(self, obj, timeout=TIMEOUT):
        """Sends a line with a fresh id and returns its whole answer object."""
        self._next_id += 1
        obj = {"id": self._next_id, **obj}
        self.send(obj)
        return self.wait_answer(self._next_id, timeout)

    def wait_answer(self, id_, timeout=TIMEOUT):
        key = json.dumps(id_)
        while key not in self._answers:
            self._pump(timeout)
        return self._answers.pop(key)

    def submit(self, cmd, **args):
        """Sends a command without waiting; returns its id for wait_answer."""
        self._next_id += 1
        self.send({"id": self._next_id, "cmd": cmd, "args": args})
        return self._next_id

    def wait_for(self, predicate, since=0, timeout=TIMEOUT):
        """The first output line from position `since` on for which `predicate` holds, reading
        further output as needed; returns (line, its position)."""
        position = since
        while True:
            while position < len(self.lines):
                line = self.lines[position]
                position += 1
                if predicate(line):
                    return line, position - 1
            self._pump(timeout)

    def call(self, cmd, timeout=TIMEOUT, **args):
        """Runs a command and returns its result; raises CommandError with the error text."""
        answer = self.request({"cmd": cmd, "args": args}, timeout)
        if not answer["ok"]:
            raise CommandError(answer["error"])
        return answer["result"]

    def error(self, cmd, **args):
        answer = self.request({"cmd": cmd, "args": args})
        assert not answer["ok"], answer
        return answer["error"]

    def user(self, action, **fields):
        return self.request({"user": action, **fields})

    def sync(self):
        """Returns once every line the app wrote before now has been read (output is ordered)."""
        self.request({"cmd": "get_logs"})

    def shell_calls(self, call=None):
        return [l for l in self.lines if "shell" in l and (call is None or l["shell"] == call)]

    def close(self, timeout=TIMEOUT):
        """Ends input and waits for the exit; returns the exit status."""
        self.proc.stdin.close()
        try:
            while True:
                self._pump(timeout)
        except EOFError:
            pass
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class CommandError(Exception):
    pass


@contextmanager
def small_tmpfs(folder: Path, options: str):
    """A tmpfs mounted on `folder` for the test's span (tmpfs uses only the memory that is
    written); skips the test where mounting is refused."""
    import pytest
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system for the data directory needs root")
    folder.mkdir(parents=True, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a tmpfs was refused: {mounted.stderr.decode().strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def run_headless(requests, *flags, timeout=TIMEOUT):
    """Sends `requests` (dicts, one JSON line each), closes the input, waits for the exit and
    returns every output line parsed, in order. Fails the test on a non-zero exit."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="hk-it-") as root:
        env = sandbox_env(Path(root))
        work = Path(root) / "work"
        work.mkdir()
        stdin = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
        done = subprocess.run([BIN, "--headless", *flags], input=stdin, capture_output=True,
                              text=True, cwd=work, env=env, timeout=timeout)
        assert done.returncode == 0, done.stderr
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def answers(lines):
    """The command answers by id."""
    return {line["id"]: line for line in lines if "id" in line and "ok" in line}


import stat  # noqa: E402  (used by Sandbox)


class Sandbox:
    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.config = root / "config"
        self.data = root / "data"
        self.cwd = root / "work"
        self.bin = root / "bin"  # first on PATH: stand-ins for system tools
        for folder in (self.home, self.config, self.data, self.cwd, self.bin):
            folder.mkdir(parents=True, exist_ok=True)
        self.env = {
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_DATA_HOME": str(self.data),
            "PATH": f"{self.bin}:/usr/bin:/bin",
            "LANG": "C.UTF-8",
        }

    @property
    def data_dir(self) -> Path:
        """The application data directory of an installed application on Linux."""
        return self.data / "Harborkeep"

    def app_with_binaries(self) -> Path:
        """A copy of the executable in its own folder, whose binaries/ the test fills."""
        import shutil
        folder = self.root / "app"
        (folder / "binaries").mkdir(parents=True, exist_ok=True)
        copy = folder / "harborkeep"
        shutil.copy2(os.environ["HARBORKEEP_BIN"], copy)
        return copy

    def script(self, path: Path, body: str) -> Path:
        """Writes an executable shell script standing in for a program."""
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    def run(self, commands, extra_env=None, timeout=60, binary=None):
        """Sends `commands` ((cmd, args) pairs) to one headless run and returns the answers by
        id (their position in `commands`)."""
        lines = [json.dumps({"id": i, "cmd": cmd, "args": args}) for i, (cmd, args) in enumerate(commands)]
        env = dict(self.env, **(extra_env or {}))
        done = subprocess.run(
            [binary or os.environ["HARBORKEEP_BIN"], "--headless", "--no-scheduler"],
            input="\n".join(lines) + "\n",
            capture_output=True,
            text=True,
            cwd=self.cwd,
            env=env,
            timeout=timeout,
            check=True,
        )
        answers = {}
        for line in done.stdout.splitlines():
            message = json.loads(line)
            if "ok" in message:
                answers[message["id"]] = message
        assert len(answers) == len(commands), done.stdout + done.stderr
        return [answers[i] for i in range(len(commands))]

