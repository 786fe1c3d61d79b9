#!/usr/bin/env bash
# Start-up of the desktop application: time from exec to the first paint of the main window,
# and the memory (PSS) of the application with its web processes, under a virtual display and
# a private session bus, with the web view's hardware acceleration "never".
# First paint: HARBORKEEP_REPORT_FIRST_PAINT=1 makes the shell print, on standard error, the
# CLOCK_MONOTONIC time of the first draw of the main view after its page shows content (the
# heading is in the document and two animation frames have passed); the time of the exec is
# taken on the same clock just before it. PSS: the sum of Pss in /proc/<pid>/smaps_rollup of the
# application and every process below it (the WebKit web and network processes), taken 3 s after
# the first paint. Every run gets a fresh temporary home (no web cache, no profiles). Never part
# of CI.
#
# Usage: bench/desktop_startup.sh [repetitions, default 7]   (BUILD picks the build tree)
# Runs itself under xvfb-run and dbus-run-session when no display or session bus is there.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${BUILD:-build}" && pwd)"
[[ -x "$build/harborkeep" ]] || { echo "build first: $build/harborkeep is missing" >&2; exit 1; }
if [[ -z "${DISPLAY:-}" || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

/usr/bin/python3 - "$build/harborkeep" "${1:-7}" <<'EOF'
import os, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

binary, repetitions = sys.argv[1], int(sys.argv[2])

def tree_of(root):
    """root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found

def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0

def name_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()

paints, totals = [], []
for run in range(1, repetitions + 1):
    root = tempfile.mkdtemp(prefix="hk-startup-")
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = {**os.environ, "HOME": home, "XDG_DATA_HOME": f"{home}/.local/share",
           "XDG_CONFIG_HOME": f"{home}/.config", "XDG_CACHE_HOME": f"{home}/.cache",
           "HARBORKEEP_HARDWARE_ACCELERATION": "never", "HARBORKEEP_REPORT_FIRST_PAINT": "1"}
    env.pop("WAYLAND_DISPLAY", None)
    start = time.clock_gettime(time.CLOCK_MONOTONIC)
    app = subprocess.Popen([binary], env=env, cwd=root, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    painted = None
    timer = threading.Timer(30, app.kill)
    timer.start()
    for line in app.stderr:
        if line.startswith("harborkeep: first paint at "):
            painted = float(line.rsplit(" ", 1)[1])
            break
    timer.cancel()
    if painted is None:
        sys.exit(f"run {run}: no first paint reported (exit {app.wait()})")
    threading.Thread(target=app.stderr.read, daemon=True).start()  # keep the pipe drained
    time.sleep(3)
    parts = {}
    for pid in tree_of(app.pid):
        try:
            parts[f"{name_of(pid)}[{pid}]"] = pss_kib(pid)
        except OSError:
            pass
    total = sum(parts.values())
    app.send_signal(signal.SIGKILL)
    app.wait()
    shutil.rmtree(root, ignore_errors=True)
    paints.append(painted - start)
    totals.append(total)
    detail = ", ".join(f"{k} {v / 1024:.0f}" for k, v in parts.items())
    print(f"run {run}: first paint {painted - start:.3f} s, PSS {total / 1024:.0f} MiB ({detail})",
          flush=True)
    time.sleep(1)  # the web processes notice their parent is gone and leave

print(f"median of {repetitions}: first paint {statistics.median(paints):.3f} s "
      f"(range {min(paints):.3f}-{max(paints):.3f}), "
      f"PSS {statistics.median(totals) / 1024:.0f} MiB "
      f"(range {min(totals) / 1024:.0f}-{max(totals) / 1024:.0f})")
EOF
