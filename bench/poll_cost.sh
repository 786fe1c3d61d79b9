#!/usr/bin/env bash
# The main page's 3 s poll, as the core sees it: one get_profiles and one get_logs, answered by
# `harborkeep --headless` with 20 profiles and a full activity log (200 entries), in a fresh
# temporary home. Each round sends both commands and waits for both answers; the figure is the
# wall time of a round (pipe round trips included, so an upper bound of the core's own work), and
# the CPU time the process spent per round over all rounds. Never part of CI.
#
# Usage: bench/poll_cost.sh [rounds, default 500]   (BUILD picks the build tree)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${BUILD:-build}" && pwd)"
[[ -x "$build/harborkeep" ]] || { echo "build first: $build/harborkeep is missing" >&2; exit 1; }

/usr/bin/python3 - "$build/harborkeep" "${1:-500}" <<'EOF'
import json, os, shutil, statistics, subprocess, sys, tempfile, time

binary, rounds = sys.argv[1], int(sys.argv[2])
root = tempfile.mkdtemp(prefix="hk-poll-")
try:
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = {**os.environ, "HOME": home, "XDG_DATA_HOME": f"{home}/.local/share",
           "XDG_CONFIG_HOME": f"{home}/.config", "XDG_CACHE_HOME": f"{home}/.cache"}
    app = subprocess.Popen([binary, "--headless", "--no-scheduler"], cwd=root, env=env, text=True,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    next_id = 0

    def call(*commands):
        """Sends the commands at once and waits for all their answers."""
        global next_id
        ids = set()
        for cmd, args in commands:
            next_id += 1
            ids.add(next_id)
            app.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args}) + "\n")
        app.stdin.flush()
        answers = {}
        while ids - answers.keys():
            message = json.loads(app.stdout.readline())
            if message.get("id") in ids:
                answers[message["id"]] = message
        return [answers[i] for i in sorted(answers)]

    profiles = []
    for n in range(20):
        source = os.path.join(root, f"source-{n:02d}")
        os.makedirs(source)
        answer, = call(("add_profile", {"input": {
            "name": f"資料夾 {n:02d}", "source_path": source, "target_type": "local",
            "target_path": os.path.join(root, f"backup-{n:02d}"), "schedule_mode": "smart",
            "interval_minutes": 60, "enabled": True}}))
        profiles.append(answer["result"]["id"])
    # Every switch logs a line: fill the log to its capacity.
    for n in range(200):
        call(("toggle_profile", {"profileId": profiles[n % 20]}))
    first = call(("get_profiles", {}), ("get_logs", {}))
    assert len(first[0]["result"]) == 20 and len(first[1]["result"]) == 200, first

    with open(f"/proc/{app.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu_before = int(fields[11]) + int(fields[12])
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call(("get_profiles", {}), ("get_logs", {}))
        times.append(time.perf_counter() - start)
    with open(f"/proc/{app.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu_ms = (int(fields[11]) + int(fields[12]) - cpu_before) * 1000 / os.sysconf("SC_CLK_TCK") / rounds
    app.stdin.close()
    app.wait(timeout=30)

    times.sort()
    size = len(json.dumps(first[0]["result"])) + len(json.dumps(first[1]["result"]))
    print(f"poll with 20 profiles and 200 log entries ({size} bytes of answers), {rounds} rounds:")
    print(f"  wall per poll: median {statistics.median(times) * 1000:.2f} ms, "
          f"p95 {times[int(len(times) * 0.95)] * 1000:.2f} ms, max {times[-1] * 1000:.2f} ms")
    print(f"  core CPU per poll: {cpu_ms:.3f} ms")
finally:
    shutil.rmtree(root, ignore_errors=True)
EOF
