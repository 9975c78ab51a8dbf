#!/usr/bin/env python3
"""Whole-program test of the chats rail: a chat store written by the program's
own commands is listed by the page in the real window, and choosing or
deleting a chat in the page changes the store file.

usage: sidebar_store.py TARNEL_EXECUTABLE TARNEL_INVOKE
Needs DISPLAY (Xvfb with a window manager) and a D-Bus session; exits 77
(skipped) without a display or without WebKitWebDriver.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from smoke import SKIP, App, check  # noqa: E402


def invoke(tool, env, name, args):
    r = subprocess.run([tool, name, json.dumps(args)], env=env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"{name} failed: {r.stdout}{r.stderr}")
    return json.loads(r.stdout)


def wait_for(driver, script, what, timeout=15):
    """Polls a page expression until it is truthy; gives its value."""
    value = driver.run("""
      const t0 = Date.now();
      (function poll() {
        let v = null;
        try { v = (0, eval)(arguments[0]); } catch (e) { v = null; }
        if (v) done(v);
        else if (Date.now() - t0 > %d) done(null);
        else setTimeout(poll, 50);
      }).call(null);""".replace("arguments[0]", json.dumps(script)) % (timeout * 1000), timeout=timeout + 10)
    if value is None:
        seen = driver.run("const a = document.querySelector('aside'); done(a ? a.outerHTML.slice(0, 3000) : document.body.innerHTML.slice(0, 3000));")
        print("page:", seen)
    check(value is not None, what)
    return value


ROWS = "JSON.stringify([...document.querySelectorAll('.chat-history-item')].map(b => ({" \
       "title: b.querySelector('.chat-history-item-title').textContent, active: b.classList.contains('active')})))"


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    exe, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.environ.get("DISPLAY"):
        print("skipped: no DISPLAY")
        return SKIP
    if not shutil.which("WebKitWebDriver"):
        print("skipped: WebKitWebDriver is not installed")
        return SKIP

    root = tempfile.mkdtemp(prefix="tarnel-sidebar-")
    home, tmp = os.path.join(root, "home"), os.path.join(root, "tmp")
    os.makedirs(home)
    os.makedirs(tmp)
    env = dict(os.environ, HOME=home, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               NO_AT_BRIDGE="1")
    store_file = os.path.join(env["XDG_DATA_HOME"], "com.tarnelstudio.tarnel", "tarnel", "chats", "store.json")

    # Three chats written through the program's own chat-store commands.
    first = invoke(tool, env, "get_chat_store", {})["active_id"]
    invoke(tool, env, "save_chat_session", {"id": first, "messages": [
        {"role": "assistant", "text": "Hello", "command_executed": None},
        {"role": "user", "text": "Plan the garden", "command_executed": None}]})
    second = invoke(tool, env, "create_chat_session", {})["id"]
    invoke(tool, env, "save_chat_session", {"id": second, "messages": [
        {"role": "user", "text": "List my files", "command_executed": None},
        {"role": "assistant", "text": "Ran it", "command_executed": "ls -la",
         "command_result": {"success": True, "stdout": "total 0\n", "stderr": "", "status_code": 0,
                            "cwd": home, "state": "completed", "duration_ms": 1500}}]})
    third = invoke(tool, env, "create_chat_session", {})["id"]
    view = invoke(tool, env, "get_chat_store", {})
    expected = [s["title"] for s in view["sessions"]]
    check(len(expected) == 3 and view["active_id"] == third, f"the store holds three chats ({expected})")

    app = App(exe, env)
    failed = False
    try:
        app.start()
        d = app.driver
        # The page starts in panel mode, where the rail is collapsed. Announce the
        # floating mode the way the native side announces a mode change.
        wait_for(d, "document.querySelector('aside.side-rail') !== null", "the rail is shown")
        d.run("__call('plugin:event|emit', {event: 'window-mode-changed', payload: 'floating'}).then(done);")
        rows = json.loads(wait_for(d, f"document.querySelectorAll('.chat-history-item').length === 3 && {ROWS}",
                                   "the rail lists the store's chats"))
        check([r["title"] for r in rows] == expected, f"in the store's order ({rows})")
        active = [r["title"] for r in rows if r["active"]]
        check(len(active) == 1, f"one chat is marked active ({active})")

        # Choosing the chat with the command shows its result block and makes it active in the store.
        d.run("""
          const b = [...document.querySelectorAll('.chat-history-item')]
            .find(x => x.querySelector('.chat-history-item-title').textContent === arguments[0]);
          b.click(); done(true);""", next(s["title"] for s in view["sessions"] if s["id"] == second))
        block = wait_for(d, "document.querySelector('.shell-command-block') && "
                            "[...document.querySelectorAll('.shell-command-block .shell-command-header span')]"
                            ".map(e => e.textContent).join(' ')",
                         "the chosen chat shows its command block")
        check(block == "Completed exit 0 1.5s", f"with the stored state, exit code and duration ({block})")
        deadline = time.time() + 10
        while json.load(open(store_file))["active_id"] != second and time.time() < deadline:
            time.sleep(0.1)
        check(json.load(open(store_file))["active_id"] == second, "the store's active chat follows the page")

        # Deleting another chat in the page removes it from the store file.
        gone = next(s for s in view["sessions"] if s["id"] == third)
        d.run("""
          const b = document.querySelector('button[aria-label="Delete ' + arguments[0] + '"]');
          b.click(); done(true);""", gone["title"])
        wait_for(d, "document.querySelectorAll('.chat-history-item').length === 2", "the deleted chat leaves the rail")
        ids = [s["id"] for s in json.load(open(store_file))["sessions"]]
        check(third not in ids and second in ids and first in ids, f"and the store file ({ids})")
        check(app.stop() == 0, "the program ends cleanly")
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
