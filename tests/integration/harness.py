"""Runs `harborkeep --headless` the way a user's script would: in a temporary HOME,
XDG_DATA_HOME, XDG_CONFIG_HOME and working directory, with JSON lines in and out."""

import json
import os
import subprocess
import tempfile
from pathlib import Path


class Headless:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="hk-it-")
        root = Path(self._dir.name)
        self.home = root / "home"
        self.data_home = root / "xdg-data"
        self.config_home = root / "xdg-config"
        self.cwd = root / "cwd"
        for folder in (self.home, self.data_home, self.config_home, self.cwd):
            folder.mkdir()
        self.data_dir = self.data_home / "Harborkeep"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._dir.cleanup()

    def env(self):
        env = dict(os.environ)
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.data_home),
                   XDG_CONFIG_HOME=str(self.config_home))
        return env

    def run(self, commands, timeout=30):
        """Sends each (cmd, args) as a command, then quits; returns the answers by id."""
        lines = [json.dumps({"id": i, "cmd": cmd, "args": args})
                 for i, (cmd, args) in enumerate(commands, start=1)]
        lines.append(json.dumps({"id": "quit", "user": "menu_item", "item": "quit_app"}))
        done = subprocess.run([os.environ["HARBORKEEP_BIN"], "--headless"], cwd=self.cwd,
                              env=self.env(), input="\n".join(lines) + "\n", text=True,
                              capture_output=True, timeout=timeout)
        answers = {}
        for line in done.stdout.splitlines():
            message = json.loads(line)
            if "id" in message and "ok" in message:
                answers[message["id"]] = message
        return [answers.get(i) for i in range(1, len(commands) + 1)]
