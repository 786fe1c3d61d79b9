#!/usr/bin/env bash
# Plain-copy backups (no engine program) against `cp -a` of the same tree in the same run, and
# the peak memory of a 200,000-file backup whose index already holds five versions. Needs a
# built tree: BUILD (default build). Generates everything under a scratch folder and removes it.
# Usage: bench/backup_bench.sh [parent of the scratch folder, default $TMPDIR or /tmp]
# PARTS="copy memory" (the default) picks the measurements.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build}"
parent="${1:-${TMPDIR:-/tmp}}"

parts="${PARTS:-copy memory}"
# 2 GB tree + two copies of it + the small-file tree; and the backup's own space guard wants
# its 15 GB system-disk reserve on top of the 2 GB it is about to write. The memory part alone
# writes well under a GB beside that reserve.
need_kib=$((24 * 1024 * 1024))
[[ " $parts " == *" copy "* ]] || need_kib=$((17 * 1024 * 1024))
avail_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if [ "$avail_kib" -lt "$need_kib" ]; then
  echo "backup_bench: needs $((need_kib / 1024 / 1024)) GiB free in $parent, has $((avail_kib / 1024 / 1024)) GiB" >&2
  exit 1
fi

work="$(mktemp -d "$parent/hk-backup-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"  # no binaries/ beside the program: the backup takes the plain-copy path
g++ -std=c++23 -O2 -Isrc bench/backup_bench.cpp "$build/libharborkeep_core.a" \
  -lfmt -lcrypto -lsimdjson -pthread -o "$work/bin/backup_bench"
bench() { (cd "$work/bin" && ./backup_bench "$@"); }
now() { date +%s.%N; }

if [[ " $parts " == *" copy "* ]]; then

echo "making 20,000 files of 100 KiB..."
bench tree "$work/big" 20000 102400 100
find "$work/big" -type f -exec cat {} + >/dev/null  # both sides start from a warm cache
best_ours=""; best_cp=""
for round in 1 2 3; do
  rm -rf "$work/data" "$work/cp"; sync
  line=$(bench backup "$work/data" prof-bench "$work/big" "$work/target")
  ours=$(awk '{ print $2 }' <<<"$line"); sync
  start=$(now); cp -a "$work/big" "$work/cp"; end=$(now); sync
  cp_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  echo "round $round: backup ${ours} s, cp -a ${cp_s} s"
  best_ours=$(awk -v x="$ours" -v y="${best_ours:-1e9}" 'BEGIN { print (x < y ? x : y) }')
  best_cp=$(awk -v x="$cp_s" -v y="${best_cp:-1e9}" 'BEGIN { print (x < y ? x : y) }')
done
rm -rf "$work/data" "$work/cp" "$work/big"
ratio=$(awk -v a="$best_ours" -v b="$best_cp" 'BEGIN { printf "%.2f", a / b }')
echo "plain-copy backup / cp -a: $ratio ($best_ours s / $best_cp s, best of 3)"
fi

if [[ " $parts " == *" memory "* ]]; then

echo "making 200,000 files and an index of five versions of them..."
bench tree "$work/many" 200000 100 100
bench seed "$work/data" prof-bench "$work/many" 5
index_bytes=$(stat -c %s "$work/data/snapshots/prof-bench/index.json")
listed=$(bench list "$work/data" prof-bench)
list_kib=$(( $(awk '{ print $4 }' <<<"$listed") - $(awk '{ print $6 }' <<<"$listed") ))
line=$(bench backup "$work/data" prof-bench "$work/many" "$work/target")
peak_kib=$(awk '{ print $8 }' <<<"$line")
start_kib=$(awk '{ print $10 }' <<<"$line")
seconds=$(awk '{ print $2 }' <<<"$line")
awk -v p="$peak_kib" -v s="$start_kib" -v i="$index_bytes" -v t="$seconds" 'BEGIN {
  used = (p - s) / 1024; index_mb = i / 1048576
  printf "200,000-file backup: %.1f s, peak %.0f MiB above start, index %.0f MiB before, %.0f MiB beyond it\n",
         t, used, index_mb, used - index_mb }'
# The same backup where the index has no layout file beside it (an index written before there
# were layout files, or one whose layout file is stale): the first read is whole.
if [ -e "$work/data/snapshots/prof-bench/index.layout" ]; then
  bench seed "$work/data-whole" prof-bench "$work/many" 5
  rm "$work/data-whole/snapshots/prof-bench/index.layout"
  line=$(bench backup "$work/data-whole" prof-bench "$work/many" "$work/target-whole")
  awk -v p="$(awk '{ print $8 }' <<<"$line")" -v s="$(awk '{ print $10 }' <<<"$line")" -v i="$index_bytes" -v t="$(awk '{ print $2 }' <<<"$line")" 'BEGIN {
    used = (p - s) / 1024; index_mb = i / 1048576
    printf "the same without a layout file: %.1f s, peak %.0f MiB above start, %.0f MiB beyond the index\n",
           t, used, used - index_mb }'
  rm -rf "$work/data-whole" "$work/target-whole"
fi
after_kib=$(stat -c %s "$work/data/snapshots/prof-bench/index.json")
awk -v l="$list_kib" -v a="$after_kib" 'BEGIN {
  printf "list_snapshots alone of the five-version index: peak %.0f MiB above start; index after the backup %.0f MiB\n",
         l / 1024, a / 1048576 }'
fi
