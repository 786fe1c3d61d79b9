# Helpers the engine benchmarks share; sourced after they set `work` (their scratch folder).

# Runs a command under /usr/bin/time; prints "seconds peak_kb".
measure() {
  local log="$work/time.log"
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>"$work/last.err" || {
    echo "failed: $*" >&2
    cat "$work/last.err" >&2
    exit 1
  }
  cat "$log"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
best() { printf "%s\n" "$@" | sort -g | head -1; }
