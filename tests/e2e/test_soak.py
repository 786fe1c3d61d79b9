"""A soak of the page bridge on the real application: a few hundred calls of every kind from
both windows (plain and asynchronous answers, error answers, events into both windows), while
backups started from the page run and end with the source changing between them; an answer
that arrives after the bridge was quiet for longer than WebKit keeps its JavaScript context;
answers that arrive after their page was reloaded. Afterwards the application still answers,
every answer was the one asked for, every event reached both windows, and every version is
listed. Answers built in the wrong JavaScript context corrupt the heap a little at a time,
which is why this takes a few hundred calls rather than a few."""

import json
import os
import shutil
import signal
import time

import pytest

from webdriver import Desktop, windows

BINARY = os.environ.get("HARBORKEEP_BIN", "")
TEST_COMMANDS = os.environ.get("HARBORKEEP_TEST_COMMANDS") == "1"
BACKUPS = 12  # fewer than the 15 versions a target on the system disk keeps
CALLS_PER_ROUND = 30

pytestmark = [
    pytest.mark.skipif(
        not BINARY or shutil.which("WebKitWebDriver") is None or shutil.which("dbus-daemon") is None
        or (not os.environ.get("DISPLAY") and shutil.which("Xvfb") is None),
        reason="needs HARBORKEEP_BIN, WebKitWebDriver, dbus-daemon and a display or Xvfb"),
    pytest.mark.skipif(not TEST_COMMANDS, reason="needs a build with HARBORKEEP_TEST_COMMANDS=ON"),
]

# Calls the bridge without going through the page's own handler object, so that a test can
# silence the page (see QUIET) and still call. Every call settles into {ok} or {error}.
POST = """
const h = window.webkit.messageHandlers.harborkeep;
window.__post = (cmd, args) => Object.getPrototypeOf(h).postMessage.call(h, {cmd, args: args || {}})
    .then(v => ({ok: v === undefined ? null : v}),
          e => ({error: String(e && e.message !== undefined ? e.message : e)}));
window.__events = [];
for (const name of ['soak', 'operation-progress', 'notch-update'])
  addEventListener('harborkeep:' + name, e => __events.push([name, e.detail.payload]));
"""
# The page's own calls wait, unanswered and unsent, until LOUD.
QUIET = """
const h = window.webkit.messageHandlers.harborkeep;
window.__held = [];
h.postMessage = message => new Promise(r => __held.push(() => r(Object.getPrototypeOf(h).postMessage.call(h, message))));
"""
LOUD = """
const h = window.webkit.messageHandlers.harborkeep;
delete h.postMessage;
for (const go of window.__held || []) go();
window.__held = [];
"""
# One round of mixed calls from one window, all at once; answers each call's outcome.
ROUND = """
const done = arguments[arguments.length - 1];
const [tag, profileId, count] = arguments;
const calls = [];
for (let i = 0; i < count; i++) {
  const text = `回聲 ${tag} ${i} ` + 'é'.repeat(i % 7);
  switch (i % 11) {
    case 0: calls.push(['get_profiles', {}]); break;
    case 1: calls.push(['get_logs', {}]); break;
    case 2: calls.push(['list_snapshots', {profileId}]); break;
    case 3: calls.push(['test_async_echo', {text, delayMs: (i * 7) % 40}]); break;
    case 4: calls.push(['no_such_command', {}]); break;
    case 5: calls.push(['toggle_profile', {}]); break;
    case 6: calls.push(['test_emit', {event: 'soak', payload: JSON.stringify({tag, i, text})}]); break;
    case 7: calls.push(['trigger_snapshot', {profileId: 'missing-' + tag}]); break;
    case 8: calls.push(['get_notch_mode', {}]); break;
    case 9: calls.push(['test_async_echo', {text, delayMs: 0}]); break;
    case 10: calls.push(['dialog:open_folder', {directory: false, title: text}]); break;
  }
}
Promise.all(calls.map(([cmd, args]) => __post(cmd, args).then(r => [cmd, args, r]))).then(done);
"""


def check_round(outcomes, tag, profile_id):
    """Every outcome is the answer its call asks for; answers the number of events sent."""
    sent = 0
    for cmd, args, outcome in outcomes:
        where = f"{tag}: {cmd} {json.dumps(args, ensure_ascii=False)} -> {outcome}"
        if cmd == "get_profiles":
            assert [p["id"] for p in outcome["ok"]] == [profile_id], where
        elif cmd in ("get_logs", "list_snapshots"):
            assert isinstance(outcome["ok"], list), where
        elif cmd == "test_async_echo":
            assert outcome == {"ok": args["text"]}, where
        elif cmd == "no_such_command":
            assert outcome == {"error": "未知的命令：no_such_command"}, where
        elif cmd == "toggle_profile":
            assert outcome == {"error": "命令 toggle_profile 缺少參數 profileId"}, where
        elif cmd == "test_emit":
            assert outcome == {"ok": None}, where
            sent += 1
        elif cmd == "trigger_snapshot":
            assert outcome == {"error": f"找不到設定檔：{args['profileId']}"}, where
        elif cmd == "dialog:open_folder":
            assert outcome == {"error": "資料夾對話框只能選擇資料夾（directory 必須為 true）"}, where
        elif cmd == "get_notch_mode":
            assert isinstance(outcome["ok"], str), where
    return sent


def app_pids(desktop):
    """The application's processes: those that run the binary with the desktop's home."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            with open(f"/proc/{entry}/environ", "rb") as f:
                own = f"HOME={desktop.env['HOME']}".encode() in f.read().split(b"\0")
        except OSError:
            continue
        if own and os.path.basename(argv0) == "harborkeep":
            found.append(int(entry))
    return found


@pytest.fixture(scope="module")
def app():
    desktop = Desktop()
    desktop.start()
    session = desktop.session(BINARY, ["--automation"])
    try:
        session.wait_for("return document.readyState === 'complete' && "
                         "!!document.querySelector('h1')", timeout=30)
        yield desktop, session
    finally:
        session.end()
        for pid in app_pids(desktop):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        desktop.stop()


def test_hundreds_of_bridge_calls_while_backups_run(app):
    desktop, session = app
    main, notch = windows(session)
    for handle in (main, notch):
        session.switch_to(handle)
        session.execute(POST)
    session.switch_to(main)
    source = os.path.join(desktop.root, "soak-source")
    os.makedirs(source)
    added = session.bridge("add_profile", {"input": {
        "name": "浸泡測試", "source_path": source, "target_type": "local",
        "target_path": os.path.join(desktop.root, "soak-backup"), "schedule_mode": "smart",
        "interval_minutes": 60, "enabled": True}})
    profile = added["ok"]["id"]

    sent = 0
    versions = []
    for round_ in range(BACKUPS):
        # The source changes before every backup: a new file, and an old one rewritten.
        with open(os.path.join(source, f"new-{round_:02d}.bin"), "wb") as f:
            f.write(os.urandom(300_000))
        with open(os.path.join(source, "changing.txt"), "w", encoding="utf-8") as f:
            f.write(f"第 {round_} 次\n" * 1000)
        session.switch_to(main)
        session.execute("window.__backup = __post('trigger_snapshot', {profileId: arguments[0]})"
                        ".then(r => window.__backupDone = r); window.__backupDone = null;", profile)
        # The other calls go out while that backup runs, from both windows.
        for handle, tag in ((main, f"main-{round_}"), (notch, f"notch-{round_}")):
            session.switch_to(handle)
            outcomes = session.execute_async(ROUND, tag, profile, CALLS_PER_ROUND)
            sent += check_round(outcomes, tag, profile)
        session.switch_to(main)
        backup = session.wait_for("return window.__backupDone", timeout=60)
        assert "ok" in backup, backup
        versions.append(backup["ok"]["id"])

    # Every event reached both windows.
    for handle in (main, notch):
        session.switch_to(handle)
        got = session.wait_for("const n = __events.filter(e => e[0] === 'soak').length;"
                               "return n >= arguments[0] && n", sent, timeout=10)
        assert got == sent
        assert session.execute("return __events.some(e => e[0] === 'operation-progress')")

    # A late answer after the bridge was quiet longer than WebKit keeps its JavaScript
    # context (10 s): the answer must be built in the context WebKit uses by then.
    for handle in (main, notch):
        session.switch_to(handle)
        session.execute(QUIET)
    session.switch_to(main)
    late = session.execute_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all([...Array(20).keys()].map(i => __post('test_async_echo',"
        " {text: `遲來的回答 ${i} ` + '字'.repeat(i), delayMs: 12000}))).then(done);")
    assert late == [{"ok": f"遲來的回答 {i} " + "字" * i} for i in range(20)]
    assert session.execute("return __held.length") > 0, "the page's own polling went on"
    for handle in (main, notch):
        session.switch_to(handle)
        session.execute(LOUD)
    for handle, tag in ((main, "main-after"), (notch, "notch-after")):
        session.switch_to(handle)
        check_round(session.execute_async(ROUND, tag, profile, CALLS_PER_ROUND), tag, profile)

    # Answers whose page was reloaded before they came: nobody waits for them any more.
    session.switch_to(notch)
    session.execute("for (let i = 0; i < 10; i++) __post('test_async_echo', "
                    "{text: '重新載入前 ' + i, delayMs: 300 + i * 20}); location.reload();")
    time.sleep(1.0)
    session.wait_for("return document.readyState === 'complete'")

    # Still answering from both windows, and every version is there.
    session.execute(POST)
    assert session.bridge("get_profiles")["ok"][0]["id"] == profile
    session.switch_to(main)
    listed = session.bridge("list_snapshots", {"profileId": profile})["ok"]
    assert sorted(v["id"] for v in listed) == sorted(versions)
