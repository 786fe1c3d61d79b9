#!/usr/bin/env bash
# What the engine's safety checks cost an unchanged backup: the listing of the packs that
# every run checks the index against (and lists again before recording the snapshot), the
# extended attributes read per folder, and the accounting of skipped items. Our engine
# (build/binaries/kopia) against a reference build of the same engine without them, on the
# 50,000-file tree of engine_vs_restic.sh (500 folders), each in its own folder repository
# with real key derivation, in one run: one first snapshot each, then unchanged snapshots
# alternating between the two, best and median of the rounds. A second tree adds 1,000 named
# pipes (skipped items of every run). Prints the times and the ratios ours / reference.
#
# Usage: bench/engine_checks_cost.sh <reference kopia> [rounds, default 9]
#   The reference is the engine built from the commit before the checks, for example:
#     git worktree add /tmp/ref <commit> && cmake -S /tmp/ref -B /tmp/ref/build \
#       && cmake --build /tmp/ref/build --target kopia-standin   (then /tmp/ref/build/binaries/kopia)
# BENCH_TMP picks where the ~500 MB go. Never part of CI.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
reference="${1:?usage: bench/engine_checks_cost.sh <reference kopia> [rounds]}"
rounds="${2:-9}"
ours="${BUILD:-$here/build}/binaries/kopia"
[[ -x "$ours" ]] || { echo "build the engine first: $ours is missing" >&2; exit 1; }
[[ -x "$reference" ]] || { echo "the reference $reference is not a program" >&2; exit 1; }

base="${BENCH_TMP:-${TMPDIR:-/tmp}}"
need_kb=$((1024 * 1024))
free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if (( free_kb < need_kb )); then
  echo "need 1 GB free in $base, have $((free_kb / 1024)) MB" >&2
  exit 1
fi
work="$(mktemp -d "$base/hk-engine-checks-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export KOPIA_PASSWORD="bench-password-1"
unset HARBORKEEP_STANDIN_CHEAP_KDF KOPIA_CONFIG_PATH

/usr/bin/python3 - "$work/src" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ") for _ in range(rng.randint(3, 9)))
         for _ in range(2000)]
def text(size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])
for a in range(20):
    for b in range(25):
        folder = os.path.join(root, f"p{a:02}", f"q{b:02}")
        os.makedirs(folder)
        for c in range(100):
            size = rng.randint(100, 8000)
            with open(os.path.join(folder, f"f{c:03}.dat"), "wb") as f:
                f.write(text(size) if c % 2 else os.urandom(size))
EOF
cp -a "$work/src" "$work/src-pipes"
for a in $(seq -w 0 19); do
  for b in $(seq -w 0 49); do mkfifo "$work/src-pipes/p$a/q$(printf %02d $((10#$b % 25)))/pipe$b"; done
done
sleep 2.1  # times from the last moments before a snapshot are not trusted by the next one

/usr/bin/python3 - "$reference" "$ours" "$work" "$rounds" <<'EOF'
import os, statistics, subprocess, sys, time
reference, ours, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def run(kopia, config, *args):
    proc = subprocess.run([kopia, *args, "--config-file", config], capture_output=True)
    if proc.returncode != 0:
        sys.exit(f"failed: {kopia} {' '.join(args)}: {proc.stderr.decode(errors='replace')}")

print(f"# unchanged snapshots, {os.cpu_count()} cores, {rounds} rounds each, alternating")
print()
print("| tree | reference best s | ours best s | ratio best | reference median s | ours median s | ratio median |")
print("|---|---|---|---|---|---|---|")
for tree in ("src", "src-pipes"):
    src = os.path.join(work, tree)
    engines = {}
    for name, kopia in (("reference", reference), ("ours", ours)):
        config = os.path.join(work, f"{name}-{tree}.config")
        run(kopia, config, "repository", "create", "filesystem", "--path",
            os.path.join(work, f"repo-{name}-{tree}"), "--no-persist-credentials")
        run(kopia, config, "policy", "set", src, "--compression", "zstd",
            "--ignore-file-errors=true", "--ignore-dir-errors=true")
        run(kopia, config, "snapshot", "create", src, "--json")
        engines[name] = (kopia, config)
    times = {name: [] for name in engines}
    for _ in range(rounds):
        for name, (kopia, config) in engines.items():
            started = time.perf_counter()
            run(kopia, config, "snapshot", "create", src, "--json")
            times[name].append(time.perf_counter() - started)
    ref, our = times["reference"], times["ours"]
    print(f"| {tree} | {min(ref):.3f} | {min(our):.3f} | {min(our) / min(ref):.3f} | "
          f"{statistics.median(ref):.3f} | {statistics.median(our):.3f} | "
          f"{statistics.median(our) / statistics.median(ref):.3f} |")
EOF
