"""Cloud remotes, start at login, the opener and the device identity through the headless
driver, with Debian's rclone and stand-in scripts for xdg-open and for rclone's sign-in."""

import os
import subprocess

import pytest

from harness import Sandbox

RECORDER = 'printf "%s\\0" "$@" > "$(dirname "$0")/$(basename "$0").argv"\n'


def recorded(path):
    raw = path.read_bytes().decode()
    return raw.split("\0")[:-1]


@pytest.fixture
def box(tmp_path):
    sandbox = Sandbox(tmp_path)
    sandbox.script(sandbox.bin / "xdg-open", RECORDER)
    return sandbox


def ok(answer):
    assert answer["ok"], answer
    return answer["result"]


def test_remotes_autostart_opener_and_identity(box):
    app = box.app_with_binaries()
    (app.parent / "binaries" / "rclone").symlink_to("/usr/bin/rclone")
    box.data_dir.mkdir(parents=True)
    subprocess.run(
        ["/usr/bin/rclone", "config", "create", "nas", "local", "--config", str(box.data_dir / "rclone.conf")],
        check=True,
        capture_output=True,
    )
    photos = box.home / "Photos & 'Trips'"
    photos.mkdir()
    (photos / "beach.jpg").write_bytes(b"jpg")

    answers = box.run(
        [
            ("list_rclone_remotes", {}),
            ("get_autostart_enabled", {}),
            ("set_autostart_enabled", {"enabled": True}),
            ("get_autostart_enabled", {}),
            ("open_in_folder", {"path": str(photos / "beach.jpg")}),
            ("open_external_url", {"url": " https://example.com/help "}),
            ("open_external_url", {"url": "http://example.com"}),
            ("open_in_folder", {"path": str(box.home / "missing")}),
            ("get_device_identity", {}),
            ("set_autostart_enabled", {"enabled": False}),
            ("get_logs", {}),
        ],
        binary=app,
    )
    assert ok(answers[0]) == [{"name": "nas", "provider": "local"}]
    assert ok(answers[1]) is False
    assert ok(answers[2]) is True
    assert ok(answers[3]) is True
    assert ok(answers[4]) is None
    assert answers[6] == {"id": 6, "ok": False, "error": "僅允許開啟安全的 HTTPS 連結"}
    assert answers[7]["error"] == f"找不到路徑：{box.home / 'missing'}"
    identity = ok(answers[8])
    assert list(identity) == ["device_name", "os", "arch", "os_version", "app_version"]
    assert identity["os"] == "linux" and identity["app_version"] == "0.1.0" and identity["device_name"]
    assert identity["arch"] == os.uname().machine
    assert ok(answers[9]) is False
    messages = [(e["level"], e["message"]) for e in ok(answers[10])]
    assert ("INFO", "已開啟「開機靜默自啟動」（開機將自動常駐於選單列）") in messages
    assert messages[-1] == ("INFO", "已關閉「開機靜默自啟動」")

    # Only the https link reached the opener; the last run was the link.
    assert recorded(box.bin / "xdg-open.argv") == ["https://example.com/help"]
    assert not (box.config / "autostart" / "com.harborkeep.app.desktop").exists()


def test_autostart_entry_starts_this_program_minimized(box):
    answers = box.run([("set_autostart_enabled", {"enabled": True})])
    assert ok(answers[0]) is True
    entry = (box.config / "autostart" / "com.harborkeep.app.desktop").read_text()
    program = os.path.realpath(os.environ["HARBORKEEP_BIN"])
    assert f"\nExec={program} --minimized\n" in entry or f'\nExec="{program}" --minimized\n' in entry
    assert entry.startswith("[Desktop Entry]\nType=Application\n")


def test_open_in_folder_passes_the_folder_of_a_file(box):
    folder = box.home / "-rf $(id)"
    folder.mkdir()
    (folder / "notes.txt").write_text("x")
    ok(box.run([("open_in_folder", {"path": str(folder / "notes.txt")})])[0])
    assert recorded(box.bin / "xdg-open.argv") == [str(folder)]


def test_cloud_sign_in_through_a_stand_in_rclone(box):
    app = box.app_with_binaries()
    rclone = box.script(
        app.parent / "binaries" / "rclone",
        RECORDER + '[ -n "$FAIL" ] && { echo "$FAIL" >&2; exit 1; }\nexit 0\n',
    )
    secrets = {"HARBORKEEP_ONEDRIVE_CLIENT_ID": " od-id ", "HARBORKEEP_ONEDRIVE_CLIENT_SECRET": "od-secret"}
    answers = box.run(
        [
            ("connect_cloud_provider", {"provider": "OneDrive", "remoteName": "My OneDrive [work]"}),
            ("connect_cloud_provider", {"provider": "icloud", "remoteName": "x"}),
        ],
        extra_env=secrets,
        binary=app,
    )
    assert ok(answers[0]) == "MyOneDrivework"
    assert answers[1]["error"] == "目前不支援一鍵授權此雲端類型：icloud"
    assert recorded(rclone.parent / "rclone.argv") == [
        "config", "create", "MyOneDrivework", "onedrive", "config_type=onedrive",
        "client_id=od-id", "client_secret=od-secret", "--config", str(box.data_dir / "rclone.conf"),
    ]

    answers = box.run(
        [("connect_cloud_provider", {"provider": "dropbox", "remoteName": ""}), ("get_logs", {})],
        extra_env={"FAIL": "Failed to get token: access_denied"},
        binary=app,
    )
    assert answers[0]["error"] == "雲端授權未完成：Failed to get token: access_denied"
    assert recorded(rclone.parent / "rclone.argv") == [
        "config", "create", "dropbox", "dropbox", "--config", str(box.data_dir / "rclone.conf"),
    ]
