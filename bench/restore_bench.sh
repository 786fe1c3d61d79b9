#!/usr/bin/env bash
# Restores of a 2 GiB tree (20,000 files of 100 KiB in 200 folders, half random, half text)
# through `harborkeep --headless`, in one run:
#   plain  a copy of the executable in a folder without binaries/ (the plain-copy engine):
#          one trigger_snapshot, then restore_snapshot mode "new_folder" against `cp -a` of the
#          version's stored tree, alternating, `sync` between rounds (not timed), best of three;
#   engine build/harborkeep with build/binaries/kopia beside it (real key derivation): one
#          trigger_snapshot, then the same restore against `restic restore` of a restic backup
#          of the same tree, alternating, best of three.
# Restore times are wall-clock around the command's answer (the app's whole restore, progress
# events included). Hot page cache on both sides. Generates everything under a scratch folder
# and removes it. Never part of CI.
#
# Usage: bench/restore_bench.sh [parent of the scratch folder, default $TMPDIR or /tmp]
# BUILD (default build) picks the build tree; PARTS="plain engine" (the default) the parts.
set -euo pipefail
cd "$(dirname "$0")/.."
here="$(pwd)"
build="$(cd "${BUILD:-build}" && pwd)"
parent="${1:-${TMPDIR:-/tmp}}"
parts="${PARTS:-plain engine}"

[[ -x "$build/harborkeep" ]] || { echo "build first: $build/harborkeep is missing" >&2; exit 1; }
if [[ " $parts " == *" engine "* ]]; then
  [[ -x "$build/binaries/kopia" ]] || { echo "$build/binaries/kopia is missing" >&2; exit 1; }
  command -v restic >/dev/null || { echo "restic is missing: apt-get install restic" >&2; exit 1; }
fi

# Tree, one stored version, two restored trees at a time (ours and the reference), the restic
# repository; and the backup's own space guard keeps its 15 GB system-disk reserve on top.
need_kib=$((26 * 1024 * 1024))
avail_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if [ "$avail_kib" -lt "$need_kib" ]; then
  echo "restore_bench: needs 26 GiB free in $parent, has $((avail_kib / 1024 / 1024)) GiB" >&2
  exit 1
fi

work="$(mktemp -d "$parent/hk-restore-bench-XXXXXX")"
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT
unset HARBORKEEP_STANDIN_CHEAP_KDF KOPIA_PASSWORD KOPIA_CONFIG_PATH RESTIC_REPOSITORY

echo "# restores, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m), restic $(restic version 2>/dev/null | awk '{ print $2 }')"
echo "making 20,000 files of 100 KiB..."
/usr/bin/python3 - "$work/src" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ") for _ in range(rng.randint(3, 9)))
         for _ in range(2000)]
text = bytearray()
while len(text) < 1 << 20:
    text += rng.choice(words) + b" "
size = 100 * 1024
for d in range(200):
    folder = os.path.join(root, f"d{d:03}")
    os.makedirs(folder)
    for f in range(100):
        if f % 2:
            data = os.urandom(size)
        else:  # compressible, but no two files alike
            start = rng.randrange(len(text) - size)
            data = os.urandom(16) + bytes(text[start:start + size - 16])
        with open(os.path.join(folder, f"f{f:03}.dat"), "wb") as out:
            out.write(data)
EOF
sleep 2.1  # the engine distrusts modification times from the last moments before a snapshot

# One part: back up once through the app, then alternate our restore and the reference.
drive() {
  /usr/bin/python3 - "$here/tests/integration" "$work" "$@" <<'EOF'
import os, shutil, subprocess, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from harness import Headless

work, part, binary = Path(sys.argv[2]), sys.argv[3], sys.argv[4]
source = work / "src"
env = {}
if part == "engine":
    env["RESTIC_PASSWORD"] = "bench-password-1"
h = Headless(work / f"run-{part}", binary=binary, env=env)
pid = h.call("add_profile", input={
    "name": "Bench", "source_path": str(source), "target_type": "local",
    "target_path": str(work / f"dest-{part}"), "schedule_mode": "manual",
    "interval_minutes": 60, "enabled": True})["id"]
start = time.monotonic()
record = h.call("trigger_snapshot", profileId=pid, timeout=1800)
print(f"{part}: backup {time.monotonic() - start:.2f} s, engine {record['engine']}", flush=True)
expected = "kopia" if part == "engine" else "local-fallback"
assert record["engine"] == expected, record["engine"]

restic_env = {**os.environ, "RESTIC_PASSWORD": "bench-password-1",
              "RESTIC_CACHE_DIR": str(work / "restic-cache")}
restic_repo = work / "restic-repo"
if part == "engine":
    for argv in (["init", "--repository-version", "2"], ["backup", "--quiet", str(source)]):
        subprocess.run(["restic", "-r", str(restic_repo), *argv], env=restic_env, check=True,
                       stdout=subprocess.DEVNULL)

def timed(fn):
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    fn()
    return time.monotonic() - start

def same_tree(a: Path, b: Path):
    if subprocess.run(["diff", "-rq", str(a), str(b)], stdout=subprocess.DEVNULL).returncode:
        sys.exit(f"{b} differs from {a}")

ours_best = ref_best = float("inf")
for round_ in (1, 2, 3):
    ours_out, ref_out = work / "out-ours", work / "out-ref"
    result = {}
    ours = timed(lambda: result.update(h.call(
        "restore_snapshot", profileId=pid, snapshotId=record["id"], mode="new_folder",
        customDestination=str(ours_out), timeout=1800)))
    assert result["restored_files"] == 20000, result
    if part == "plain":
        ref = timed(lambda: subprocess.run(["cp", "-a", record["storage_dir"], str(ref_out)],
                                           check=True))
        ref_tree = ref_out
    else:
        ref = timed(lambda: subprocess.run(
            ["restic", "-r", str(restic_repo), "restore", "latest", "--target", str(ref_out)],
            env=restic_env, check=True, stdout=subprocess.DEVNULL))
        ref_tree = ref_out / source.relative_to("/")
    same_tree(source, ours_out)
    same_tree(source, ref_tree)
    shutil.rmtree(ours_out)
    shutil.rmtree(ref_out)
    name = "cp -a" if part == "plain" else "restic restore"
    print(f"{part} round {round_}: restore {ours:.3f} s, {name} {ref:.3f} s", flush=True)
    ours_best, ref_best = min(ours_best, ours), min(ref_best, ref)
h.close()
shutil.rmtree(work / f"run-{part}")
shutil.rmtree(work / f"dest-{part}", ignore_errors=True)
shutil.rmtree(restic_repo, ignore_errors=True)
name = "plain-copy restore / cp -a" if part == "plain" else "engine restore / restic restore"
print(f"{name}: {ours_best / ref_best:.2f} ({ours_best:.3f} s / {ref_best:.3f} s, best of 3)")
EOF
}

find "$work/src" -type f -exec cat {} + >/dev/null  # warm cache
if [[ " $parts " == *" plain "* ]]; then
  mkdir "$work/plain-app"  # no binaries/ beside the program: no engine is found
  cp "$build/harborkeep" "$work/plain-app/harborkeep"
  drive plain "$work/plain-app/harborkeep"
fi
if [[ " $parts " == *" engine "* ]]; then
  drive engine "$build/harborkeep"
fi
