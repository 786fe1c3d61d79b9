"""The application's side of bench/cloud_bench.sh: one `harborkeep --headless` session with
one cloud profile on the bench's WebDAV remote. Reads steps (first, unchanged, changed,
restore) from standard input, one a line, runs each as the pages would (trigger_snapshot,
then restore_snapshot of the newest version into a new folder) and answers with the seconds
the command took. Usage: cloud_app_bench.py <scratch dir> <source> <rclone.conf> <remote>"""

import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from harness import Headless  # noqa: E402

TIMEOUT = 600


def main():
    root, source, rclone_conf, remote = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    root.mkdir(parents=True, exist_ok=True)
    data_dir = root / "home" / ".local" / "share" / "Harborkeep"
    data_dir.mkdir(parents=True, exist_ok=True)
    shutil.copy(rclone_conf, data_dir / "rclone.conf")
    app = Headless(root)
    try:
        profile = app.call("add_profile", input={
            "name": "Bench", "source_path": source, "target_type": "cloud",
            "target_path": remote, "schedule_mode": "manual", "interval_minutes": 60,
            "enabled": True})
        newest = None
        for line in sys.stdin:
            step = line.strip()
            start = time.monotonic()
            if step == "restore":
                app.call("restore_snapshot", timeout=TIMEOUT, profileId=profile["id"],
                         snapshotId=newest, mode="new_folder",
                         customDestination=str(root / "restored"))
            else:
                newest = app.call("trigger_snapshot", timeout=TIMEOUT,
                                  profileId=profile["id"])["id"]
            print(f"{time.monotonic() - start:.2f}", flush=True)
    finally:
        app.close()


if __name__ == "__main__":
    main()
