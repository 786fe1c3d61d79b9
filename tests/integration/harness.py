"""Shared helpers of the integration tests: run `harborkeep --headless` the way a user's script
would, in a temporary HOME and working directory, and read back its JSON lines."""

import json
import os
import subprocess
import tempfile

BIN = os.environ.get("HARBORKEEP_BIN", "harborkeep")


def run_headless(requests, *flags, timeout=60):
    """Sends `requests` (dicts, one JSON line each), closes the input, waits for the exit and
    returns every output line parsed, in order. Fails the test on a non-zero exit."""
    with tempfile.TemporaryDirectory(prefix="hk-it-") as root:
        home = os.path.join(root, "home")
        work = os.path.join(root, "work")
        os.makedirs(home)
        os.makedirs(work)
        env = dict(os.environ)
        env.update(HOME=home,
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"))
        stdin = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
        done = subprocess.run([BIN, "--headless", *flags], input=stdin, capture_output=True,
                              text=True, cwd=work, env=env, timeout=timeout)
        assert done.returncode == 0, done.stderr
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def answers(lines):
    """The command answers by id."""
    return {line["id"]: line for line in lines if "id" in line and "ok" in line}
