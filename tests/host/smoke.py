#!/usr/bin/env python3
"""Whole-program smoke test: runs the real tarnel executable (automation
switched on by TARNEL_AUTOMATION=1) and drives its web view through
WebKitWebDriver over loopback.

usage: smoke.py TARNEL_EXECUTABLE ARTIFACTS_DIR
Needs DISPLAY (Xvfb with a window manager) and a D-Bus session; exits 77
(skipped) without a display.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
T0 = time.monotonic()
PNG_1x1 = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: HTTP {e.code}: {e.read()[:500]!r}")

    def start(self, timeout=60):
        deadline = time.time() + timeout
        while True:
            try:
                self.request("GET", "/status", timeout=2)
                break
            except Exception:
                if time.time() > deadline:
                    raise AssertionError("WebKitWebDriver did not come up")
                time.sleep(0.1)
        r = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {}}}, timeout=timeout)
        self.session = r["value"]["sessionId"]

    def run(self, script, *args, timeout=20):
        """Runs an async script; the script calls done(value)."""
        body = {"script": "const done = arguments[arguments.length - 1];\n" + script, "args": list(args)}
        return self.request("POST", f"/session/{self.session}/execute/async", body, timeout=timeout)["value"]

    def close(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=15)
            finally:
                self.session = None


# The page-side protocol, as ui/src/shell/transport.ts speaks it.
CALL = """
window.__call = async (cmd, args, token) => {
  const t = token === undefined ? window.__tarnelBridge.token : token;
  const text = await window.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({cmd, args, token: t}));
  return JSON.parse(text);
};
"""


class App:
    def __init__(self, exe, env):
        self.exe = exe
        self.env = env
        self.proc = None
        self.driver = None
        self.log = tempfile.TemporaryFile()

    def start(self):
        inspector = free_port()
        env = dict(self.env, TARNEL_AUTOMATION="1", WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
        self.proc = subprocess.Popen([self.exe], env=env, stdout=self.log, stderr=self.log)
        drv_port = free_port()
        self.driver_proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={drv_port}", f"--target=127.0.0.1:{inspector}"],
            env=env, stdout=self.log, stderr=self.log)
        self.driver = Driver(drv_port)
        deadline = time.time() + 30
        while True:  # the inspector server listens once the program is up
            try:
                socket.create_connection(("127.0.0.1", inspector), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise AssertionError("tarnel did not start")
                time.sleep(0.1)
        # Whether the window shows before any driver session exists: poll for a
        # while, since a loaded machine can take a moment to map it.
        deadline = time.time() + 4
        while True:
            self.visible_before_session = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                capture_output=True, text=True, env=env).stdout.split()
            if self.visible_before_session or time.time() > deadline:
                break
            time.sleep(0.1)
        self.driver.start()
        self.wait_ready()

    def wait_ready(self):
        ready = self.driver.run("""
          const t0 = Date.now();
          (function poll() {
            const el = document.querySelector('[data-ready="true"]');
            if (el && window.__tarnelBridge) done(true);
            else if (Date.now() - t0 > 15000) done(false);
            else setTimeout(poll, 50);
          })();""")
        assert ready, "the page did not render"
        self.driver.run(CALL + "done(true);")

    def stop(self):
        code = None
        if self.driver:
            try:
                self.driver.close()
            except Exception as e:
                print("closing the session:", e)
        if self.proc:
            # The driver leaves a program it did not start running.
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.proc.wait()
        if getattr(self, "driver_proc", None):
            self.driver_proc.terminate()
            try:
                self.driver_proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.driver_proc.kill()
        return code

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print(f"ok - [{time.monotonic() - T0:.1f}s]", what)


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append((int(entry), comm))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child[0])
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    exe, artifacts = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not os.environ.get("DISPLAY"):
        print("skipped: no DISPLAY")
        return SKIP
    if not shutil.which("WebKitWebDriver"):
        print("skipped: WebKitWebDriver is not installed")
        return SKIP

    root = tempfile.mkdtemp(prefix="tarnel-smoke-")
    home, tmp, outside = (os.path.join(root, d) for d in ("home", "tmp", "outside"))
    for d in (home, tmp, outside):
        os.makedirs(d)
    env = dict(os.environ, HOME=home, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               NO_AT_BRIDGE="1")
    env.pop("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", None)
    with open(os.path.join(home, "pic.png"), "wb") as f:
        f.write(PNG_1x1)
    with open(os.path.join(tmp, "note.txt"), "w") as f:
        f.write("in temp")
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write("secret")
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(home, "link-out.txt"))

    app = App(exe, env)
    failed = False
    try:
        app.start()
        d = app.driver

        # Without a tray host (none in this session) nothing could bring the
        # window up, so the program shows it at start.
        tray_host = "true" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"],
            capture_output=True, text=True, env=env).stdout
        check((app.visible_before_session == []) == tray_host,
              "the window starts hidden under a tray host, shown without one")

        # The page: the entry document loaded its module script, which rendered.
        page = d.run("""done({href: location.href, secure: window.isSecureContext,
                              title: document.querySelector('h1') && document.querySelector('h1').textContent,
                              module: !!document.querySelector('script[type=module]')});""")
        check(page["href"] == "tarnel://localhost/index.html", f"the page is served from its own scheme ({page['href']})")
        check(page["module"] and page["title"] == "Tarnel", "the module script ran and rendered the page")
        check(page["secure"], "the page's scheme counts as secure")

        # Commands go through the dispatcher; every error is a string.
        r = d.run("__call('store_credential', {}).then(done, e => done({thrown: String(e)}));")
        check(r == {"ok": False, "error": "invalid args `key` for command `store_credential`: "
                                           "command store_credential missing required key key"},
              "a command call reaches the dispatcher and its error comes back as a string")
        r = d.run("__call('no_such_command', {}).then(done);")
        check(r == {"ok": False, "error": "Command no_such_command not found"}, "an unknown command is refused")
        r = d.run("__call('get_agent_settings', {}, 'forged').then(done);")
        check(r["ok"] is False and "own page" in r["error"], "a call without the page's token is refused")

        # Built-in operations: access rules and the opener's scope.
        r = d.run("__call('plugin:window|close', {label: 'main'}).then(done);")
        check(r == {"ok": False, "error": "Command plugin:window|close not allowed by ACL"},
              "plugin:window|close is refused by the access rules")
        r = d.run("__call('plugin:opener|open_url', {url: 'file:///etc/passwd'}).then(done);")
        check(r == {"ok": False, "error": "Not allowed to open url file:///etc/passwd"},
              "the opener refuses a file address")

        # Events: listen, receive in order, unlisten.
        r = d.run("""
          const got = [];
          window.__tarnelEmit = (name, payload) => got.push([name, JSON.parse(payload)]);
          (async () => {
            const id = (await __call('plugin:event|listen', {event: 'smoke-event'})).value;
            for (let i = 0; i < 5; i++) await __call('plugin:event|emit', {event: 'smoke-event', payload: {i}});
            await __call('plugin:event|emit', {event: 'other-event', payload: 1});
            await new Promise(r => setTimeout(r, 200));
            await __call('plugin:event|unlisten', {event: 'smoke-event', eventId: id});
            await __call('plugin:event|emit', {event: 'smoke-event', payload: {i: 99}});
            await new Promise(r => setTimeout(r, 200));
            done(got);
          })();""")
        check(r == [["smoke-event", {"i": i}] for i in range(5)],
              "events reach the page in order, only while it listens")

        # The asset protocol: inside the scope 200, outside 403, missing 404.
        def asset(path):
            return d.run("""
              const url = 'asset://localhost/' + encodeURIComponent(arguments[0]);
              fetch(url).then(async r => done({status: r.status, type: r.headers.get('content-type'),
                                                 size: (await r.arrayBuffer()).byteLength}),
                              e => done({error: String(e)}));""", path)
        r = asset(os.path.join(home, "pic.png"))
        check(r.get("status") == 200 and r.get("size") == len(PNG_1x1) and r.get("type") == "image/png",
              f"a file in the home folder is served ({r})")
        r = asset(os.path.join(tmp, "note.txt"))
        check(r.get("status") == 200 and r.get("size") == 7, f"a file in the temporary folder is served ({r})")
        for p, what in ((os.path.join(outside, "secret.txt"), "a file outside the scope"),
                        (os.path.join(home, "..", "outside", "secret.txt"), "a path leaving the home folder by .."),
                        (os.path.join(home, "link-out.txt"), "a link in the home folder pointing outside"),
                        (home, "a folder")):
            r = asset(p)
            check(r.get("status") == 403 and r.get("size") == 0, f"{what} is refused with 403 ({r})")
        r = asset(os.path.join(home, "missing.png"))
        check(r.get("status") == 404, f"a missing file gives 404 ({r})")
        r = d.run("""
          const img = new Image();
          img.onload = () => done(img.naturalWidth);
          img.onerror = () => done(-1);
          img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]);""", os.path.join(home, "pic.png"))
        check(r == 1, "an image loads through the asset protocol")

        # Unknown page paths give the entry document; the module script has its type.
        r = d.run("""
          Promise.all([fetch('/no/such/page'), fetch(document.querySelector('script[type=module]').src)])
            .then(async ([a, b]) => done({a: a.status, at: a.headers.get('content-type'),
                                          html: (await a.text()).includes('<div id="root">'),
                                          bt: b.headers.get('content-type')}));""")
        check(r == {"a": 200, "at": "text/html", "html": True, "bt": "text/javascript"},
              f"unknown paths give index.html and scripts are text/javascript ({r})")

        # The view stays on its own page.
        r = d.run("""
          location.href = 'file:///etc/hostname';
          setTimeout(() => done(location.href), 500);""")
        check(r == "tarnel://localhost/index.html", "navigation away from the page is refused")
        r = d.run("""
          const w = window.open('tarnel://localhost/index.html');
          done(w === null);""")
        check(r, "new windows are refused")

        # The web process runs in the sandbox.
        procs = descendants(app.proc.pid)
        names = [c for _, c in procs]
        check("bwrap" in names and any(n.startswith("WebKitWebProces") for n in names),
              f"the web process runs inside bubblewrap ({sorted(set(names))})")

        # A screenshot of the window.
        d.run("localStorage.setItem('smoke_key', 'kept'); done(true);")
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(os.path.abspath(artifacts), "tarnel-window.png")
        time.sleep(0.5)
        wid = subprocess.run(["xdotool", "search", "--all", "--pid", str(app.proc.pid), "--name", "^Tarnel$"],
                             capture_output=True, text=True).stdout.split()
        # The web view's own screenshot shows what the page painted (the window
        # manager's capture can miss composited content under Xvfb); the frame
        # capture beside it shows the decorated window and its menu bar.
        png = d.request("GET", f"/session/{d.session}/screenshot")["value"]
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        if wid and shutil.which("import"):
            subprocess.run(["import", "-window", wid[-1], "-frame", os.path.join(os.path.abspath(artifacts),
                            "tarnel-window-frame.png")], check=False, env=env)
        check(os.path.getsize(shot) > 1000, "a screenshot of the window was taken")
        print("screenshot:", shot)

        code = app.stop()
        check(code == 0, f"SIGTERM ends the program with exit code 0 ({code})")

        # Local storage survives a restart (persistent website data).
        app = App(exe, env)
        app.start()
        r = app.driver.run("done(localStorage.getItem('smoke_key'));")
        check(r == "kept", "the page's local storage survives a restart")
        check(os.path.isdir(os.path.join(env["XDG_DATA_HOME"], "com.tarnelstudio.tarnel", "tarnel", "webview")),
              "website data lives under the data folder")
    except Exception as e:
        failed = True
        print("FAILED:", e)
        print("--- program and driver output ---")
        print(app.output()[-6000:])
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
