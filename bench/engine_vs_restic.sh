#!/usr/bin/env bash
# Our engine (build/binaries/kopia, folder repository) against Debian's restic on the same
# generated trees in one run: (a) 50,000 small files in nested folders, (b) 20 files of
# 50 MB, half random and half compressible. For each: first snapshot, unchanged snapshot,
# snapshot after changing 1 % of the files, full restore; times and peak memory from
# /usr/bin/time, repository sizes, every figure as a ratio ours / restic, and the unchanged
# snapshot against a `find` walk that stats every entry. Both use their real key derivation.
#
# Usage: bench/engine_vs_restic.sh [build dir]   (BENCH_TMP picks where the ~3 GB go)
# Never part of CI.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
kopia="$build/binaries/kopia"
[[ -x "$kopia" ]] || { echo "build the engine first: $kopia is missing" >&2; exit 1; }
command -v restic >/dev/null || { echo "restic is missing: apt-get install restic" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

base="${BENCH_TMP:-${TMPDIR:-/tmp}}"
need_kb=$((5 * 1024 * 1024))
free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if (( free_kb < need_kb )); then
  echo "need 5 GB free in $base, have $((free_kb / 1024)) MB" >&2
  exit 1
fi
work="$(mktemp -d "$base/hk-engine-bench-XXXXXX")"
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT

export KOPIA_PASSWORD="bench-password-1" RESTIC_PASSWORD="bench-password-1"
export RESTIC_CACHE_DIR="$work/restic-cache"
unset HARBORKEEP_STANDIN_CHEAP_KDF KOPIA_CONFIG_PATH RESTIC_REPOSITORY

generate() {
  /usr/bin/python3 - "$@" <<'EOF'
import os, random, sys
kind, root = sys.argv[1], sys.argv[2]
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ") for _ in range(rng.randint(3, 9)))
         for _ in range(2000)]
def text(size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])
if kind == "small":
    for a in range(20):
        for b in range(25):
            folder = os.path.join(root, f"p{a:02}", f"q{b:02}")
            os.makedirs(folder)
            for c in range(100):
                size = rng.randint(100, 8000)
                data = text(size) if c % 2 else os.urandom(size)
                with open(os.path.join(folder, f"f{c:03}.dat"), "wb") as f:
                    f.write(data)
else:
    os.makedirs(root)
    block = text(1 << 20)
    for i in range(20):
        with open(os.path.join(root, f"big{i:02}.bin"), "wb") as f:
            for _ in range(50):
                f.write(os.urandom(1 << 20) if i % 2 else block[: (1 << 20) - 7] + os.urandom(7))
EOF
}

# Changes 1 % of the files (at least one): a few bytes appended to small files, 4 MB
# rewritten in the middle of a large one.
change() {
  /usr/bin/python3 - "$@" <<'EOF'
import os, random, sys
kind, root = sys.argv[1], sys.argv[2]
files = sorted(os.path.join(d, n) for d, _, ns in os.walk(root) for n in ns)
rng = random.Random(7)
for path in rng.sample(files, max(1, len(files) // 100)):
    with open(path, "r+b") as f:
        if kind == "small":
            f.seek(0, 2)
            f.write(b"changed")
        else:
            f.seek(20 << 20)
            f.write(os.urandom(4 << 20))
EOF
}

# shellcheck source=bench/lib.sh
source "$here/bench/lib.sh"

cores=$(nproc)
echo "# engine vs restic $(restic version | awk '{ print $2 }'), $(date -u +%Y-%m-%d), $cores cores, $(uname -m)"
echo
echo "| tree | step | ours s | restic s | ratio | ours peak MB | restic peak MB | mem ratio |"
echo "|---|---|---|---|---|---|---|---|"

summary=()
for kind in small large; do
  src="$work/src-$kind"
  generate "$kind" "$src"
  sleep 2.1  # both engines distrust times from the last moments before a snapshot
  ours_repo="$work/ours-$kind"
  restic_repo="$work/restic-$kind"
  config="$work/ours-$kind.config"
  "$kopia" repository create filesystem --path "$ours_repo" --config-file "$config" \
    --no-persist-credentials >/dev/null 2>&1
  # The policy the application sets (restic compresses by default as well).
  "$kopia" policy set "$src" --compression zstd --config-file "$config" >/dev/null 2>&1
  restic -r "$restic_repo" init --repository-version 2 >/dev/null 2>&1

  for step in first unchanged changed restore; do
    if [[ $step == changed ]]; then
      change "$kind" "$src"
    fi
    if [[ $step == restore ]]; then
      ours_cmd=("$kopia" restore "$(cat "$work/last-id")" "$work/out-ours-$kind"
                --config-file "$config")
      restic_cmd=(restic -r "$restic_repo" restore latest --target "$work/out-restic-$kind")
    else
      ours_cmd=("$kopia" snapshot create "$src" --json --config-file "$config")
      restic_cmd=(restic -r "$restic_repo" backup --quiet "$src")
    fi
    read -r ours_s ours_kb < <(measure "${ours_cmd[@]}")
    if [[ $step != restore ]]; then
      # The id of the snapshot just made, for the restore.
      "$kopia" snapshot list "$src" --json --config-file "$config" |
        /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[-1]["id"])' \
          >"$work/last-id"
    fi
    read -r restic_s restic_kb < <(measure "${restic_cmd[@]}")
    printf "| %s | %s | %.2f | %.2f | %s | %d | %d | %s |\n" "$kind" "$step" "$ours_s" \
      "$restic_s" "$(ratio "$ours_s" "$restic_s")" $((ours_kb / 1024)) $((restic_kb / 1024)) \
      "$(ratio "$ours_kb" "$restic_kb")"
    if [[ $step == unchanged ]]; then
      read -r find_s _ < <(measure find "$src" -printf '%i %s %T@ %C@\n')
      read -r status_s _ < <(measure "$kopia" repository status --config-file "$config")
      walk_s=$(awk -v a="$ours_s" -v b="$status_s" 'BEGIN { printf "%.2f", (a > b ? a - b : 0) }')
      summary+=("$kind: unchanged snapshot ${ours_s} s, find walk ${find_s} s (ratio $(ratio "$ours_s" "$find_s")); opening the repository alone (key derivation, \`repository status\`) ${status_s} s; the snapshot without that ${walk_s} s (ratio $(ratio "$walk_s" "$find_s"))")
    fi
  done
  diff -r "$src" "$work/out-ours-$kind" >/dev/null ||
    { echo "our restore of $kind differs from the source" >&2; exit 1; }
  ours_size=$(du -sb "$ours_repo" | cut -f1)
  restic_size=$(du -sb "$restic_repo" | cut -f1)
  src_size=$(du -sb "$src" | cut -f1)
  summary+=("$kind: source $((src_size / 1048576)) MB; repository ours $((ours_size / 1048576)) MB, restic $((restic_size / 1048576)) MB (ratio $(ratio "$ours_size" "$restic_size"))")
  rm -rf "$src" "$work/out-ours-$kind" "$work/out-restic-$kind" "$ours_repo" "$restic_repo"
done
echo
for line in "${summary[@]}"; do echo "- $line"; done
