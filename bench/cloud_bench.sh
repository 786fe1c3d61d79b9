#!/usr/bin/env bash
# Our engine (build/binaries/kopia) against Debian's restic on one cloud destination in the
# same run: a WebDAV server on loopback (rclone's own `serve webdav` with a login, over a
# local folder) reached through an rclone.conf remote, as the application reaches a cloud
# account. Our engine gets `--remote-path cloud:…`; restic uses its rclone backend
# (`-r rclone:cloud:…`), which keeps one rclone process per run and speaks HTTP to it.
# Tree: 3,000 files, 120 MB in 30 folders, half random and half text. Steps: first
# snapshot, unchanged snapshot, snapshot after changing 1 % of the files, full restore.
# Every step runs ROUNDS times (default 3) on fresh repositories, the two programs taking
# turns; the table shows medians and ratios ours / restic. Both use their real key
# derivation.
#
# Usage: bench/cloud_bench.sh [build dir]    OTHER_KOPIA=<binary> adds a column for another
# build of the engine (an older one, say); APP=1 one for the application (build/harborkeep
# --headless, a cloud profile on the same remote: every engine run a backup makes, its scan
# and its polling). BENCH_TMP picks where the ~1.5 GB go. Never part of CI.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
kopia="$build/binaries/kopia"
other="${OTHER_KOPIA:-}"
app="${APP:-}"
rounds="${ROUNDS:-3}"
[[ -x "$kopia" ]] || { echo "build the engine first: $kopia is missing" >&2; exit 1; }
for tool in restic rclone; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }
rclone_exe="$(command -v rclone)"

base="${BENCH_TMP:-${TMPDIR:-/tmp}}"
work="$(mktemp -d "$base/hk-cloud-bench-XXXXXX")"
cloud_pid=""
cleanup() {
  if [[ -n "${APP_PID:-}" ]]; then kill "$APP_PID" 2>/dev/null || true; fi
  if [[ -n "$cloud_pid" ]]; then kill "$cloud_pid" 2>/dev/null; wait "$cloud_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export KOPIA_PASSWORD="bench-password-1" RESTIC_PASSWORD="bench-password-1"
export RESTIC_CACHE_DIR="$work/restic-cache"
unset HARBORKEEP_STANDIN_CHEAP_KDF KOPIA_CONFIG_PATH RESTIC_REPOSITORY

# The cloud: its login reaches it through the environment, as a service's would stay private.
mkdir -p "$work/cloud"
cloud_pass="$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))')"
RCLONE_USER=bench RCLONE_PASS="$cloud_pass" RCLONE_CONFIG=/dev/null \
  rclone serve webdav "$work/cloud" --addr 127.0.0.1:0 2>"$work/cloud.log" &
cloud_pid=$!
for _ in $(seq 100); do
  grep -q "http://127.0.0.1:" "$work/cloud.log" && break
  sleep 0.05
done
port="$(grep -o 'http://127.0.0.1:[0-9]*' "$work/cloud.log" | head -1 | sed 's/.*://')"
[[ -n "$port" ]] || { echo "the WebDAV server did not start:" >&2; cat "$work/cloud.log" >&2; exit 1; }
cat >"$work/rclone.conf" <<EOF
[cloud]
type = webdav
url = http://127.0.0.1:$port/
vendor = other
user = bench
pass = $(rclone obscure "$cloud_pass")
EOF
export RCLONE_CONFIG="$work/rclone.conf"

src="$work/src"
/usr/bin/python3 - "$src" <<'EOF'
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
for a in range(30):
    folder = os.path.join(root, f"d{a:02}")
    os.makedirs(folder)
    for c in range(100):
        size = rng.randint(1000, 79000)
        with open(os.path.join(folder, f"f{c:03}.dat"), "wb") as f:
            f.write(text(size) if c % 2 else os.urandom(size))
EOF
sleep 2.1  # both engines distrust times from the last moments before a snapshot

change_one_percent() {
  /usr/bin/python3 - "$src" "$1" <<'EOF'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
files = sorted(os.path.join(d, n) for d, _, ns in os.walk(root) for n in ns)
for path in random.Random(seed).sample(files, len(files) // 100):
    with open(path, "ab") as f:
        f.write(b"changed %d" % seed)
EOF
}

# shellcheck source=bench/lib.sh
source "$here/bench/lib.sh"

# Runs a command under /usr/bin/time; prints its seconds (lib.sh's also prints the peak).
measure() {
  /usr/bin/time -f "%e" -o "$work/time.log" "$@" >"$work/last.out" 2>"$work/last.err" || {
    echo "failed: $*" >&2
    cat "$work/last.err" >&2
    exit 1
  }
  cat "$work/time.log"
}

# engine label → binary
declare -A engines=([ours]="$kopia")
[[ -n "$other" ]] && engines[other]="$other"
labels=(ours)
[[ -n "$other" ]] && labels+=(other)
steps=(first unchanged changed restore)
declare -A times  # "<label> <step>" → space-separated seconds of every round

for round in $(seq "$rounds"); do
  for label in "${labels[@]}"; do
    bin="${engines[$label]}"
    config="$work/$label-$round.config"
    "$bin" repository create rclone --remote-path "cloud:$label-$round" --rclone-exe "$rclone_exe" \
      --config-file "$config" --no-persist-credentials >/dev/null 2>"$work/last.err" ||
      { cat "$work/last.err" >&2; exit 1; }
    "$bin" policy set "$src" --compression zstd --config-file "$config" >/dev/null 2>&1
  done
  restic -r "rclone:cloud:restic-$round" init --repository-version 2 >/dev/null 2>&1
  if [[ -n "$app" ]]; then
    coproc APP { /usr/bin/python3 "$here/bench/cloud_app_bench.py" "$work/app-$round" "$src" \
                   "$RCLONE_CONFIG" "cloud:app-$round" 2>"$work/app.err"; }
  fi
  for step in "${steps[@]}"; do
    [[ $step == changed ]] && change_one_percent "$round"
    for label in "${labels[@]}" restic; do
      out="$work/out-$label-$round"
      if [[ $label == restic ]]; then
        if [[ $step == restore ]]; then
          cmd=(restic -r "rclone:cloud:restic-$round" restore latest --target "$out")
        else
          cmd=(restic -r "rclone:cloud:restic-$round" backup --quiet "$src")
        fi
      else
        config="$work/$label-$round.config"
        if [[ $step == restore ]]; then
          cmd=("${engines[$label]}" restore "$(cat "$work/$label-$round.root")" "$out"
               --config-file "$config")
        else
          cmd=("${engines[$label]}" snapshot create "$src" --json --config-file "$config")
        fi
      fi
      seconds="$(measure "${cmd[@]}")"
      times["$label $step"]+="$seconds "
      if [[ $label != restic && $step != restore ]]; then
        /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["rootEntry"]["obj"])' \
          "$work/last.out" >"$work/$label-$round.root"
      fi
    done
    if [[ -n "$app" ]]; then
      echo "$step" >&"${APP[1]}"
      read -r seconds <&"${APP[0]}" || { echo "the application failed:" >&2; cat "$work/app.err" >&2; exit 1; }
      times["app $step"]+="$seconds "
    fi
  done
  if [[ -n "$app" ]]; then
    exec {APP[1]}>&-
    wait "$APP_PID"
    diff -r "$src" "$work/app-$round/restored" >/dev/null ||
      { echo "the application's restore of round $round differs from the source" >&2; exit 1; }
    rm -rf "$work/app-$round"
  fi
  for label in "${labels[@]}"; do
    diff -r "$src" "$work/out-$label-$round" >/dev/null ||
      { echo "the $label restore of round $round differs from the source" >&2; exit 1; }
    rm -rf "$work/out-$label-$round"
  done
  rm -rf "$work/out-restic-$round"
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "# cloud (WebDAV on loopback through rclone $(rclone version | awk 'NR == 1 { print $2 }')):" \
  "engine vs restic $(restic version | awk '{ print $2 }'), $(date -u +%Y-%m-%d), $(nproc) cores," \
  "3,000 files / $(( $(du -sb "$src" | cut -f1) / 1000000 )) MB, median of $rounds rounds"
echo
columns=(ours)
[[ -n "$other" ]] && columns+=(other)
[[ -n "$app" ]] && columns+=(app)
header="| step |"; rule="|---|"
for c in "${columns[@]}"; do header+=" $c s |"; rule+="---|"; done
header+=" restic s |"; rule+="---|"
for c in "${columns[@]}"; do header+=" $c / restic |"; rule+="---|"; done
echo "$header"
echo "$rule"
for step in "${steps[@]}"; do
  r="$(median "${times["restic $step"]}")"
  row="| $step |"; ratios=""
  for c in "${columns[@]}"; do
    v="$(median "${times["$c $step"]}")"
    row+=" $v |"; ratios+=" $(ratio "$v" "$r") |"
  done
  echo "$row $r |$ratios"
done
echo
for label in "${columns[@]}" restic; do
  for step in "${steps[@]}"; do
    echo "- $label $step, every round: ${times["$label $step"]}"
  done
done
