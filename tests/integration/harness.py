"""Shared helpers of the integration tests: a sandbox with its own HOME and XDG folders and
working directory, and one run of `harborkeep --headless` fed JSON lines."""

import json
import os
import stat
import subprocess
from pathlib import Path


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

    def script(self, path: Path, body: str) -> Path:
        """Writes an executable shell script standing in for a program."""
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    def run(self, commands, extra_env=None, timeout=60):
        """Sends `commands` ((cmd, args) pairs) to one headless run and returns the answers by
        id (their position in `commands`)."""
        lines = [json.dumps({"id": i, "cmd": cmd, "args": args}) for i, (cmd, args) in enumerate(commands)]
        env = dict(self.env, **(extra_env or {}))
        done = subprocess.run(
            [os.environ["HARBORKEEP_BIN"], "--headless", "--no-scheduler"],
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
