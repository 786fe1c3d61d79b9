"""Destination checks, disks, home folder and engine status through `harborkeep --headless`,
with Debian's rclone (linked into binaries/ by the build) and small scripts standing in for
kopia."""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.path.abspath(os.environ.get("HARBORKEEP_BIN", REPO / "build" / "harborkeep")))
BINARIES = pathlib.Path(os.path.abspath(os.environ.get("HARBORKEEP_BINARIES", BIN.parent / "binaries")))


class Sandbox:
    """A temporary HOME, XDG folders and working directory for one run of the app."""

    def __init__(self):
        self._temp = tempfile.TemporaryDirectory(prefix="hk-targets-")
        self.root = pathlib.Path(self._temp.name)
        self.home = self.root / "home" / "alice"
        self.cwd = self.root / "cwd"
        for folder in (self.home, self.cwd, self.root / "data", self.root / "config"):
            folder.mkdir(parents=True)
        self.data_dir = self.root / "data" / "Harborkeep"

    def close(self):
        self._temp.cleanup()

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.root / "data"),
                   XDG_CONFIG_HOME=str(self.root / "config"))
        env.pop("USERPROFILE", None)
        return env

    def run(self, commands, binary=BIN, prefix=()):
        """Sends the commands, then quits; returns {id: answer line}."""
        lines = [json.dumps({"id": i, "cmd": cmd, "args": args})
                 for i, (cmd, args) in enumerate(commands, 1)]
        lines.append(json.dumps({"id": 0, "user": "menu_item", "item": "quit_app"}))
        done = subprocess.run([*prefix, str(binary), "--headless", "--no-scheduler"],
                              input="\n".join(lines) + "\n", capture_output=True, text=True,
                              cwd=self.cwd, env=self.env(), timeout=60)
        answers = {}
        for line in done.stdout.splitlines():
            message = json.loads(line)
            if "id" in message and message["id"]:
                answers[message["id"]] = message
        self.assert_answered(answers, len(commands), done)
        return [answers[i] for i in range(1, len(commands) + 1)]

    @staticmethod
    def assert_answered(answers, count, done):
        missing = [i for i in range(1, count + 1) if i not in answers]
        if missing:
            raise AssertionError(f"no answer for {missing}: {done.stdout}\n{done.stderr}")


def result(answer):
    assert answer["ok"], answer
    return answer["result"]


def write_script(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def lone_copy(sandbox):
    """A copy of the executable in a folder without binaries/: no helper program is found."""
    folder = sandbox.root / "lone"
    folder.mkdir()
    copy = folder / "harborkeep"
    shutil.copy2(BIN, copy)
    return copy


class EngineStatusTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def test_reports_the_linked_rclone_and_the_engine_beside_the_executable(self):
        (status,) = self.sandbox.run([("get_engine_status", {})])
        status = result(status)
        self.assertEqual(list(status), ["engine", "version", "binary_path", "rclone_version"])
        first_line = subprocess.run([BINARIES / "rclone", "--version"], capture_output=True,
                                    text=True).stdout.splitlines()[0]
        self.assertEqual(status["rclone_version"], first_line.split()[1])
        if (BINARIES / "kopia").is_file():
            self.assertEqual(status["engine"], "kopia")
            self.assertEqual(status["binary_path"], str(BINARIES / "kopia"))
        else:
            self.assertEqual(status, {"engine": "fallback", "version": "本機備援",
                                      "binary_path": None,
                                      "rclone_version": status["rclone_version"]})

    def test_a_program_in_the_development_folder_takes_precedence(self):
        (self.sandbox.cwd / "package.json").write_text("{}")  # a development checkout
        kopia = self.sandbox.cwd / "desktop" / "binaries" / "kopia"
        write_script(kopia, 'echo "0.99.1 build: deadbeef from: test"\n')
        (status,) = self.sandbox.run([("get_engine_status", {})])
        status = result(status)
        self.assertEqual(status["engine"], "kopia")
        self.assertEqual(status["version"], "0.99.1")
        self.assertEqual(status["binary_path"], str(kopia))

    def test_without_binaries_there_is_no_engine_and_no_rclone(self):
        copy = lone_copy(self.sandbox)
        status, cloud = self.sandbox.run(
            [("get_engine_status", {}),
             ("check_target", {"targetType": "cloud", "targetPath": "gdrive:Backups"})],
            binary=copy)
        self.assertEqual(result(status), {"engine": "fallback", "version": "本機備援",
                                          "binary_path": None, "rclone_version": None})
        self.assertEqual(result(cloud), {"ok": False,
                                         "message": "尚未在 desktop/binaries/ 放置 rclone 執行檔",
                                         "detail": "預期遠端路徑：gdrive:Backups"})


class CheckTargetTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def test_cloud_through_real_rclone_and_the_log(self):
        self.sandbox.data_dir.mkdir(parents=True)
        store = self.sandbox.root / "remote store"
        store.mkdir()
        (self.sandbox.data_dir / "rclone.conf").write_text("[disk]\ntype = local\n")
        ok, unknown, logs = self.sandbox.run([
            ("check_target", {"targetType": "cloud", "targetPath": f" disk:{store}/sub "}),
            ("check_target", {"targetType": "Cloud", "targetPath": "nope:Backups"}),
            ("get_logs", {}),
        ])
        self.assertEqual(result(ok), {
            "ok": True,
            "message": "雲端硬碟連線驗證成功（將透過 Kopia 進行端對端 AES-256 加密備份）",
            "detail": f"雲端路徑：disk:{store}/sub"})
        unknown = result(unknown)
        self.assertFalse(unknown["ok"])
        self.assertEqual(unknown["message"],
                         "尚未授權或無法存取該雲端帳號，請點擊上方雲端按鈕完成登入授權")
        self.assertIn("didn't find section in config file", unknown["detail"])
        lines = [(e["level"], e["message"]) for e in result(logs)]
        self.assertIn(("SUCCESS", f"目的地檢查 [cloud]  disk:{store}/sub  → "
                       "雲端硬碟連線驗證成功（將透過 Kopia 進行端對端 AES-256 加密備份）"), lines)
        self.assertIn(("WARN", "目的地檢查 [Cloud] nope:Backups → "
                       "尚未授權或無法存取該雲端帳號，請點擊上方雲端按鈕完成登入授權"), lines)

    def test_local_and_nas_answers(self):
        target = self.sandbox.home / "Backups"
        local_new, local_ok, nas = self.sandbox.run([
            ("check_target", {"targetType": "local", "targetPath": str(target)}),
            ("check_target", {"targetType": "local", "targetPath": str(self.sandbox.home)}),
            ("check_target", {"targetType": "nas", "targetPath": "share"}),
        ])
        self.assertEqual(result(local_new), {
            "ok": True, "message": "目標資料夾尚未建立，首次備份時將自動建立",
            "detail": f"上層目錄可用：{self.sandbox.home}"})
        self.assertTrue(result(local_ok)["ok"])
        self.assertFalse((self.sandbox.home / ".tdw_write_probe").exists())
        self.assertEqual(result(nas)["message"],
                         "NAS 路徑格式不正確（Windows 請使用 \\\\主機\\共享資料夾，"
                         "Linux 可用 /mnt/共享名稱）")

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to run the app as an unprivileged user")
    def test_folders_an_unprivileged_user_cannot_use(self):
        root = self.sandbox.root
        for folder in (root, root / "home", root / "data", root / "config", root / "cwd"):
            folder.chmod(0o777)
        self.sandbox.home.chmod(0o777)
        copy = lone_copy(self.sandbox)
        copy.parent.chmod(0o755)
        readonly = root / "readonly"
        readonly.mkdir(mode=0o755)
        closed = root / "closed"
        closed.mkdir(mode=0o700)
        (closed / "inner").mkdir()
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        ro, hidden, nas = self.sandbox.run([
            ("check_target", {"targetType": "local", "targetPath": str(readonly)}),
            ("check_target", {"targetType": "local", "targetPath": str(closed / "inner")}),
            ("check_target", {"targetType": "nas", "targetPath": f"/mnt/../{closed}"}),
        ], binary=copy, prefix=nobody)
        self.assertEqual(result(ro), {"ok": False, "message": "目錄無法寫入：Permission denied",
                                      "detail": str(readonly)})
        self.assertEqual(result(hidden), {"ok": False,
                                          "message": "目錄無法寫入：Permission denied",
                                          "detail": str(closed / "inner")})
        self.assertEqual(result(nas)["message"],
                         "無法存取指定的 NAS 路徑，請確認網路連線與 SMB 掛載權限")


class PickerTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def test_disks_and_home(self):
        disks, home = self.sandbox.run([("list_system_disks", {}), ("get_user_home_info", {})])
        for disk in result(disks):
            self.assertEqual(list(disk), ["name", "path", "kind"])
            self.assertIn(disk["kind"], ("system", "external"))
            suffix = "（系統磁碟）" if disk["kind"] == "system" else "（外接／資料碟）"
            self.assertEqual(disk["name"], pathlib.Path(disk["path"]).name + suffix)
        self.assertEqual(result(home), {
            "label": "我的電腦（alice）", "path": str(self.sandbox.home), "os": "linux",
            "included_summary": "涵蓋桌面、文件、圖片、影片、音樂與下載（已自動排除系統快取與暫存垃圾）"})


if __name__ == "__main__":
    unittest.main()
