"""Automatic backups wait for power: a stand-in UPower on a private bus (named to the app as
its system bus) says the machine runs on battery at 15 %; the scheduled backup waits and says
so once, then runs once the machine is plugged in. Manual backups run all the while."""

import json
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_scheduler import messages, wait_for_logs

HERE = Path(__file__).parent
WAITING = "「相片」的自動備份等待接上電源（使用電池，電量 15%，低於 20%）"
RESUMED = "「相片」已接上電源或電量回升，繼續自動備份"


@pytest.fixture
def power(tmp_path):
    """The bus address and a function that sets what the stand-in UPower reports."""
    state = tmp_path / "power.json"

    def set_power(on_battery, percent):
        state.write_text(json.dumps({"on_battery": on_battery, "percent": percent}))

    set_power(True, 15.0)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    address = bus.stdout.readline().strip()
    upower = subprocess.Popen([sys.executable, str(HERE / "upower_standin.py"), address,
                               str(state)], stdout=subprocess.PIPE, text=True)
    try:
        assert upower.stdout.readline().strip() == "ready"
        yield address, set_power
    finally:
        for process in (upower, bus):
            process.terminate()
            process.wait(timeout=10)


def test_a_scheduled_backup_waits_on_low_battery_and_runs_once_plugged_in(app, tmp_path, power):
    address, set_power = power
    photos = tmp_path / "Photos"
    photos.mkdir()
    (photos / "a.txt").write_text("a")
    h = app("--scheduler-period=1", scheduler=True, env={"DBUS_SYSTEM_BUS_ADDRESS": address})
    profile = h.call("add_profile", input={
        "name": "相片", "source_path": str(photos), "target_type": "local",
        "target_path": str(tmp_path / "drive"), "schedule_mode": "interval",
        "interval_minutes": 60, "enabled": True})

    wait_for_logs(h, lambda logs: ("INFO", WAITING) in logs)
    time.sleep(3)  # a few more looks: the wait is not logged again
    logs = messages(h)
    assert logs.count(("INFO", WAITING)) == 1
    assert h.call("list_snapshots", profileId=profile["id"]) == []
    assert any(l.get("shell") == "set_tray_tooltip" and l.get("tooltip") == "Harborkeep · 等待接上電源"
               for l in h.lines)

    # Plugged in: the wait ends with one line and the backup runs.
    set_power(False, 15.0)
    wait_for_logs(h, lambda logs: any(m.startswith("背景靜默排程備份完成：「相片」") for _, m in logs))
    assert messages(h).count(("INFO", RESUMED)) == 1
    assert len(h.call("list_snapshots", profileId=profile["id"])) == 1

    # Back on a low battery, a manual backup does not wait.
    set_power(True, 5.0)
    assert h.call("trigger_snapshot", profileId=profile["id"])["file_count"] == 1

    # The switches, as Preferences sets them, kept in the data directory.
    assert h.call("get_backup_conditions") == {"wait_on_low_battery": True, "wait_on_metered": True}
    off = {"wait_on_low_battery": False, "wait_on_metered": True}
    assert h.call("set_backup_conditions", waitOnLowBattery=False, waitOnMetered=True) == off
    assert json.loads((h.data_dir / "backup-conditions.json").read_text()) == off
    assert h.call("get_backup_conditions") == off
    assert h.close() == 0
