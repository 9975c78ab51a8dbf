#!/usr/bin/env python3
"""Whole-program tests of the desktop side: the real tarnel executable in a
desktop session of its own (Xvfb on a free display, openbox, a private session
bus), acted on with xdotool and wmctrl, its tray menu reached over D-Bus.

usage: program_test.py SCENARIO TARNEL SNI_TOOL
  tray       hidden at start under a tray host; the tray menu's entries and
             tooltip; the shortcut toggles the panel; a middle click on the
             icon shows it; closing hides; placement at the tray point (a
             bottom tray opens upwards); Quit from the tray menu exits 0
  lifecycle  without a tray host the window shows at start; a broken settings
             file does not stop the start, which creates the knowledge folder;
             the shortcut held by another program does not stop it either;
             SIGTERM and SIGHUP exit 0
  modes      .env is loaded at start; each mode's size and place (through the
             page's commands); fit to content; leaving fullscreen through the
             window manager gives "floating"; the page sees keys before the
             menu bar's accelerators; one page event per menu selection
Exits 77 (skipped) when Xvfb, openbox or the X tools are missing.
"""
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
SCREEN = (1920, 1200)
TRAY_LABELS = ["\U0001F999 Show System tray", "Pop Out Window", "\U0001F344 Settings", "-",
               "Visit tarnelstudio.com", "About Tarnel", "-", "Quit Tarnel"]


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok -", what, flush=True)


def wait_for(fn, timeout=8.0, step=0.1):
    end = time.time() + timeout
    value = fn()
    while not value and time.time() < end:
        time.sleep(step)
        value = fn()
    return value


class Session:
    """Xvfb + openbox + a private session bus (+ optionally a tray host)."""

    def __init__(self, root, tray_host, sni_tool):
        self.procs = []
        self.root = root
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), NO_AT_BRIDGE="1")
        self.data_dir = os.path.join(home, ".local/share", "com.tarnelstudio.tarnel", "tarnel")
        for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "GNOME_KEYRING_CONTROL", "LLM_API_KEY",
                  "DEEPSEEK_API_KEY", "deepseek_api_key", "OPENAI_API_KEY", "CLOUD_API_KEY"):
            self.env.pop(k, None)
        # The session bus.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        # The X server, on a display number it picks itself.
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                                 "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(xvfb)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(wm)
        check(wait_for(lambda: self.run(["wmctrl", "-m"]).returncode == 0), "openbox runs on " + self.env["DISPLAY"])
        if tray_host:
            watcher = subprocess.Popen([sni_tool, "watcher"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       env=self.env, text=True)
            self.procs.append(watcher)
            check(watcher.stdout.readline().strip() == "ready", "a tray host owns the StatusNotifierWatcher name")

    def run(self, args, **kw):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30, **kw)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Program:
    def __init__(self, session, exe, extra_env=None, cwd=None):
        self.s = session
        self.log = tempfile.TemporaryFile()
        env = dict(session.env, **(extra_env or {}))
        self.proc = subprocess.Popen([exe], env=env, stdout=self.log, stderr=self.log, cwd=cwd or session.root)

    def windows(self, visible_only):
        args = ["xdotool", "search", "--all"] + (["--onlyvisible"] if visible_only else []) + \
               ["--pid", str(self.proc.pid), "--name", "^Tarnel$"]
        return self.s.run(args).stdout.split()

    def visible(self):
        return bool(self.windows(True))

    def window(self):
        ids = wait_for(lambda: self.windows(False))
        if not ids:
            raise AssertionError("the program has no window")
        return ids[-1]

    def outer(self):
        """The window's outer rectangle (frame included): x, y, width, height."""
        wid = self.window()
        info = self.s.run(["xwininfo", "-id", wid]).stdout
        val = {}
        for line in info.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    val[key] = int(line.split(":")[1])
        ext = self.s.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"]).stdout
        l, r, t, b = (0, 0, 0, 0)
        if "=" in ext:
            l, r, t, b = (int(v) for v in ext.split("=")[1].split(","))
        return (val["Absolute upper-left X"] - l, val["Absolute upper-left Y"] - t,
                val["Width"] + l + r, val["Height"] + t + b)

    def wm_state(self):
        return self.s.run(["xprop", "-id", self.window(), "_NET_WM_STATE"]).stdout

    def settle(self, want, what):
        got = wait_for(lambda: self.outer() == want and self.outer())
        check(got == want, f"{what}: outer {self.outer()} is {want}")

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def shortcut(s):
    s.run(["xdotool", "key", "--clearmodifiers", "ctrl+shift+space"])


def tray_menu(s, sni_tool):
    out = s.run([sni_tool, "menu"]).stdout
    return [line.split("\t", 1)[1] for line in out.splitlines() if "\t" in line]


def tray_click(s, sni_tool, label):
    r = s.run([sni_tool, "click", label])
    check(r.returncode == 0, f"the tray entry {label!r} was clicked ({r.stderr.strip()})")


def panel_at_edge():
    return (SCREEN[0] - 600 - 12, 8, 600, 920)


# ------------------------------------------------------------------ scenarios

def scenario_tray(root, exe, sni_tool):
    s = Session(root, True, sni_tool)
    app = None
    try:
        app = Program(s, exe)
        check(wait_for(lambda: s.run([sni_tool, "items"]).stdout.strip(), timeout=20),
              "the tray icon registers with the tray host")
        time.sleep(1.0)
        check(app.alive() and not app.visible(), "the window is hidden after start")
        check(tray_menu(s, sni_tool) == TRAY_LABELS, f"the tray menu's eight entries ({tray_menu(s, sni_tool)})")
        title = s.run([sni_tool, "prop", "Title"]).stdout.strip()
        check(title == "Tarnel \u2014 click to open from the system tray", f"the tray icon's tooltip ({title!r})")

        # The shortcut toggles the window in panel mode at the screen's edge.
        shortcut(s)
        check(wait_for(app.visible), "the shortcut shows the window")
        app.settle(panel_at_edge(), "the panel sits at the right edge, 8 pixels from the top")
        check("_NET_WM_STATE_ABOVE" in app.wm_state(), "the panel stays on top")
        shortcut(s)
        check(wait_for(lambda: not app.visible()), "the shortcut hides the window again")
        shortcut(s)
        check(wait_for(app.visible), "and shows it once more")
        app.settle(panel_at_edge(), "in the same place")

        # A middle click on the tray icon shows the window.
        shortcut(s)
        check(wait_for(lambda: not app.visible()), "hidden by the shortcut")
        s.run([sni_tool, "secondary"])
        check(wait_for(app.visible), "a middle click on the tray icon shows the window")

        # Closing hides; the program lives on in the tray.
        s.run(["wmctrl", "-i", "-c", app.window()])
        check(wait_for(lambda: not app.visible()), "closing the window hides it")
        time.sleep(0.5)
        check(app.alive(), "the program lives on after its window was closed")

        # The tray point: a tray at the bottom of the screen opens the window upwards.
        s.run(["xdotool", "mousemove", "1800", str(SCREEN[1] - 10)])
        tray_click(s, sni_tool, "Pop Out Window")
        check(wait_for(app.visible), "Pop Out Window shows the window")
        ax, ay = 1800.0, SCREEN[1] - 10.0
        x = min(SCREEN[0] - 1283 - 8, max(ax + 11 - 1283 / 2, 8))
        y = ay - 858 - 4
        app.settle((round(x), round(y), 1283, 858), "a floating window above a bottom tray point")
        s.run(["xdotool", "mousemove", "1800", "10"])
        tray_click(s, sni_tool, TRAY_LABELS[0])
        app.settle((SCREEN[0] - 600 - 8, 10 + 22 + 4, 600, 920), "the panel under a top tray point")

        tray_click(s, sni_tool, "Quit Tarnel")
        code = app.wait_exit()
        check(code == 0, f"Quit from the tray menu ends the program with 0 ({code})")
    except Exception:
        if app:
            print("--- program output ---\n" + app.output()[-4000:])
        raise
    finally:
        if app:
            app.stop()
        s.stop()


def scenario_lifecycle(root, exe, sni_tool):
    s = Session(root, False, sni_tool)
    app = blocker = None
    try:
        # An agent settings file that is not valid does not stop the start.
        os.makedirs(s.data_dir, mode=0o700)
        with open(os.path.join(s.data_dir, "agent-settings.json"), "w") as f:
            f.write("{not json")
        # Another program holds Ctrl+Shift+Space: the start goes on without it.
        blocker = Program(s, exe)
        check(wait_for(blocker.visible, timeout=20), "without a tray host the window shows at start")
        blocker.settle(panel_at_edge(), "in panel mode at the screen's edge")
        check(os.path.isfile(os.path.join(s.data_dir, "knowledge", "INDEX.md")),
              "the start creates the knowledge folder")
        app = Program(s, exe)
        check(wait_for(lambda: len(app.windows(True)) > 0, timeout=20),
              "a second program starts though the shortcut is taken")
        blocker.proc.send_signal(signal.SIGTERM)
        code = blocker.wait_exit()
        check(code == 0, f"SIGTERM ends the program with 0 ({code})")
        app.proc.send_signal(signal.SIGHUP)
        code = app.wait_exit()
        check(code == 0, f"SIGHUP ends the program with 0 ({code})")
    except Exception:
        for p in (blocker, app):
            if p:
                print("--- program output ---\n" + p.output()[-4000:])
        raise
    finally:
        for p in (blocker, app):
            if p:
                p.stop()
        s.stop()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Driver:
    """WebKitWebDriver attached to the program's inspector server."""

    def __init__(self, session, inspector):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{inspector}"],
                                     env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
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

    def start(self):
        check(wait_for(self._status, timeout=30), "WebKitWebDriver is up")
        r = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {}}}, timeout=60)
        self.session = r["value"]["sessionId"]

    def _status(self):
        try:
            self.request("GET", "/status", timeout=2)
            return True
        except Exception:
            return False

    def run(self, script, *args, timeout=20):
        body = {"script": "const done = arguments[arguments.length - 1];\n" + script, "args": list(args)}
        return self.request("POST", f"/session/{self.session}/execute/async", body, timeout=timeout)["value"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


PAGE = """
window.__call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.tarnel.postMessage(
  JSON.stringify({cmd, args, token: window.__tarnelBridge.token})));
window.__got = [];
window.__tarnelEmit = (name, payload) => window.__got.push([name, JSON.parse(payload)]);
(async () => {
  for (const e of ['window-mode-changed', 'menu-open-settings', 'menu-show-about'])
    await __call('plugin:event|listen', {event: e});
  done(true);
})();
"""


def scenario_modes(root, exe, sni_tool):
    if not shutil.which("WebKitWebDriver"):
        print("skipped: WebKitWebDriver is not installed")
        return SKIP
    s = Session(root, True, sni_tool)
    app = driver = None
    try:
        inspector = free_port()
        work = os.path.join(root, "work")
        os.makedirs(work)
        with open(os.path.join(work, ".env"), "w") as f:
            f.write("DEEPSEEK_API_KEY=key-from-dotenv\n")
        app = Program(s, exe, {"TARNEL_AUTOMATION": "1", "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}"},
                      cwd=work)
        check(wait_for(lambda: s.run([sni_tool, "items"]).stdout.strip(), timeout=20), "the program is up")
        driver = Driver(s, inspector)
        driver.start()
        check(driver.run("""
          const t0 = Date.now();
          (function poll() {
            if (window.__tarnelBridge && document.readyState === 'complete') done(true);
            else if (Date.now() - t0 > 15000) done(false);
            else setTimeout(poll, 50);
          })();"""), "the page is ready")
        driver.run(PAGE)

        def call(cmd, args=None):
            return driver.run("__call(arguments[0], arguments[1]).then(done);", cmd, args or {})

        def events(name):
            return [p for n, p in driver.run("done(window.__got);") if n == name]

        r = call("get_env_llm_config")
        check(r["ok"] and r["value"]["deepseek_configured"] is True, f"the start loads .env ({r})")

        r = call("set_window_mode", {"mode": "panel"})
        check(r == {"ok": True, "value": "panel"}, f"set_window_mode answers its argument ({r})")
        app.settle(panel_at_edge(), "panel: 600 x 920 at the right edge")
        r = call("set_window_mode", {"mode": "floating"})
        floating = (319, 171, 1283, 858)  # (1920 - 1283) / 2 = 318.5: halves round away from zero
        app.settle(floating, "floating: 1283 x 858, centred")
        check("_NET_WM_STATE_ABOVE" in app.wm_state(), "floating stays on top")
        r = call("set_window_mode", {"mode": "windowed"})
        app.settle(floating, "windowed: 1283 x 858, centred")
        check(wait_for(lambda: "_NET_WM_STATE_ABOVE" not in app.wm_state()), "windowed is not on top")

        # Fit to content: never grows on repeated calls, force shrinks to the content.
        for _ in range(3):
            r = call("fit_window_to_content", {"contentWidth": 100, "contentHeight": 100})
            check(r == {"ok": True, "value": None}, "fit_window_to_content answers null")
        time.sleep(0.5)
        app.settle(floating, "fitting three times keeps the window's size")
        call("fit_window_to_content", {"contentWidth": 700, "contentHeight": 500, "force": True})
        app.settle((floating[0], floating[1], 716, 544), "a forced fit sizes the window to its content")

        r = call("set_window_mode", {"mode": "fullscreen"})
        check(wait_for(lambda: "_NET_WM_STATE_FULLSCREEN" in app.wm_state()), "fullscreen mode is fullscreen")
        app.settle((0, 0, SCREEN[0], SCREEN[1]), "fullscreen covers the screen")
        check(call("get_window_mode") == {"ok": True, "value": "fullscreen"}, "get_window_mode says fullscreen")
        before = len(events("window-mode-changed"))
        s.run(["wmctrl", "-i", "-r", app.window(), "-b", "remove,fullscreen"])
        check(wait_for(lambda: call("get_window_mode")["value"] == "floating"),
              "leaving fullscreen through the window manager gives floating")
        time.sleep(0.5)
        got = events("window-mode-changed")
        check(got[before - 1:] == ["fullscreen", "floating", "floating"],
              f"the page hears fullscreen, then floating twice ({got})")
        app.settle(floating, "and the floating size and place")

        # The page sees keys first: a key it keeps is no accelerator; one it
        # leaves alone reaches the menu bar's item (Ctrl+W: "Hide to System Tray").
        driver.run("""
          window.__keys = 0; window.__block = true;
          document.addEventListener('keydown', e => {
            if (e.ctrlKey && e.key === 'w') { window.__keys++; if (window.__block) e.preventDefault(); }
          }, true);
          done(true);""")
        x, y, w, h = app.outer()
        s.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"])
        s.run(["xdotool", "windowactivate", "--sync", app.window()])
        s.run(["xdotool", "key", "--clearmodifiers", "ctrl+w"])
        check(wait_for(lambda: driver.run("done(window.__keys);") == 1), "the page receives Ctrl+W")
        time.sleep(0.5)
        check(app.visible(), "a key the page keeps does not reach the menu bar")
        driver.run("window.__block = false; done(true);")
        s.run(["xdotool", "key", "--clearmodifiers", "ctrl+w"])
        check(wait_for(lambda: not app.visible()), "a key the page leaves alone reaches the menu bar")
        check(driver.run("done(window.__keys);") == 2, "after the page has seen it")

        # Each menu selection reaches the page once.
        tray_click(s, sni_tool, "\U0001F344 Settings")
        tray_click(s, sni_tool, "About Tarnel")
        time.sleep(1.0)
        check(len(events("menu-open-settings")) == 1 and len(events("menu-show-about")) == 1,
              "one page event per menu selection")
        check(call("get_window_mode") == {"ok": True, "value": "panel"}, "Settings shows the panel")
    except Exception:
        if app:
            print("--- program output ---\n" + app.output()[-4000:])
        raise
    finally:
        if driver:
            driver.stop()
        if app:
            app.stop()
        s.stop()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    scenario, exe, sni_tool = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    for tool in ("Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "xprop", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return SKIP
    root = tempfile.mkdtemp(prefix="tarnel-desktop-")
    try:
        fn = {"tray": scenario_tray, "lifecycle": scenario_lifecycle, "modes": scenario_modes}[scenario]
        r = fn(root, exe, sni_tool)
        return r if r is not None else 0
    except AssertionError as e:
        print("FAILED:", e)
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
