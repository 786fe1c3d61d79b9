"""Preferences, the update check, the activity log and the problem report on the real
application, against a loopback HTTPS server of the test's own with a certificate made for this
run. The application is told the server's address and certificate through the test-only
overrides that only builds with the test commands honour; links reach a recording `xdg-open`
first on PATH. Screenshots go to $HARBORKEEP_ARTEFACTS as settings-*.png."""

import http.server
import json
import os
import platform
import re
import ssl
import subprocess
import threading
import time

import pytest

from webdriver import Desktop, needs_desktop

BINARY = os.environ.get("HARBORKEEP_BIN", "")
ARTEFACTS = os.environ.get("HARBORKEEP_ARTEFACTS") or os.path.join(os.getcwd(), "e2e-artefacts")
MANIFEST = "/releases/harborkeep/latest.json"
REPORT = "/functions/v1/submit-bug-report"
KEY = "pk-e2e-publishable"


pytestmark = needs_desktop("openssl", debian="webkit2gtk-driver xvfb dbus openssl", test_commands=True)


class Services(http.server.ThreadingHTTPServer):
    """The product web site and the support service in one loopback HTTPS server: each path
    answers what the test last set for it, and every request is kept."""

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.answers = {MANIFEST: (200, {"tag_name": ""}), REPORT: (201, {"ok": True})}
        self.requests = []
        self.lock = threading.Lock()
        self.seen = threading.Condition(self.lock)

    @property
    def origin(self):
        return f"https://127.0.0.1:{self.server_address[1]}"

    def answer(self, path, status, body):
        with self.lock:
            self.answers[path] = (status, body)

    def take(self):
        with self.lock:
            taken, self.requests = self.requests, []
            return taken

    def wait_for_request(self, timeout=15):
        with self.seen:
            assert self.seen.wait_for(lambda: self.requests, timeout), "no request reached the server"


class Handler(http.server.BaseHTTPRequestHandler):
    # Deliberately without any cross-origin headers: the application must not need them.
    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        server = self.server
        with server.seen:
            server.requests.append({"method": self.command, "path": self.path,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": body.decode("utf-8", "replace")})
            server.seen.notify_all()
            status, answer = server.answers.get(self.path, (404, None))
        data = b"" if answer is None else json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_OPTIONS = _serve

    def log_message(self, *args):
        pass


def make_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def tray_pid(desktop):
    names = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.ListNames"], env=desktop.env,
                           capture_output=True, text=True, timeout=10).stdout
    found = re.findall(r"'org\.kde\.StatusNotifierItem-(\d+)-1'", names)
    return int(found[0]) if found else None


@pytest.fixture(scope="module")
def app():
    os.makedirs(ARTEFACTS, exist_ok=True)
    desktop = Desktop()
    cert, key = make_certificate(desktop.root)
    services = Services(cert, key)
    threading.Thread(target=services.serve_forever, daemon=True).start()

    bin_dir = os.path.join(desktop.root, "bin")
    os.makedirs(bin_dir)
    opened = os.path.join(desktop.root, "opened.txt")
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
    os.chmod(opener, 0o755)

    desktop.env.update(
        PATH=bin_dir + os.pathsep + desktop.env.get("PATH", "/usr/bin:/bin"),
        HARBORKEEP_TEST_WEB_SITE=services.origin,
        HARBORKEEP_TEST_SUPPORT_SERVICE=services.origin,
        HARBORKEEP_TEST_SUPPORT_KEY=KEY,
        HARBORKEEP_TEST_TRUST_CERTIFICATE=cert,
        HARBORKEEP_HARDWARE_ACCELERATION="never",
    )
    desktop.start()
    session = desktop.session(BINARY, ["--automation"])
    try:
        for handle in session.handles():
            session.switch_to(handle)
            if session.execute("return new URLSearchParams(location.search).get('mode')") != "notch":
                break
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')")
        yield desktop, session, services, opened
    finally:
        session.end()
        pid = tray_pid(desktop)
        if pid:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        services.shutdown()
        desktop.stop()


# --- driving the page in whichever language it shows ---

FIND_BUTTON = (
    "const names = arguments[0];"
    "return [...document.querySelectorAll('button')].find(b => names.includes(b.textContent.trim())"
    " || names.includes(b.getAttribute('aria-label')));")


def click(session, *names):
    """Clicks the button whose text or accessible name is one of `names`."""
    assert session.wait_for(FIND_BUTTON, list(names)), f"no button {names}"
    session.execute("const b = (() => {" + FIND_BUTTON + "})(); b.click();", list(names))


def dialog_text(session):
    return session.execute("const d = document.querySelector('[role=dialog]'); return d && d.textContent")


def expect_banner(session, kind, text):
    """Waits for the banner of `kind` to read `text` (an earlier banner may still be up)."""
    script = ("const n = document.querySelector(`[data-testid=banner][data-kind=${arguments[0]}]`);"
              "return n && n.textContent")
    try:
        session.wait_for(script + " === arguments[1]", kind, text, timeout=10)
    except AssertionError:
        raise AssertionError(f"banner {kind} reads {session.execute(script, kind)!r}, not {text!r}") from None


def close_overlay(session):
    """Closes the shown dialog or drawer with its own cross (or its way out)."""
    session.execute(
        "const d = document.querySelector('[role=dialog]');"
        "const out = ['關閉', 'Close', '稍後再說', 'Later'];"
        "const buttons = [...d.querySelectorAll('button')];"
        # The cross is named by its label; "關閉" is also the notch pill's "Off".
        "(buttons.find(b => out.includes(b.getAttribute('aria-label')))"
        " || buttons.find(b => out.includes(b.textContent.trim()))).click();")
    session.wait_for("return !document.querySelector('[role=dialog]')")


def read_when_written(path, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text:
                return text
        time.sleep(0.1)
    return None


def open_preferences(session):
    click(session, "偏好設定與系統紀錄", "Preferences & Logs")
    session.wait_for("return !!document.querySelector('[role=dialog]')")


def set_language(session, language):
    open_preferences(session)
    click(session, "English" if language == "en" else "繁體中文")
    session.wait_for("return document.documentElement.lang === arguments[0]", language)
    close_overlay(session)


def shot(session, name):
    # A banner left by an earlier step is not part of the picture; a click dismisses it.
    session.execute("const b = document.querySelector('[data-testid=banner]'); b && b.click();")
    # Let the entrance animation finish before the picture.
    session.execute_async("const done = arguments[arguments.length - 1]; setTimeout(done, 400);")
    session.screenshot(os.path.join(ARTEFACTS, f"settings-{name}.png"))


def storage(session, key):
    return session.execute("return localStorage.getItem(arguments[0])", key)


# --- the tests, in the order a user meets things ---

def test_the_automatic_check_runs_at_start_and_records_the_parsed_manifest(app):
    desktop, session, services, _ = app
    services.wait_for_request()
    request = services.take()[0]
    assert (request["method"], request["path"]) == ("GET", MANIFEST)
    assert request["headers"]["accept"] == "application/json"
    session.wait_for("return localStorage.getItem('hk.updater.lastCheckTs')")
    # Nothing newer: nothing to offer.
    assert not session.execute("return [...document.querySelectorAll('header button')]"
                               ".some(b => /v\\d/.test(b.textContent))")


def test_language_theme_and_notch_buttons_change_the_stored_choices_and_the_page(app):
    desktop, session, _, _ = app
    set_language(session, "zh-Hant")
    open_preferences(session)
    assert "介面語言 / Language" in dialog_text(session)
    shot(session, "preferences-zh")
    click(session, "English")
    assert storage(session, "hk.language.v1") == "en"
    assert session.execute("return document.documentElement.lang") == "en"
    text = dialog_text(session)
    assert "Preferences" in text and "Top Notch Status Pill" in text
    shot(session, "preferences-en")

    click(session, "Dark")
    assert storage(session, "tdw_theme_mode") == "dark"
    assert session.execute("return document.documentElement.classList.contains('dark')")
    shot(session, "preferences-en-dark")
    click(session, "Light")
    assert storage(session, "tdw_theme_mode") == "light"
    assert not session.execute("return document.documentElement.classList.contains('dark')")

    click(session, "Always")
    assert storage(session, "tdw_notch_mode") == "always"
    assert session.bridge("get_notch_mode") == {"ok": "always"}
    click(session, "Smart")
    assert session.bridge("get_notch_mode") == {"ok": "smart"}
    click(session, "System")
    version = session.bridge("get_device_identity")["ok"]["app_version"]
    click(session, f"About Harborkeep v{version} & Open Source Licenses")
    licences = session.wait_for("const l = document.querySelector('[data-testid=licences]'); return l && l.textContent")
    assert "WebKitGTK — LGPL-2.1-or-later" in licences and "Rclone Cloud Sync — MIT License" in licences
    shot(session, "preferences-about-en")
    # The small window a laptop user may keep: the dialog scrolls inside it.
    try:
        session.call("POST", "/window/rect", {"width": 800, "height": 600})
        shot(session, "preferences-en-small-window")
    finally:
        session.call("POST", "/window/rect", {"width": 1280, "height": 820})
    close_overlay(session)


def test_the_launch_at_login_switch_installs_and_removes_the_autostart_entry(app):
    desktop, session, _, _ = app
    entry = os.path.join(desktop.env["XDG_CONFIG_HOME"], "autostart", "com.harborkeep.app.desktop")
    assert not os.path.exists(entry)
    set_language(session, "en")
    open_preferences(session)
    toggle = "return document.querySelector('[role=switch]').getAttribute('aria-checked')"
    assert session.execute(toggle) == "false"
    session.execute("document.querySelector('[role=switch]').click()")
    expect_banner(session, "success", "Silent launch at login enabled.")
    assert session.execute(toggle) == "true"
    with open(entry) as f:
        assert re.search(r"^Exec=.* --minimized$", f.read(), re.M)
    session.execute("document.querySelector('[role=switch]').click()")
    expect_banner(session, "success", "Launch at login disabled.")
    assert session.execute(toggle) == "false"
    assert not os.path.exists(entry)
    close_overlay(session)


@pytest.mark.parametrize("status, manifest, kind, zh, en", [
    (404, None, "info", "目前為最新版本（線上尚未發布更新清單）。", "You are on the latest version."),
    (200, {"html_url": "https://127.0.0.1/"}, "success", "目前已是最新版本", "You are up to date."),
])
def test_a_manual_check_without_a_newer_release_says_so(app, status, manifest, kind, zh, en):
    desktop, session, services, _ = app
    services.answer(MANIFEST, status, manifest)
    services.take()
    set_language(session, "en")
    open_preferences(session)
    click(session, "Check Updates")
    expect_banner(session, kind, en)
    assert [r["path"] for r in services.take()] == [MANIFEST]
    assert "Preferences" in dialog_text(session)  # it stays open
    close_overlay(session)
    set_language(session, "zh-Hant")
    open_preferences(session)
    click(session, "檢查線上更新")
    expect_banner(session, kind, zh)
    close_overlay(session)


def test_an_available_update_opens_its_dialog_and_the_download_reaches_the_opener(app):
    desktop, session, services, opened = app
    download = {"linux_x64": services.origin + "/get/harborkeep-9.0.0-amd64.deb",
                "linux_arm64": services.origin + "/get/harborkeep-9.0.0-arm64.deb"}
    services.answer(MANIFEST, 200, {
        "version": "v9.0.0", "release_notes": "修正備份中斷的問題\n新增英文介面",
        "download_url": services.origin + "/download", "downloads": download})
    identity = session.bridge("get_device_identity")["ok"]
    chosen = {"x86_64": download["linux_x64"], "aarch64": download["linux_arm64"]}.get(
        identity["arch"], services.origin + "/download")
    assert identity["os"] == "linux" and identity["arch"] == platform.machine()

    open_preferences(session)
    click(session, "檢查線上更新")
    session.wait_for("const d = document.querySelector('[role=dialog]');"
                     "return d && d.textContent.includes('發現 Harborkeep 新版本 v9.0.0')")
    text = dialog_text(session)
    assert f"目前版本：v{identity['app_version']}" in text and "新增英文介面" in text
    shot(session, "update-zh")
    click(session, "下載新版安裝檔")
    session.wait_for("return !document.querySelector('[role=dialog]')")
    assert read_when_written(opened) == chosen + "\n"

    # The header's pill offers it again, in English too.
    set_language(session, "en")
    click(session, "Update v9.0.0")
    session.wait_for("const d = document.querySelector('[role=dialog]');"
                     "return d && d.textContent.includes('Harborkeep v9.0.0 Available')")
    shot(session, "update-en")
    click(session, "Later")
    session.wait_for("return !document.querySelector('[role=dialog]')")
    set_language(session, "zh-Hant")


def test_the_activity_log_drawer_shows_the_newest_entry_first(app):
    desktop, session, _, _ = app
    logs = session.bridge("get_logs")["ok"]
    assert logs, "the start line at least"
    for language, button in (("zh-Hant", r"查看系統執行紀錄（\d+ 筆）"), ("en", r"Activity Logs \(\d+\)")):
        set_language(session, language)
        open_preferences(session)
        label = session.wait_for(
            "return [...document.querySelectorAll('button')].map(b => b.textContent.trim())"
            ".find(t => new RegExp('^' + arguments[0] + '$').test(t))", button)
        click(session, label)
        session.wait_for("return !!document.querySelector('[data-testid=log-entries]')")
        shown = session.execute("return [...document.querySelectorAll('[data-testid=log-entries] li')]"
                                ".map(li => li.textContent)")
        newest = session.bridge("get_logs")["ok"][-1]
        assert newest["message"] in shown[0]
        shot(session, f"logs-{language}")
        close_overlay(session)
    set_language(session, "zh-Hant")


def test_a_report_is_sent_with_the_client_key_and_a_refusal_names_its_reason(app):
    desktop, session, services, _ = app
    services.answer(REPORT, 201, {"ok": True})
    services.take()
    open_preferences(session)
    click(session, "回報問題 / 客服")
    session.wait_for("return !!document.querySelector('textarea')")

    def type_text(value):
        # React reads the value through the element's own setter and an input event.
        session.execute(
            "const t = document.querySelector('textarea');"
            "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, arguments[0]);"
            "t.dispatchEvent(new Event('input', {bubbles: true}));", value)

    type_text("備份到一半就停住了，重新開啟也一樣")
    shot(session, "report-zh")
    click(session, "送出客服工單")
    expect_banner(session, "success", "已成功送出客服工單，我們會儘快透過信箱與您聯繫。")
    session.wait_for("return !document.querySelector('[role=dialog]')")
    posts = [r for r in services.take() if r["method"] == "POST"]
    assert len(posts) == 1
    post = posts[0]
    assert post["path"] == REPORT
    assert post["headers"]["apikey"] == KEY
    assert post["headers"]["content-type"].startswith("application/json")
    body = json.loads(post["body"])
    identity = session.bridge("get_device_identity")["ok"]
    assert {k: body[k] for k in ("product_slug", "source", "category", "description", "locale",
                                 "app_version", "distribution_track", "os_version")} == {
        "product_slug": "harborkeep", "source": "app", "category": "backup_sync",
        "description": "備份到一半就停住了，重新開啟也一樣", "locale": "zh-Hant",
        "app_version": identity["app_version"], "distribution_track": "direct",
        "os_version": f"{identity['os_version']} ({identity['arch']})"}
    assert body["diagnostics"]["device_name"] == identity["device_name"]
    logs = session.bridge("get_logs")["ok"]
    assert body["diagnostics"]["recent_logs"][-1].endswith(f"{logs[-1]['level']} {logs[-1]['message']}")

    services.answer(REPORT, 429, {"error": "too many tickets today"})
    set_language(session, "en")
    open_preferences(session)
    click(session, "Support Ticket")
    session.wait_for("return !!document.querySelector('textarea')")
    type_text("The English page is missing a line")
    shot(session, "report-en")
    click(session, "Submit Ticket")
    expect_banner(session, "error", "Submission failed (too many tickets today)")
    assert session.execute("return document.querySelector('textarea').value") == "The English page is missing a line"
    close_overlay(session)
    set_language(session, "zh-Hant")
