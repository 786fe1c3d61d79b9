"""A profile with the user's own encryption passphrase in the real application, with GNOME
Keyring on the test's private session bus: the passphrase chosen in the editor (typed twice,
its strength shown, the warning in view) and kept in the keyring, never in profiles.json; a
backup after the keyring was locked asks for it in a dialog, refuses a wrong one with the
core's words and runs once it is given. Screenshots of the editor's passphrase fields and of
the dialog, in both languages, go to $HARBORKEEP_ARTEFACTS."""

import json
import os
import shutil
import subprocess
import time

import pytest

from webdriver import Desktop, needs_desktop

BINARY = os.environ.get("HARBORKEEP_BIN", "")
ARTEFACTS = os.environ.get("HARBORKEEP_ARTEFACTS") or os.path.join(os.getcwd(), "e2e-artefacts")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
PASSPHRASE = "Harbour lights 2026!"
LOGIN = "/org/freedesktop/secrets/collection/login"


pytestmark = needs_desktop("gnome-keyring-daemon", "gdbus", debian="webkit2gtk-driver xvfb dbus gnome-keyring libglib2.0-bin")


def gdbus(env, method, *args, dest="org.freedesktop.secrets", path="/org/freedesktop/secrets"):
    done = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                           "--method", method, *args], env=env, capture_output=True, text=True,
                          timeout=20)
    return done.stdout if done.returncode == 0 else ""


@pytest.fixture(scope="module")
def app():
    os.makedirs(ARTEFACTS, exist_ok=True)
    desktop = Desktop()
    # A bus of its own, so that the keyring this test unlocks is seen by nothing else.
    desktop.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    keyring_home = os.path.join(desktop.root, "keyring-home")
    runtime = os.path.join(desktop.root, "run")
    os.makedirs(keyring_home)
    os.makedirs(runtime, mode=0o700)
    desktop.env["XDG_RUNTIME_DIR"] = runtime
    # The installed program's way of finding the engine: beside a copy of the executable.
    app_dir = os.path.join(desktop.root, "app")
    os.makedirs(os.path.join(app_dir, "binaries"))
    binary = os.path.join(app_dir, "harborkeep")
    shutil.copy2(BINARY, binary)
    engine = os.path.join(os.path.dirname(BINARY), "binaries", "kopia")
    if os.path.exists(engine):
        os.symlink(os.path.realpath(engine), os.path.join(app_dir, "binaries", "kopia"))
    desktop.env["HARBORKEEP_STANDIN_CHEAP_KDF"] = "1"
    page = None
    try:
        desktop.start()
        keyring = desktop._spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        keyring.stdin.write(b"e2e-keyring-password")
        keyring.stdin.close()
        deadline = time.monotonic() + 20
        while "true" not in gdbus(desktop.env, "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets",
                                  dest="org.freedesktop.DBus", path="/org/freedesktop/DBus"):
            assert time.monotonic() < deadline, "the keyring never came up"
            time.sleep(0.1)
        page = Page(desktop, binary)
        page.start()
        yield page
    finally:
        if page:
            page.session.end()
        desktop.stop()


class Page:
    def __init__(self, desktop, binary):
        self.desktop, self.binary, self.session = desktop, binary, None
        self.data_dir = os.path.join(desktop.env["XDG_DATA_HOME"], "Harborkeep")

    def start(self):
        self.session = self.desktop.session(self.binary, ["--automation"])
        for handle in self.session.handles():
            self.session.switch_to(handle)
            if self.session.execute("return new URLSearchParams(location.search).get('mode')") != "notch":
                break
        self.session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')")
        self.use_language("zh-Hant")

    def restart(self):
        self.session.end()
        self.start()

    def use_language(self, language):
        address = self.session.execute("localStorage.setItem('hk.language.v1', arguments[0]);"
                                       "localStorage.setItem('tdw_theme_mode', 'light'); return location.href",
                                       language)
        self.session.call("POST", "/url", {"url": address})
        self.session.wait_for("return document.documentElement.lang === arguments[0] && !!document.querySelector('h1')",
                              language)

    def find(self, xpath, timeout=15.0):
        self.session.wait_for("return !!document.evaluate(arguments[0], document, null,"
                              " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
                              xpath, timeout=timeout)
        return self.session.call("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]

    def click(self, xpath):
        self.session.call("POST", f"/element/{self.find(xpath)}/click", {})

    def button(self, text, within="//div[@role='dialog']"):
        self.click(f"{within}//button[contains(normalize-space(.), '{text}')]")

    def type_into(self, xpath, text):
        field = self.find(xpath)
        self.session.call("POST", f"/element/{field}/clear", {})
        self.session.call("POST", f"/element/{field}/value", {"text": text})

    def secret(self, label, text):
        self.type_into(f"//div[@role='dialog']//label[span[normalize-space(.)='{label}']]//input", text)

    def text_of(self, xpath):
        self.find(xpath)
        return self.session.execute("return document.evaluate(arguments[0], document, null,"
                                    " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.textContent", xpath)

    def shot(self, name):
        self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const frame = () => new Promise(r => requestAnimationFrame(() => r()));"
            "frame().then(frame).then(() => new Promise(r => setTimeout(r, 300))).then(frame).then(frame)"
            ".then(() => done(true));")
        self.session.screenshot(os.path.join(ARTEFACTS, name))

    def escape(self):
        self.session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        self.session.wait_for("return !document.querySelector('[role=dialog]')")

    def banner(self, kind):
        return self.session.wait_for(
            "const n = document.querySelector(`[data-testid=banner][data-kind=${arguments[0]}]`);"
            " return n && n.textContent", kind, timeout=30)


def test_a_passphrase_is_chosen_in_the_editor_and_kept_in_the_keyring(app):
    source = os.path.join(app.desktop.root, "相片")
    os.makedirs(source)
    with open(os.path.join(source, "a.txt"), "w") as f:
        f.write("alpha")
    app.button("加入保護", within="//header")
    app.button("指定資料夾")
    app.type_into("//div[@role='dialog']//input[@aria-label='要保護的資料夾']", source)
    app.button("下一步")
    app.type_into("//div[@role='dialog']//input[@aria-label='備份目的地路徑']",
                  os.path.join(app.desktop.root, "usb"))
    app.button("僅手動")
    app.click("//div[@role='dialog']//button[@role='switch'][@aria-label='使用我自己的加密密碼']")
    app.secret("加密密碼", PASSPHRASE)
    app.secret("再次輸入加密密碼", PASSPHRASE[:-1])
    assert app.text_of("//div[@role='dialog']//*[@role='alert']") == "兩次輸入的加密密碼不一致"
    app.secret("再次輸入加密密碼", PASSPHRASE)
    assert app.text_of("//*[@data-testid='passphrase-strength']") == "強度：強"
    app.session.execute("document.querySelector('[role=dialog] [role=note]').scrollIntoView({block: 'end'})")
    app.shot("passphrase-editor-zh.png")
    app.button("開始保護")
    assert app.banner("success") == "已開始保護「相片」"
    app.session.wait_for("return !document.querySelector('[role=dialog]')")

    with open(os.path.join(app.data_dir, "profiles.json"), encoding="utf-8") as f:
        text = f.read()
    stored = json.loads(text)[0]
    assert stored["own_passphrase"] is True and PASSPHRASE not in text
    assert "objectpath" in gdbus(app.desktop.env, "org.freedesktop.Secret.Service.SearchItems",
                                 f"{{'profile_id': '{stored['id']}'}}")

    # A first version, so that there is a repository for a passphrase to be checked against.
    app.click(f"//li[@data-profile-id='{stored['id']}']//button[normalize-space(.)='備份']")
    wait_for_versions(app, 1)

    # The same fields in English, on a form that is then left.
    app.use_language("en")
    app.button("Add Backup", within="//header")
    app.button("Next")
    app.click("//div[@role='dialog']//button[@role='switch'][@aria-label='Use my own encryption passphrase']")
    app.secret("Passphrase", "abcdefgh")
    app.secret("Confirm passphrase", "abcdefgh")
    app.session.execute("document.querySelector('[role=dialog] [role=note]').scrollIntoView({block: 'end'})")
    app.shot("passphrase-editor-en.png")
    app.escape()
    app.use_language("zh-Hant")


def test_a_locked_keyring_asks_for_the_passphrase_before_the_backup(app):
    profile = app.session.bridge("get_profiles")["ok"][0]
    gdbus(app.desktop.env, "org.freedesktop.Secret.Service.Lock", f"['{LOGIN}']")
    # A new run of the application: the one that was given the passphrase remembers it.
    app.restart()
    card = f"//li[@data-profile-id='{profile['id']}']"

    app.click(f"{card}//button[normalize-space(.)='備份']")
    app.find("//div[@role='dialog']//h2[normalize-space(.)='輸入加密密碼']")
    app.shot("passphrase-dialog-zh.png")
    app.escape()

    app.use_language("en")
    app.click(f"{card}//button[normalize-space(.)='Back Up']")
    app.find("//div[@role='dialog']//h2[normalize-space(.)='Enter Encryption Passphrase']")
    app.secret("Passphrase", "not the passphrase")
    app.button("Unlock")
    error = app.text_of("//div[@role='dialog']//*[@role='alert']")
    assert error == "That passphrase is not the one these backups were made with. Check it and try again.", error
    app.shot("passphrase-dialog-en.png")
    app.secret("Passphrase", PASSPHRASE)
    app.button("Unlock")
    app.session.wait_for("return !document.querySelector('[role=dialog]')")
    wait_for_versions(app, 2)
    app.use_language("zh-Hant")


def wait_for_versions(app, count):
    deadline = time.monotonic() + 90
    while app.session.bridge("get_profiles")["ok"][0]["snapshot_count"] < count:
        shown = app.session.execute("const n = document.querySelector('[data-testid=banner]');"
                                    " return n && [n.dataset.kind, n.textContent]")
        assert time.monotonic() < deadline, f"the backup never finished; banner: {shown}"
        time.sleep(0.3)
