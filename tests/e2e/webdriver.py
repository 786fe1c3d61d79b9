"""A small WebDriver client over plain HTTP (urllib), and the desktop a test needs around it:
a virtual display, a session bus, a compositor, WebKitWebDriver and a temporary home."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


class Session:
    def __init__(self, base, capabilities):
        self.base = base
        answer = self._request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self.id = answer["sessionId"]

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None

    def call(self, method, path, body=None):
        return self._request(method, f"/session/{self.id}{path}", body)

    def end(self):
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=10)
        except (WebDriverError, OSError):
            pass  # the application may already have gone with its windows

    # --- the calls the tests use ---
    def title(self):
        return self.call("GET", "/title")

    def handles(self):
        return self.call("GET", "/window/handles")

    def switch_to(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", "/screenshot")))

    def bridge(self, cmd, args=None):
        """Calls a command through the page bridge: {"ok": value} or {"error": text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.harborkeep.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(v => done({ok: v === undefined ? null : v}),"
            "      e => done({error: String(e && e.message !== undefined ? e.message : e)}));",
            cmd, args or {})

    def wait_for(self, script, *args, timeout=15.0):
        """Polls a script until it returns something truthy; answers that value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for: {script}")
            time.sleep(0.1)


def wait_until(predicate, timeout=15.0, what="condition"):
    """Polls `predicate` until it answers something truthy; answers that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """Xvfb (unless a display is given), a session bus, xcompmgr when present, WebKitWebDriver,
    and the temporary home and working folder the application runs in."""

    def __init__(self):
        self.processes = []
        self.root = tempfile.mkdtemp(prefix="hk-e2e-")
        home = os.path.join(self.root, "home")
        self.cwd = os.path.join(self.root, "cwd")
        os.makedirs(home)
        os.makedirs(self.cwd)
        self.env = dict(os.environ)
        self.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.env.pop("WAYLAND_DISPLAY", None)

    def start(self):
        if not self.env.get("DISPLAY"):
            read, write = os.pipe()
            self._spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                        pass_fds=(write,))
            os.close(write)
            with os.fdopen(read) as pipe:
                self.env["DISPLAY"] = ":" + pipe.readline().strip()
        if not self.env.get("DBUS_SESSION_BUS_ADDRESS"):
            daemon = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                 stdout=subprocess.PIPE)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.stdout.readline().decode().strip()
        if shutil.which("xcompmgr"):
            self._spawn(["xcompmgr"])  # transparent windows only show as such with a compositor
        self.port = free_port()
        self._spawn(["WebKitWebDriver", f"--port={self.port}"], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=2):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def session(self, binary, args):
        return Session(f"http://127.0.0.1:{self.port}",
                       {"webkitgtk:browserOptions": {"binary": binary, "args": args}})

    def _spawn(self, argv, **kwargs):
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(argv, env=self.env, cwd=self.cwd, **kwargs)
        self.processes.append(process)
        return process

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def windows(session):
    """The handles of the main and the notch window, by the address of their document."""
    found = {}
    for handle in session.handles():
        session.switch_to(handle)
        mode = session.execute("return new URLSearchParams(location.search).get('mode')")
        found["notch" if mode == "notch" else "main"] = handle
    return found["main"], found["notch"]


def needs_desktop(*tools, debian, test_commands=False):
    """The skip mark of an end-to-end file: the application, WebKitWebDriver, a session bus, a
    display (or Xvfb to make one) and the file's own tools; `debian` names the packages to
    install where something is missing."""
    import pytest

    needed = ["WebKitWebDriver", "dbus-daemon", *tools]
    if not os.environ.get("DISPLAY"):
        needed.append("Xvfb")
    missing = [tool for tool in needed if shutil.which(tool) is None]
    if not os.environ.get("HARBORKEEP_BIN"):
        missing.append("HARBORKEEP_BIN")
    if test_commands and os.environ.get("HARBORKEEP_TEST_COMMANDS") != "1":
        missing.append("a build with HARBORKEEP_TEST_COMMANDS=ON")
    return pytest.mark.skipif(bool(missing), reason=f"end-to-end tests need {', '.join(missing)} "
                                                    f"(Debian: {debian})")
