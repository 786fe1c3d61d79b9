"""The command line of the installed program: --help and --version answer without a display, a
session bus or a data directory, and an argument the program does not know stops it before
anything starts."""

import re
import subprocess
from pathlib import Path

from harness import BIN, answers, run_headless, sandbox_env

README = Path(__file__).resolve().parents[2] / "README.md"


def run(tmp_path, *args):
    env = sandbox_env(tmp_path)  # no DISPLAY, WAYLAND_DISPLAY or DBUS_SESSION_BUS_ADDRESS
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    done = subprocess.run([BIN, *args], capture_output=True, text=True, cwd=work, env=env,
                          timeout=30)
    return done, Path(env["XDG_DATA_HOME"]) / "Harborkeep"


def readme_options():
    """The options the README's scripting section names, without their example values."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## The scripting interface"):text.index("## Engines")]
    return {re.sub(r"=.*", "=", flag) for flag in re.findall(r"`(?:harborkeep )?(--[a-z-]+(?:=[^`]*)?)`", section)}


def test_help_lists_the_options_the_readme_names_without_a_display(tmp_path):
    done, data_dir = run(tmp_path, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.startswith("Usage: harborkeep ")
    listed = {re.sub(r"=.*", "=", flag)
              for flag in re.findall(r"^\s+(--[a-z-]+\S*)", done.stdout, re.M)}
    wanted = readme_options()
    assert {"--headless", "--no-scheduler", "--scheduler-period=", "--minimized", "--monitor=",
            "--help", "--version"} <= wanted
    assert wanted <= listed, wanted - listed
    assert not data_dir.exists()  # nothing started


def test_version_is_the_one_the_pages_are_told(tmp_path):
    done, data_dir = run(tmp_path, "--version")
    assert done.returncode == 0, done.stderr
    identity = answers(run_headless([{"id": 1, "cmd": "get_device_identity"}]))[1]["result"]
    assert done.stdout == f"harborkeep {identity['app_version']}\n"
    assert not data_dir.exists()


def test_an_unknown_argument_is_refused_with_a_hint_and_nothing_starts(tmp_path):
    for args in (["--minimised"], ["--headless", "--verbos"], ["Photos"]):
        done, data_dir = run(tmp_path, *args)
        assert done.returncode == 2, args
        assert done.stdout == ""
        assert done.stderr == (f'harborkeep: unknown option "{args[-1]}" '
                               "(harborkeep --help lists the options)\n")
        assert not data_dir.exists()
