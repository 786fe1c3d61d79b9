"""What a version record says is what the version holds, and damage to the stored data is
found by a verification and healed by the next backup: the application with our engine."""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

from harness import Headless, sandbox_env
from test_backup import CHEAP, add_profile, install, make_tree
from test_engine_faults import flip_byte, packs_by_size
from test_kopia_standin import KOPIA

pytestmark = pytest.mark.skipif(not KOPIA.exists(), reason=f"{KOPIA} is not built")


def logs(h):
    return [(l["level"], l["message"]) for l in h.call("get_logs")]


def test_an_unreadable_file_is_counted_as_skipped_and_named(tmp_path):
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv: cannot drop privileges")
    # As root every file reads; the app and its engine run as nobody.
    prefix = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups") \
        if os.geteuid() == 0 else ()
    base = Path(tempfile.mkdtemp(prefix="hk-verify-unreadable-"))
    try:
        base.chmod(0o755)
        source = make_tree(base / "src", {"open.txt": b"visible", "locked.txt": b"hidden!",
                                          "docs/a.txt": b"aa"})
        exe = install(base / "app", engine=True)
        sandbox_env(base / "run")
        (base / "run" / "work").mkdir()
        (base / "restored").mkdir()
        if os.geteuid() == 0:
            for path in [base, *base.rglob("*")]:
                os.lchown(path, 65534, 65534)
        (source / "locked.txt").chmod(0)
        h = Headless(base / "run", args=("--no-scheduler",), binary=exe, prefix=prefix,
                     env=CHEAP)
        pid = add_profile(h, source, base / "dest")
        record = h.call("trigger_snapshot", profileId=pid)
        assert record["engine"] == "kopia"
        assert [f["relative_path"] for f in record["files"]] == ["docs/a.txt", "open.txt"]
        assert (record["file_count"], record["total_bytes"]) == (2, 9)
        assert record["note"].endswith("｜已略過 1 個無法讀取的項目")
        assert ("WARN", "備份略過 1 個無法讀取的項目：「locked.txt」（Permission denied）") in logs(h)
        assert h.call("list_snapshots", profileId=pid)[-1]["file_count"] == 2

        # The restore counts what arrived.
        result = h.call("restore_snapshot", profileId=pid, snapshotId=record["id"],
                        mode="new_folder", customDestination=str(base / "restored"))
        assert result["restored_files"] == 2
        assert "共還原 2 個檔案" in result["message"]
        assert h.close() == 0
    finally:
        for path in [base, *base.rglob("*")]:
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o755)
        shutil.rmtree(base)


def test_a_flipped_byte_is_found_by_verification_and_healed_by_the_next_backup(app, tmp_path):
    source = make_tree(tmp_path / "src", {f"f{i}.bin": os.urandom(200_000) for i in range(4)})
    h = app(binary=install(tmp_path / "app", engine=True), env=CHEAP)
    pid = add_profile(h, source, tmp_path / "dest")
    first = h.call("trigger_snapshot", profileId=pid)

    passed = h.call("verify_snapshot", profileId=pid)
    assert (passed["ok"], passed["snapshotId"]) == (True, first["id"])
    assert ("SUCCESS", f"版本驗證通過：「Docs」版本 {first['id']} — {passed['message']}") in logs(h)
    assert (h.data_dir / "verifications.json").exists()

    repo = tmp_path / "dest" / "TidewatchRepo" / pid
    flip_byte(packs_by_size(repo)[-1])  # the largest pack holds file data
    error = h.error("verify_snapshot", profileId=pid, snapshotId=first["id"])
    assert error.startswith("Kopia 驗證發現問題：ERROR verification found"), error
    assert ("ERROR", f"版本驗證失敗：「Docs」— {error}") in logs(h)

    # The source still has the data: the next backup stores it again, and both verify.
    second = h.call("trigger_snapshot", profileId=pid)
    assert h.call("verify_snapshot", profileId=pid)["snapshotId"] == second["id"]
    restored = tmp_path / "restored"
    restored.mkdir()
    result = h.call("restore_snapshot", profileId=pid, snapshotId=second["id"],
                    mode="new_folder", customDestination=str(restored))
    assert result["restored_files"] == 4
    for name in (f"f{i}.bin" for i in range(4)):
        assert (restored / name).read_bytes() == (source / name).read_bytes()
    assert h.error("verify_snapshot", profileId="prof-missing") == "找不到設定檔：prof-missing"
