#!/usr/bin/env bash
# The timeline on a long history: a profile of 30 versions × 100,000 files, driven through
# WebDriver on the real application under a virtual display.
#
# The version index is made synthetically (30 real backups of 100,000 files would take far
# longer than the measurement): a tree of 100,000 paths in 1,000 folders, mixed-case and
# Chinese names among them, each version changing 600 files, deleting 200 and adding 300, written
# in the index's own format (pretty-printed, files in path order). No file of it exists on disk;
# only listing and comparing are measured.
#
# Measures, timed inside the page (performance.now(), from the click to the frame in which the
# list holds the asked-for version's rows):
#   open      the card clicked → the newest version's first compared rows shown (goal ≤ 1.0 s);
#             cold (the first open of this process) and warm (the core has read the index once)
#   step      an older / newer neighbour chosen → its compared list shown (goal ≤ 0.3 s), at once
#             after the last list showed and at a browsing pace (1.5 s later)
#   jump      a version far away chosen from its chip → its compared list shown
#   PSS       the application with its web processes (sum of Pss of /proc/<pid>/smaps_rollup of
#             the application and every process below it) at the home view, and while the
#             timeline is shown (goal ≤ 400 MB)
#   longest frame: the longest gap between two animation frames of the page during each step,
#             how long the page stood still
# and for reference, the same history read through plain `list_snapshots` from the page: its
# round trip, the longest frame gap meanwhile, and the highest PSS sampled every 50 ms.
#
# Usage: bench/timeline_bench.sh [scratch parent, default /tmp]   (BUILD picks the build tree;
# PLAIN=skip leaves the plain list_snapshots reference out; LAYOUT=absent starts without the
# index's layout file)
# Runs itself under xvfb-run and dbus-run-session when no display or session bus is there.
# Needs about 2 GB free in the scratch parent; removes what it made. Never part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${BUILD:-build}" && pwd)"
[[ -x "$build/harborkeep" ]] || { echo "build first: $build/harborkeep is missing" >&2; exit 1; }
if [[ -z "${DISPLAY:-}" || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

/usr/bin/python3 - "$build/harborkeep" "${1:-/tmp}" "$PWD/tests/e2e" <<'EOF'
import json, os, random, re, shutil, statistics, subprocess, sys, threading, time

binary, scratch, e2e = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, e2e)
from webdriver import Desktop  # noqa: E402

VERSIONS, FILES = 30, 100_000
free = shutil.disk_usage(scratch).free
if free < 2 * 1024**3:
    sys.exit(f"needs 2 GB free in {scratch}, has {free / 1024**3:.1f} GB")
os.environ["TMPDIR"] = scratch

# --- the history -------------------------------------------------------------------------------

def history():
    """VERSIONS lists of (path, size, time), each in byte order of its paths."""
    rng = random.Random(20261220)
    names = ["report", "Photo", "notes", "Budget", "照片", "會議紀錄", "draft", "Invoice"]
    def path(i):
        folder = f"{['Documents', 'documents', 'Pictures', '專案'][i % 4]}/{'Archive' if i % 3 else 'archive'}_{i % 250:03d}"
        return f"{folder}/{names[i % len(names)]}_{i:06d}.{['txt', 'JPG', 'pdf', 'md'][i % 4]}"
    files = {path(i): (rng.randrange(1, 5_000_000), "2026-11-01 09:00:00") for i in range(FILES)}
    serial = FILES
    for v in range(VERSIONS):
        if v:
            paths = list(files)
            for p in rng.sample(paths, 200):
                del files[p]
            for p in rng.sample(list(files), 600):
                size, _ = files[p]
                files[p] = (size + rng.randrange(1, 1000) if rng.random() < 0.7 else size, f"2026-12-{v % 28 + 1:02d} 10:00:00")
            for _ in range(300):
                files[path(serial)] = (rng.randrange(1, 5_000_000), f"2026-12-{v % 28 + 1:02d} 10:00:00")
                serial += 1
        yield sorted((p, s, t) for p, (s, t) in files.items())

def write_index(index, profile_id):
    """The index as the application writes it: two-space indentation, one key per line."""
    os.makedirs(os.path.dirname(index), exist_ok=True)
    ids = []
    with open(index, "w", encoding="utf-8") as out:
        out.write("[\n")
        for v, files in enumerate(history()):
            sid = f"snap-202612{v // 24 + 1:02d}-{v % 24:02d}0000-000"
            ids.append(sid)
            total = sum(s for _, s, _ in files)
            entries = ",\n".join(
                f'      {{\n        "relative_path": {json.dumps(p, ensure_ascii=False)},\n'
                f'        "size_bytes": {s},\n        "modified_at": "{t}"\n      }}' for p, s, t in files)
            out.write(f'  {{\n    "id": "{sid}",\n    "profile_id": "{profile_id}",\n'
                      f'    "created_at": "2026-12-{v // 24 + 1:02d}T{v % 24:02d}:00:00+08:00",\n'
                      f'    "engine": "kopia",\n    "file_count": {len(files)},\n    "total_bytes": {total},\n'
                      f'    "files": [\n{entries}\n    ],\n    "storage_dir": "/media/bench/TidewatchRepo",\n'
                      f'    "note": "synthetic",\n    "kopia_snapshot_id": "k{v:02d}",\n    "kopia_root_oid": "k{v:032d}"\n  }}')
            out.write(",\n" if v + 1 < VERSIONS else "\n")
        out.write("]")
    return ids

# --- the processes ------------------------------------------------------------------------------

def tree_of(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found

def pss_by_process(root):
    found = {}
    for pid in tree_of(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                found[f"{name}[{pid}]"] = sum(int(l.split()[1]) for l in f if l.startswith("Pss:")) / 1024
        except OSError:
            pass
    return found

def pss_mb(root):
    return sum(pss_by_process(root).values())

def app_pid(desktop):
    names = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                           env=desktop.env, capture_output=True, text=True).stdout
    found = re.findall(r"'org\.kde\.StatusNotifierItem-(\d+)-1'", names)
    return int(found[0]) if found else None

# --- in the page ---------------------------------------------------------------------------------

# Starts an action at t0 and records, in window.__bench, the time of the first animation frame
# in which the file list holds `version`'s rows, and the longest frame gap until then.
MEASURE = """
const [version, selector, index] = arguments;
window.__bench = null;
const t0 = performance.now();
let last = t0, longest = 0;
const frame = (now) => {
  longest = Math.max(longest, now - last); last = now;
  const l = document.querySelector('[data-testid=file-list]');
  if (l && l.dataset.ready === 'true' && l.dataset.version === version && l.querySelector('[role=listitem]')) {
    window.__bench = { ms: now - t0, longestFrame: longest };
    return;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
document.querySelectorAll(selector)[index].click();
"""

def measured(s, version, action, timeout=60):
    """`action`: (selector, index) of the element to click."""
    s.execute(MEASURE, version, *action)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = s.execute("return window.__bench")
        if got:
            print(f"  {version} {action}: {got['ms']:.0f} ms, longest frame {got['longestFrame']:.0f} ms", flush=True)
            return got
        time.sleep(0.02)
    raise SystemExit(f"timed out waiting for {version}")

def wait_home(s, profile_id):
    s.wait_for("return !!document.querySelector(`[data-profile-id='${arguments[0]}']`)", profile_id, timeout=30)

# --- the run ---------------------------------------------------------------------------------------

desktop = Desktop()
desktop.env["TMPDIR"] = scratch
desktop.start()
session = None
try:
    source = os.path.join(desktop.root, "home", "Bench")
    os.makedirs(source)
    line = json.dumps({"id": 1, "cmd": "add_profile", "args": {"input": {
        "name": "Bench", "source_path": source, "target_type": "local",
        "target_path": os.path.join(desktop.root, "backup"), "schedule_mode": "manual",
        "interval_minutes": 60, "enabled": True}}})
    done = subprocess.run([binary, "--headless", "--no-scheduler"], input=line + "\n", capture_output=True,
                          text=True, cwd=desktop.cwd, env=desktop.env, check=True)
    profile_id = next(a for a in map(json.loads, done.stdout.splitlines()) if a.get("id") == 1)["result"]["id"]
    index = os.path.join(desktop.env["XDG_DATA_HOME"], "Harborkeep", "snapshots", profile_id, "index.json")
    started = time.monotonic()
    ids = write_index(index, profile_id)
    print(f"index: {VERSIONS} versions × {FILES} files, {os.path.getsize(index) / 1e6:.0f} MB, "
          f"written in {time.monotonic() - started:.0f} s")
    subprocess.run(["cat", index], stdout=subprocess.DEVNULL)  # warm page cache, as after a backup
    # The application leaves a layout file beside every index it writes; this one was written
    # here, so one listing in another process makes it, as the backup that wrote the index
    # would have (LAYOUT=absent leaves it out: the first open then reads the index whole).
    if os.environ.get("LAYOUT") != "absent":
        line = json.dumps({"id": 2, "cmd": "list_snapshot_summaries", "args": {"profileId": profile_id}})
        subprocess.run([binary, "--headless", "--no-scheduler"], input=line + "\n", capture_output=True,
                       text=True, cwd=desktop.cwd, env=desktop.env, check=True)
        print(f"layout file beside the index: {os.path.exists(os.path.join(os.path.dirname(index), 'index.layout'))}")

    session = desktop.session(binary, ["--automation"])
    s = session
    wait_home(s, profile_id)
    s.execute("localStorage.setItem('hk.language.v1', 'en'); window.__before = true; setTimeout(() => location.reload(), 0)")
    time.sleep(1)  # past the old document's unload
    s.wait_for("return !window.__before && document.readyState === 'complete'")
    wait_home(s, profile_id)
    pid = app_pid(desktop)
    time.sleep(3)
    home_pss = pss_mb(pid)
    print("  PSS by process at home: " + ", ".join(f"{k} {v:.0f} MB" for k, v in pss_by_process(pid).items()), flush=True)
    card = (f"[data-profile-id='{profile_id}']", 0)
    prev = ("button[aria-label='Previous version']", 0)
    nxt = ("button[aria-label='Next version']", 0)
    chip = lambda i: ("[role=group][aria-label=Versions] button", i)

    cold = measured(s, ids[-1], card)
    compared_in = s.execute("return document.querySelector('[data-testid=file-list]').dataset.comparedIn")
    # At once after the last list showed, and at a browsing pace (1.5 s later, when the version
    # a step back will want has come in ahead).
    steps = []
    for i in range(1, 5):
        steps.append(("older at once", measured(s, ids[-1 - i], prev)))
    for i in range(5, 9):
        time.sleep(1.5)
        steps.append(("older paced", measured(s, ids[-1 - i], prev)))
    for i in range(7, 4, -1):
        steps.append(("newer at once", measured(s, ids[-1 - i], nxt)))
    jumps = [measured(s, ids[3], chip(3)), measured(s, ids[20], chip(20))]
    time.sleep(2)
    shown_pss = pss_mb(pid)
    print("  PSS by process while shown: " + ", ".join(f"{k} {v:.0f} MB" for k, v in pss_by_process(pid).items()), flush=True)
    s.execute("document.querySelector('header button').click()")  # back to the home view
    wait_home(s, profile_id)
    warm = measured(s, ids[-1], card)
    time.sleep(1)
    shown_pss_again = pss_mb(pid)
    # Once the answers have paused a while (the core gives its freed memory back then).
    time.sleep(4)
    settled = pss_by_process(pid)
    print("  PSS by process 5 s after: " + ", ".join(f"{k} {v:.0f} MB" for k, v in settled.items()), flush=True)
    settled_pss = sum(settled.values())

    ms = lambda r: f"{r['ms']:.0f} ms (longest frame {r['longestFrame']:.0f} ms)"
    print(f"compared in the {compared_in}")
    print(f"open, cold: {ms(cold)}")
    print(f"open, warm: {ms(warm)}")
    for kind in ("older at once", "older paced", "newer at once"):
        times = [r["ms"] for k, r in steps if k == kind]
        print(f"step {kind}: median {statistics.median(times):.0f} ms, slowest {max(times):.0f} ms")
    for r in jumps:
        print(f"jump: {ms(r)}")
    print(f"PSS: home {home_pss:.0f} MB; timeline shown {shown_pss:.0f} MB; opened again {shown_pss_again:.0f} MB, "
          f"5 s later {settled_pss:.0f} MB", flush=True)
    # For reference: the whole history through plain list_snapshots, as one answer to the page
    # (PLAIN=skip leaves it out: it takes a minute and about 6 GB).
    if os.environ.get("PLAIN") == "skip":
        raise SystemExit(0)
    peak = [pss_mb(pid)]
    sampling = True
    def sample():
        while sampling:
            peak.append(pss_mb(pid))
            time.sleep(0.05)
    sampler = threading.Thread(target=sample)
    sampler.start()
    plain_started = time.monotonic()
    try:
        plain = s.execute_async("""
        const done = arguments[arguments.length - 1];
        const t0 = performance.now(); let last = t0, longest = 0, on = true;
        const frame = (now) => { longest = Math.max(longest, now - last); last = now; if (on) requestAnimationFrame(frame); };
        requestAnimationFrame(frame);
        window.webkit.messageHandlers.harborkeep.postMessage({cmd: 'list_snapshots', args: {profileId: arguments[0]}})
          .then(v => { const ms = performance.now() - t0;
                       requestAnimationFrame((now) => { on = false; longest = Math.max(longest, now - last);
                         done({ms, longestFrame: longest, versions: v.length, files: v.reduce((n, r) => n + r.files.length, 0)}); }); },
                e => done({error: String(e)}));""", profile_id)
    except Exception as e:  # the web view may give up on an answer this large
        plain = {"error": str(e), "after_s": round(time.monotonic() - plain_started, 1)}
    sampling = False
    sampler.join()
    after_plain = pss_mb(pid)

    print(f"plain list_snapshots: {plain}; PSS peak {max(peak):.0f} MB, after {after_plain:.0f} MB", flush=True)
finally:
    if session:
        session.end()
    pid = app_pid(desktop)
    if pid:
        os.kill(pid, 9)
    desktop.stop()
EOF
