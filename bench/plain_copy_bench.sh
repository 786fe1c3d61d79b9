#!/usr/bin/env bash
# Plain copies through the application itself, against `cp -a` of the same tree in the same
# run: `harborkeep --headless` (a copy of the executable in a folder without binaries/, so no
# engine is found) driven through the integration harness, every step timed from the command
# to its answer with the real progress path (events, tray and notch calls written to the
# harness, which reads them as the windows would). Two generated trees:
#   source  about 78,000 files of 100 B to 100 KB (sizes spread evenly on a log scale) in
#           about 3,000 folders up to five levels deep, like a source tree;
#   large   LARGE_FILES (default 8) files of 256 MiB.
# Each round, in a fresh profile: the first version and a `cp -a` of the tree (one or the
# other first, by turns), the unchanged second version, then a restore of that version into a
# new folder and another `cp -a` (again by turns); `sync` before every step and after every
# deletion (not timed); the restored tree is compared with the source. The best and the median
# of the rounds (the machine is shared); ratio = best of ours / best of the `cp -a` beside it,
# and the same of the medians. Warm page cache for the sources. The load average is printed
# before and after.
# Generates everything under a scratch folder and removes it. Never part of CI.
#
# Usage: bench/plain_copy_bench.sh [parent of the scratch folder, default $TMPDIR or /tmp]
# BUILD (default build) picks the build tree; TREES="source large" (the default) the trees;
# ROUNDS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
here="$(pwd)"
build="$(cd "${BUILD:-build}" && pwd)"
parent="${1:-${TMPDIR:-/tmp}}"
trees="${TREES:-source large}"
rounds="${ROUNDS:-3}"

[[ -x "$build/harborkeep" ]] || { echo "build first: $build/harborkeep is missing" >&2; exit 1; }

large_files="${LARGE_FILES:-8}"
# Each tree with, at once, a version, a restore and a reference copy of it (the unchanged
# version takes no room), and the backup's own space guard keeps its reserve on top: 15 GB
# on the system disk, 2 GB elsewhere (a tmpfs, say, when the system disk is short).
reserve_gib=2
if [ "$(stat -c %d "$parent")" = "$(stat -c %d /)" ]; then reserve_gib=15; fi
need_kib=$((reserve_gib * 1024 * 1024))
for tree in $trees; do
  case "$tree" in
    source) need_kib=$((need_kib + 4 * 1100 * 1024)) ;;
    large) need_kib=$((need_kib + 4 * large_files * 256 * 1024)) ;;
  esac
done
avail_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if [ "$avail_kib" -lt "$need_kib" ]; then
  echo "plain_copy_bench: needs $((need_kib / 1024 / 1024)) GiB free in $parent, has $((avail_kib / 1024 / 1024)) GiB" >&2
  exit 1
fi

work="$(mktemp -d "$parent/hk-plain-bench-XXXXXX")"
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT

echo "# plain copies, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m), $(cp --version | head -1)"
echo "# load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$work" "$trees" "$large_files" <<'EOF'
import math, os, random, sys
work, trees, large_files = sys.argv[1], sys.argv[2].split(), int(sys.argv[3])
rng = random.Random(78)
if "source" in trees:
    root = os.path.join(work, "source")
    # 12 top folders, 5 below each, 5 below those, 9 below those: 3,073 folders in all.
    level = [root]
    folders = [root]
    for fanout in (12, 5, 5, 9):
        level = [os.path.join(parent, f"dir{i:02}") for parent in level for i in range(fanout)]
        folders += level
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
    total = 0
    for n in range(78000):
        size = int(math.exp(rng.uniform(math.log(100), math.log(100_000))))
        folder = folders[rng.randrange(len(folders))]
        with open(os.path.join(folder, f"file{n:05}.c"), "wb") as out:
            out.write(os.urandom(size))
        total += size
    print(f"source: 78,000 files, {len(folders)} folders, {total / 2**20:.0f} MiB", flush=True)
if "large" in trees:
    root = os.path.join(work, "large")
    os.makedirs(root)
    for n in range(large_files):
        with open(os.path.join(root, f"big{n}.bin"), "wb") as out:
            for _ in range(256):
                out.write(os.urandom(1 << 20))
    print(f"large: {large_files} files of 256 MiB", flush=True)
EOF
sleep 2.1  # modification times from the last moments before a version are not trusted

mkdir "$work/app"  # no binaries/ beside the program: no engine is found
cp "$build/harborkeep" "$work/app/harborkeep"

/usr/bin/python3 - "$here/tests/integration" "$work" "$work/app/harborkeep" "$rounds" "$trees" <<'EOF'
import shutil, statistics, subprocess, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from harness import Headless

work, binary, rounds, trees = Path(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5].split()
h = Headless(work / "run", binary=binary, args=("--no-scheduler",))

def timed(fn):
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    result = fn()
    return time.monotonic() - start, result

def same_tree(a: Path, b: Path):
    if subprocess.run(["diff", "-rq", "--no-dereference", str(a), str(b)],
                      stdout=subprocess.DEVNULL).returncode:
        sys.exit(f"{b} differs from {a}")

def cp_a(source, into):
    return timed(lambda: subprocess.run(["cp", "-a", str(source), str(into)], check=True))[0]

def drop(*paths):
    for path in paths:
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run(["sync"], check=True)  # deletions on a discard mount cost the next writes

for tree in trees:
    source = work / tree
    subprocess.run(f"find '{source}' -type f -exec cat {{}} + >/dev/null", shell=True, check=True)
    times = {name: [] for name in ("cp -a (backup)", "first version", "unchanged version",
                                   "cp -a (restore)", "restore")}
    for round_ in range(1, rounds + 1):
        # Each of ours beside a cp -a of the same size, which goes first every other round, so
        # that neither always writes behind the other's dirty pages.
        ours_first = round_ % 2 == 0
        ref, out = work / "ref", work / "out"
        pid = h.call("add_profile", input={
            "name": f"{tree}-{round_}", "source_path": str(source), "target_type": "local",
            "target_path": str(work / "dest"), "schedule_mode": "manual",
            "interval_minutes": 60, "enabled": True})["id"]
        def beside(ours):
            """Ours and a cp -a of the tree, in this round's order."""
            if ours_first:
                result = ours()
                return result, cp_a(source, ref)
            reference = cp_a(source, ref)
            return ours(), reference

        backup = lambda: timed(lambda: h.call("trigger_snapshot", profileId=pid, timeout=3600))
        (first, one), cp_backup = beside(backup)
        second, two = backup()
        assert one["engine"] == two["engine"] == "local-fallback"
        drop(ref)
        restore = lambda: timed(lambda: h.call(
            "restore_snapshot", profileId=pid, snapshotId=two["id"], mode="new_folder",
            customDestination=str(out), timeout=3600))
        (back, restored), cp_restore = beside(restore)
        assert restored["restored_files"] == one["file_count"], restored
        same_tree(source, out)
        for name, value in zip(times, (cp_backup, first, second, cp_restore, back)):
            times[name].append(value)
        print(f"{tree} round {round_}: cp -a {cp_backup:.3f} s, first version {first:.3f} s, "
              f"unchanged version {second:.3f} s; cp -a {cp_restore:.3f} s, restore {back:.3f} s",
              flush=True)
        h.call("delete_profile", profileId=pid, purgeBackups=True, timeout=3600)
        drop(ref, out)
    best = {name: min(values) for name, values in times.items()}
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, reference in (("first version", "cp -a (backup)"),
                            ("unchanged version", "cp -a (backup)"),
                            ("restore", "cp -a (restore)")):
        print(f"{tree}: {name} / cp -a: best {best[name] / best[reference]:.2f} "
              f"({best[name]:.3f} s / {best[reference]:.3f} s), median "
              f"{medians[name] / medians[reference]:.2f} "
              f"({medians[name]:.3f} s / {medians[reference]:.3f} s) of {rounds}")
h.close()
EOF
echo "# load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
