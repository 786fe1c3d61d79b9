#!/usr/bin/env bash
# An unchanged backup through the application: one `harborkeep --headless` session with one
# profile on a folder destination (our engine, real key derivation), a first backup, then
# ROUNDS unchanged `trigger_snapshot` calls timed from request to answer; the reference is a
# `find` walk of the same tree with one stat per entry (hot cache, best of five). Prints the
# median, the range and the ratio, and the engine runs one unchanged backup started.
# Never part of CI.
#
# Usage: bench/unchanged_app_bench.sh [harborkeep binary, default build/harborkeep]
#        FILES (default 200), ROUNDS (default 12), SCRATCH (parent of the temporary folder)
# Keep ROUNDS below 14: the destination is on the system disk, whose 15-version limit would
# then prune a version after each backup (a delete and a maintenance run more per backup).
# To compare two builds, copy each `harborkeep` into a folder of its own with a `binaries`
# link to the same engine.
set -euo pipefail
cd "$(dirname "$0")/.."
binary="$(realpath "${1:-build/harborkeep}")"
[[ -x "$binary" ]] || { echo "build first: $binary is missing" >&2; exit 1; }
[[ -x "$(dirname "$binary")/binaries/kopia" ]] || {
  echo "no engine beside $binary (binaries/kopia)" >&2; exit 1; }

/usr/bin/python3 - "$binary" "${FILES:-200}" "${ROUNDS:-12}" "${SCRATCH:-/tmp}" <<'EOF'
import os, shutil, statistics, subprocess, sys, tempfile, time
from pathlib import Path

sys.path.insert(0, str(Path.cwd() / "tests" / "integration"))
from harness import Headless  # noqa: E402

binary, files, rounds, scratch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if shutil.disk_usage(scratch).free < 2 * 1024**3 + files * 8192:
    sys.exit(f"not enough free space under {scratch}")
root = Path(tempfile.mkdtemp(prefix="hk-unchanged-", dir=scratch))
try:
    source = root / "source"
    per_folder = 100
    for i in range(files):
        folder = source / f"d{i // per_folder:04d}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i:06d}.txt").write_bytes(os.urandom(64) + b"x" * (i % 4000))

    def walk():
        start = time.monotonic()
        subprocess.run(["find", str(source), "-printf", "%i %s %T@ %C@\n"], check=True,
                       stdout=subprocess.DEVNULL)
        return time.monotonic() - start

    walk()
    find_s = min(walk() for _ in range(5))

    # The engine beside the binary, wrapped so that its runs can be counted.
    runs = root / "engine-runs"
    app_dir = root / "app"
    (app_dir / "binaries").mkdir(parents=True)
    shutil.copy(binary, app_dir / "harborkeep")
    real_binaries = Path(binary).parent / "binaries"
    for entry in real_binaries.iterdir():
        if entry.name != "kopia":
            os.symlink(entry.resolve(), app_dir / "binaries" / entry.name)
    wrapper = app_dir / "binaries" / "kopia"
    wrapper.write_text(f'#!/bin/sh\necho "$1 $2" >> "{runs}"\n'
                       f'exec "{(real_binaries / "kopia").resolve()}" "$@"\n')
    wrapper.chmod(0o755)

    app = Headless(root / "session", args=("--no-scheduler",), binary=str(app_dir / "harborkeep"))
    try:
        profile = app.call("add_profile", input={
            "name": "Bench", "source_path": str(source), "target_type": "local",
            "target_path": str(root / "disk"), "schedule_mode": "manual",
            "interval_minutes": 60, "enabled": True})
        app.call("trigger_snapshot", timeout=600, profileId=profile["id"])
        times = []
        for _ in range(rounds):
            runs.unlink(missing_ok=True)
            start = time.monotonic()
            app.call("trigger_snapshot", timeout=600, profileId=profile["id"])
            times.append(time.monotonic() - start)
        engine_runs = runs.read_text().splitlines()
    finally:
        app.close()

    median = statistics.median(times)
    print(f"files {files}, rounds {rounds}")
    print(f"unchanged backup: median {median:.3f} s (range {min(times):.3f}-{max(times):.3f})")
    print(f"find walk: {find_s:.4f} s; ratio {median / find_s:.1f}")
    print(f"engine runs of the last one: {len(engine_runs)} ({', '.join(engine_runs)})")
finally:
    shutil.rmtree(root, ignore_errors=True)
EOF
