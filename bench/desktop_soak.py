#!/usr/bin/python3
"""The long soak of the desktop application: one local profile, a new file of random bytes
written into its source before every backup, and the card's "Back Up" button clicked again
and again while the page runs as a user would see it (its own polling, progress events, the
notch and tray updates). A stand-in tray host owns the StatusNotifierWatcher name, so every
tray update goes out over D-Bus as it would on a desktop.

After every click the loop waits for the backup to end (the page's button comes back), then
for the rest of the interval. It stops at the first sign of death: the WebDriver session
failing, or the application's process gone. At the end every version must be listed.
Prints one line per 25 backups and a summary line; exit status 1 when the application died or
a version is missing. With --gdb the application runs under gdb and a backtrace of every
thread is written to the artefacts folder when it dies. Never part of CI.

Usage: bench/desktop_soak.py [--iterations 500] [--interval 3] [--size-mb 8] [--keep-files 5]
                             [--via page|bridge] [--gdb | --wrap COMMAND] [--env NAME=VALUE …]
       (BUILD picks the build tree, default build; a Release build is what users run)
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from webdriver import Desktop, WebDriverError  # noqa: E402

WATCHER = os.path.join(ROOT, "tests", "e2e", "fake_watcher.py")

# Clicks the card's own button when the page shows it; answers whether it did.
CLICK = """
const card = document.querySelector(`[data-profile-id='${arguments[0]}']`);
const button = card && [...card.querySelectorAll('button')]
    .find(b => /^(備份|Back Up)$/.test(b.textContent.trim()) && !b.disabled);
if (!button) return false;
window.__soakClicked = true;
button.click();
return true;
"""
# The same command through the bridge, as the page's click sends it.
POST = """
window.__soakDone = null;
window.webkit.messageHandlers.harborkeep.postMessage({cmd: 'trigger_snapshot',
                                                      args: {profileId: arguments[0]}})
  .then(v => { window.__soakDone = {ok: v.id}; },
        e => { window.__soakDone = {error: String(e && e.message !== undefined ? e.message : e)}; });
"""
# Whether the backup the page started has ended: its button is enabled again.
PAGE_IDLE = """
const card = document.querySelector(`[data-profile-id='${arguments[0]}']`);
return !!card && [...card.querySelectorAll('button')]
    .some(b => /^(備份|Back Up)$/.test(b.textContent.trim()) && !b.disabled);
"""


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iterations", type=int, default=500)
    parser.add_argument("--interval", type=float, default=3.0, help="seconds from click to click")
    parser.add_argument("--size-mb", type=float, default=8.0, help="the new file before each backup")
    parser.add_argument("--keep-files", type=int, default=5,
                        help="older files leave the source, so that it stays small")
    parser.add_argument("--via", choices=("page", "bridge"), default="page",
                        help="click the card's button (falls back to the bridge when the page "
                             "shows none) or post trigger_snapshot through the bridge")
    parser.add_argument("--gdb", action="store_true", help="run the application under gdb")
    parser.add_argument("--wrap", metavar="COMMAND",
                        help="run the application under this command prefix (valgrind …)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for the application (e.g. Malloc=1)")
    return parser.parse_args()


def app_pid(desktop, binary):
    """The application's process: the child of WebKitWebDriver that runs the binary."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                own = f"HOME={desktop.env['HOME']}".encode() in f.read().split(b"\0")
        except OSError:
            continue
        if own and argv and os.path.basename(argv[0].decode(errors="replace")) == "harborkeep":
            return int(entry)
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def main():
    args = parse_args()
    build = os.path.abspath(os.environ.get("BUILD", os.path.join(ROOT, "build")))
    binary = os.path.join(build, "harborkeep")
    if not os.access(binary, os.X_OK):
        sys.exit(f"build first: {binary} is missing")
    need = args.iterations * args.size_mb * 1.3 / 1024 + 1
    free = shutil.disk_usage("/tmp").free / 2**30
    if free < need:
        sys.exit(f"needs about {need:.1f} GiB free in /tmp, has {free:.1f}")
    artefacts = os.path.join(build, "soak-artefacts")
    os.makedirs(artefacts, exist_ok=True)

    desktop = Desktop()
    desktop.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # a bus of its own, for the tray host
    desktop.env.update(HARBORKEEP_HARDWARE_ACCELERATION="never")
    for pair in args.env:
        name, _, value = pair.partition("=")
        desktop.env[name] = value
    launched = binary
    wrap = args.wrap
    if args.gdb:
        # JavaScriptCore suspends its threads with signals: only a fault should stop.
        wrap = ("gdb -q -batch -ex 'handle SIGPIPE SIGUSR1 SIGUSR2 SIGPWR SIGXCPU nostop noprint "
                "pass' -ex run -ex 'thread apply all bt' --args")
    if wrap:
        launched = os.path.join(desktop.root, "harborkeep-wrapped")
        with open(launched, "w") as f:
            f.write(f'#!/bin/sh\nexec {wrap} {binary} "$@" > {artefacts}/wrapped.log 2>&1\n')
        os.chmod(launched, 0o755)
    desktop.start()
    watcher = desktop._spawn(["/usr/bin/python3", WATCHER, os.path.join(desktop.root, "tray.jsonl")],
                             stdout=subprocess.PIPE)
    assert watcher.stdout.readline().strip() == b"ready"
    session = desktop.session(launched, ["--automation"])
    started = time.monotonic()
    done = 0
    failure = None
    pid = None
    try:
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')",
                         timeout=30)
        pid = app_pid(desktop, binary)
        source = os.path.join(desktop.root, "source")
        os.makedirs(source)
        added = session.bridge("add_profile", {"input": {
            "name": "浸泡", "source_path": source, "target_type": "local",
            "target_path": os.path.join(desktop.root, "backup"), "schedule_mode": "smart",
            "interval_minutes": 60, "enabled": True}})
        profile = added["ok"]["id"]
        # Every version kept, so that all of them can be counted at the end (a target on the
        # system disk keeps 15 unless told otherwise).
        kept = session.bridge("update_profile", {"input": {
            "profile_id": profile, "name": "浸泡", "target_type": "local",
            "target_path": os.path.join(desktop.root, "backup"), "schedule_mode": "smart",
            "interval_minutes": 60, "max_snapshots": args.iterations}})
        assert kept["ok"]["max_snapshots"] == args.iterations, kept
        via_page = args.via == "page"
        if via_page:
            try:
                session.wait_for(PAGE_IDLE, profile, timeout=10)
            except AssertionError:
                print("the page shows no card with a Back Up button: posting through the bridge")
                via_page = False
        written = []
        for i in range(1, args.iterations + 1):
            tick = time.monotonic()
            name = os.path.join(source, f"file-{i:04d}.bin")
            with open(name, "wb") as f:
                f.write(os.urandom(int(args.size_mb * 2**20)))
            written.append(name)
            while len(written) > args.keep_files:
                os.remove(written.pop(0))
            if via_page:
                session.wait_for(PAGE_IDLE, profile, timeout=60)
                if not session.execute(CLICK, profile):
                    raise AssertionError(f"backup {i}: the button was not there to click")
                time.sleep(0.2)
                session.wait_for(PAGE_IDLE, profile, timeout=120)
            else:
                session.execute(POST, profile)
                result = session.wait_for("return window.__soakDone", timeout=120)
                if "error" in result:
                    raise AssertionError(f"backup {i} failed: {result['error']}")
            done = i
            if pid is not None and not alive(pid):
                raise AssertionError("the application's process is gone")
            if i % 25 == 0:
                print(f"{i} backups, {time.monotonic() - started:.0f} s", flush=True)
            time.sleep(max(0.0, args.interval - (time.monotonic() - tick)))
        versions = session.bridge("list_snapshots", {"profileId": profile})
        listed = len(versions.get("ok") or [])
        if listed != args.iterations:
            failure = f"{listed} versions listed, {args.iterations} expected"
    except (WebDriverError, OSError, AssertionError, KeyError, TypeError) as e:
        failure = f"{type(e).__name__}: {e}"
    finally:
        elapsed = time.monotonic() - started
        if pid is not None and not alive(pid):
            failure = failure or "the application's process is gone"
            failure += f" (the application died after {done} completed backups)"
        session.end()
        if pid is not None and alive(pid):
            os.kill(pid, signal.SIGKILL)
        desktop.stop()
    status = "FAILED: " + failure if failure else "ok"
    print(f"soak: {done} of {args.iterations} backups ({args.size_mb:g} MB new each, every "
          f"{args.interval:g} s, via {args.via}) in {elapsed:.0f} s: {status}")
    if args.gdb or args.wrap:
        print(f"the wrapper's output: {artefacts}/wrapped.log")
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())
