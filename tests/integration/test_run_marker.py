"""A run that dies says so at the next start: the activity log's first lines name the end that
was not clean and the backup that was running then; a clean end (end of input, the tray's
quit) leaves nothing to report. The half-done backup never shows as a version."""

import os
import signal

from harness import Headless
from test_backup import CHEAP, add_profile, event_after, install, make_tree

STARTED = "Harborkeep 已啟動，已載入本機保護設定"


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def die(h):
    """SIGKILL, as a crash ends a run: no clean exit runs. Its engine goes too, so that no
    orphan finishes the backup behind the test's back."""
    below = descendants(h.proc.pid)
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait()
    for pid in below:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def first_messages(h, count=3):
    return [line["message"] for line in h.call("get_logs")[:count]]


def test_the_start_after_a_death_names_the_backup_that_was_running(tmp_path):
    source = make_tree(tmp_path / "src", {"a.txt": b"a" * 100})
    exe = install(tmp_path / "app", engine=True)
    env = {**CHEAP, "HK_TEST_ENGINE_DELAY": "30"}
    h = Headless(tmp_path, args=("--no-scheduler",), binary=exe, env=env)
    assert first_messages(h, 2)[0] == STARTED
    assert "上次執行未正常結束" not in " ".join(first_messages(h))
    pid = add_profile(h, source, tmp_path / "dest", name="照片")
    h.submit("trigger_snapshot", profileId=pid)
    event_after(h, 0, lambda e: e["percent"] >= 20)  # the engine runs
    die(h)

    h = Headless(tmp_path, args=("--no-scheduler",), binary=exe, env={**CHEAP})
    first, second = first_messages(h, 2)
    assert first == STARTED
    assert second.startswith("上次執行未正常結束（") and second.endswith(
        "啟動），當時正在備份「照片」，該次備份未完成"), second
    assert h.call("get_logs")[1]["level"] == "WARN"
    assert h.call("list_snapshots", profileId=pid) == []
    assert h.call("get_profiles")[0]["last_snapshot_at"] is None
    # The next backup of the profile works as if nothing had happened.
    record = h.call("trigger_snapshot", profileId=pid)
    assert [v["id"] for v in h.call("list_snapshots", profileId=pid)] == [record["id"]]
    die(h)  # idle this time

    h = Headless(tmp_path, args=("--no-scheduler",), binary=exe, env={**CHEAP})
    assert first_messages(h, 2)[1].endswith("，當時沒有進行中的備份")
    assert h.close() == 0  # a clean end: nothing to report next time

    h = Headless(tmp_path, args=("--no-scheduler",), binary=exe, env={**CHEAP})
    assert "上次執行未正常結束" not in " ".join(first_messages(h))
    h.send({"id": "quit", "user": "menu_item", "item": "quit_app"})  # a clean end too
    assert h.proc.wait(timeout=30) == 0

    h = Headless(tmp_path, args=("--no-scheduler",), binary=exe, env={**CHEAP})
    assert "上次執行未正常結束" not in " ".join(first_messages(h))
    assert not [p for p in h.data_dir.iterdir() if p.name.startswith("running-")
                and p.name != f"running-{h.proc.pid}.json"]
    assert h.close() == 0
    assert not [p for p in h.data_dir.iterdir() if p.name.startswith("running-")]
