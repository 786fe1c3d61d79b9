#!/usr/bin/env bash
# Our engine (build/binaries/kopia, folder repository, zstd policy, real key derivation) on
# many small files, each figure against a reference measured in the same run:
#   - restore of 100,000 and 400,000 files of 100 B–8 KB (100 to a folder) against
#     `zstd -d -T0 | tar -x` of the same tree (the cost of writing the files alone);
#   - peak memory of the first snapshot against `restic backup` of the same tree;
#   - the unchanged snapshot against a `find` walk that stats every entry;
#   - peak memory of the first snapshot of LARGE_GB of 50 MB files (against restic too).
# Runs alternate (ours, reference, ours, …), best of ROUNDS; `sync` and removal of the
# restored tree between runs are not timed. BEFORE=<other kopia> adds its figures for the
# same trees, e.g. the previous build, so before and after share one run.
#
# Usage: bench/engine_small_files.sh [build dir]
#   COUNTS="100000 400000" LARGE_GB=3 ROUNDS=3 BENCH_TMP=<scratch parent> BEFORE=<kopia>
#   PARTS="backup restore" (restore alone still makes the first snapshots it restores)
# Never part of CI.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
kopia="$build/binaries/kopia"
before="${BEFORE:-}"
counts="${COUNTS:-100000 400000}"
large_gb="${LARGE_GB:-3}"
rounds="${ROUNDS:-3}"
parts="${PARTS:-backup restore}"
[[ -x "$kopia" ]] || { echo "build the engine first: $kopia is missing" >&2; exit 1; }
[[ -z "$before" || -x "$before" ]] || { echo "BEFORE=$before is not a program" >&2; exit 1; }
for tool in restic zstd /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

base="${BENCH_TMP:-${TMPDIR:-/tmp}}"
largest=0
for n in $counts; do (( n > largest )) && largest=$n; done
# The tree, two repositories and their caches, a tarball and one restored copy at a time.
need_kb=$(( largest * 4 * 6 + large_gb * 1024 * 1024 * 3 ))
free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if (( free_kb < need_kb )); then
  echo "need $((need_kb / 1024)) MB free in $base, have $((free_kb / 1024)) MB" >&2
  exit 1
fi
work="$(mktemp -d "$base/hk-small-bench-XXXXXX")"
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT

export KOPIA_PASSWORD="bench-password-1" RESTIC_PASSWORD="bench-password-1"
export RESTIC_CACHE_DIR="$work/restic-cache"
unset HARBORKEEP_STANDIN_CHEAP_KDF KOPIA_CONFIG_PATH RESTIC_REPOSITORY

generate_small() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ") for _ in range(rng.randint(3, 9)))
         for _ in range(2000)]
blob = bytes(rng.getrandbits(8) for _ in range(1 << 20))
def text(size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])
for i in range(count):
    if i % 100 == 0:
        folder = os.path.join(root, f"a{i // 10000:03}", f"b{i // 100 % 100:02}")
        os.makedirs(folder)
    size = rng.randint(100, 8000)
    if i % 2:
        data = text(size)
    else:
        start = rng.randrange(len(blob) - size)
        data = blob[start:start + size] + i.to_bytes(8, "little")
    with open(os.path.join(folder, f"f{i % 100:03}.dat"), "wb") as f:
        f.write(data)
EOF
}

generate_large() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import os, sys
root, gb = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
block = bytes((i * 7 + i // 13) % 251 for i in range(1 << 20))
for i in range(gb * 20):
    with open(os.path.join(root, f"big{i:03}.bin"), "wb") as f:
        for _ in range(50):
            f.write(os.urandom(1 << 20) if i % 2 else block[: (1 << 20) - 8] + os.urandom(8))
EOF
}

# shellcheck source=bench/lib.sh
source "$here/bench/lib.sh"
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The engines measured: ours, and the previous build when given.
engines=(ours)
[[ -n "$before" ]] && engines+=(before)
program() { [[ $1 == ours ]] && echo "$kopia" || echo "$before"; }

# first_snapshot <engine> <tree> <name>: a fresh repository, the application's policy, the
# first snapshot; prints "seconds peak_kb".
first_snapshot() {
  local bin config repo
  bin="$(program "$1")"
  repo="$work/repo-$1-$3"
  config="$work/$1-$3.config"
  "$bin" repository create filesystem --path "$repo" --config-file "$config" \
    --no-persist-credentials >/dev/null 2>&1
  "$bin" policy set "$2" --compression zstd --config-file "$config" >/dev/null 2>&1
  measure "$bin" snapshot create "$2" --json --config-file "$config"
}

echo "# engine on small files, $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, restic $(restic version | awk '{ print $2 }'), load at start $(load)"
echo
for n in $counts; do
  src="$work/src-$n"
  generate_small "$src" "$n"
  sleep 2.1  # both engines distrust times from the last moments before a snapshot
  src_mb=$(( $(du -sk "$src" | cut -f1) / 1024 ))
  echo "## $n files ($src_mb MB on disk)"
  echo
  echo "| measure | engine | figure | reference | ratio |"
  echo "|---|---|---|---|---|"

  # First snapshots: memory against restic's.
  restic -r "$work/restic-$n" init --repository-version 2 >/dev/null 2>&1
  read -r restic_s restic_kb < <(measure restic -r "$work/restic-$n" backup --quiet "$src")
  for e in "${engines[@]}"; do
    read -r s kb < <(first_snapshot "$e" "$src" "$n")
    echo "| first snapshot peak MB | $e | $((kb / 1024)) ($s s) | restic $((restic_kb / 1024)) ($restic_s s) | $(ratio "$kb" "$restic_kb") |"
  done

  # Unchanged snapshots against find, alternating, best of the rounds.
  declare -A unchanged=()
  finds=()
  for ((r = 0; r < rounds; ++r)); do
    [[ $parts == *backup* ]] || break
    for e in "${engines[@]}"; do
      read -r s _ < <(measure "$(program "$e")" snapshot create "$src" --json \
        --config-file "$work/$e-$n.config")
      unchanged[$e]+="$s "
    done
    read -r s _ < <(measure find "$src" -printf '%i %s %T@ %C@\n')
    finds+=("$s")
  done
  find_s=$(best "${finds[@]}")
  for e in "${engines[@]}"; do
    [[ $parts == *backup* ]] || break
    # shellcheck disable=SC2086
    s=$(best ${unchanged[$e]})
    echo "| unchanged snapshot s | $e | $s | find $find_s | $(ratio "$s" "$find_s") |"
  done

  # Restores against zstd | tar of the same tree.
  [[ $parts == *restore* ]] && tar -C "$src" -cf - . | zstd -q -T0 -3 -o "$work/tree.tar.zst"
  declare -A restores=()
  tars=()
  for ((r = 0; r < rounds; ++r)); do
    [[ $parts == *restore* ]] || break
    for e in "${engines[@]}"; do
      id=$("$(program "$e")" snapshot list "$src" --json --config-file "$work/$e-$n.config" |
        /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[-1]["id"])')
      sync
      read -r s _ < <(measure "$(program "$e")" restore "$id" "$work/out" \
        --config-file "$work/$e-$n.config")
      restores[$e]+="$s "
      if (( r == 0 )); then
        diff -r "$src" "$work/out" >/dev/null || { echo "$e: restore differs" >&2; exit 1; }
      fi
      rm -rf "$work/out"
    done
    sync
    mkdir "$work/out"
    read -r s _ < <(measure bash -c "zstd -d -q -T0 -c '$work/tree.tar.zst' | tar -x -C '$work/out'")
    tars+=("$s")
    rm -rf "$work/out"
  done
  tar_s=$(best "${tars[@]}")
  for e in "${engines[@]}"; do
    [[ $parts == *restore* ]] || break
    # shellcheck disable=SC2086
    s=$(best ${restores[$e]})
    echo "| restore s | $e | $s (rounds ${restores[$e]% }) | zstd \| tar $tar_s (rounds ${tars[*]}) | $(ratio "$s" "$tar_s") |"
  done
  echo
  echo "load after: $(load)"
  echo
  rm -rf "$src" "$work"/repo-* "$work"/restic-* "$work"/*.config "$work/tree.tar.zst"
  unset unchanged restores
done

if (( large_gb > 0 )); then
  src="$work/src-large"
  generate_large "$src" "$large_gb"
  sleep 2.1
  echo "## $large_gb GB of 50 MB files, half random, half compressible"
  echo
  echo "| measure | engine | figure | reference | ratio |"
  echo "|---|---|---|---|---|"
  restic -r "$work/restic-large" init --repository-version 2 >/dev/null 2>&1
  read -r restic_s restic_kb < <(measure restic -r "$work/restic-large" backup --quiet "$src")
  for e in "${engines[@]}"; do
    read -r s kb < <(first_snapshot "$e" "$src" large)
    echo "| first snapshot peak MB | $e | $((kb / 1024)) ($s s) | restic $((restic_kb / 1024)) ($restic_s s) | $(ratio "$kb" "$restic_kb") |"
  done
  echo
  echo "load after: $(load)"
fi
