# Takes: desktop
"""The desktop app's real window end to end: `Velmora` under Xvfb with a
D-Bus session, driven through WebKitWebDriver, against `vintrel daemon` and
the development server in network namespaces.

- with the service stopped the page says so; once it runs, a "state" event
  arrives within a watcher period (1.5 s) and not again while the state
  stays the same;
- the page follows the service (signed out, connected, disconnected), the
  connection switch makes the service's `up` call, and the exit-node panel
  changes the service's routing choices;
- "Sign in" opens the service's sign-in page in the user's browser, and a
  failed call shows its error text as the service words it;
- a second launch focuses the running window; the page's title bar drags it;
- the window shows only the app's own origin, and only that origin reaches
  the app.

A screenshot of the window in each state is kept in the log folder and must
not be blank."""

import json
import os
import time
import urllib.parse

import pytest

import desktop
import netrig
from devserver import Devserver
from netrig import wait_until
from test_daemon_localapi import Service, vintrel

# One pass of the app's state watcher.
WATCH_PERIOD = 1.5
# What a WebDriver round trip and a busy machine add to it.
SLACK = 0.5


@pytest.fixture
def world(topo, tmp_path):
    # What the window needs is installed by scripts/setup: its absence is a
    # failure, like a devserver that does not start.
    reason = desktop.unavailable_reason()
    if reason:
        pytest.fail(reason)
    if not os.access(vintrel(), os.X_OK):
        pytest.fail(f"{vintrel()} is not built: build the project first")
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    yield topo, ds
    ds.stop()


class Machine:
    """A machine of the test with the app's window and (once started) its service."""

    def __init__(self, topo, ds, tmp_path, name="a", browser=None, env=None, size="1280x800x24"):
        self.ds = ds
        self.m = topo.add(name)
        self.name = name
        self.state_dir = tmp_path / f"state-{name}"
        self.desk = desktop.Desktop(topo.rig, self.m.ns, tmp_path / f"desk-{name}", browser=browser, env=env,
                                    size=size)
        self.svc: Service | None = None

    def start_service(self) -> None:
        """Starts `vintrel daemon` with its token where the app looks, and waits until it answers."""
        self.svc = Service(self.m.ns, self.state_dir, token_file=self.desk.token_file, env=self.ds.node_env())

    def api(self, method: str, path: str, body=None, root=False) -> dict:
        args = ["-H", f"X-Vintrel-Root-Token: {self.svc.root_token()}"] if root else []
        r = self.svc.curl(f"/localapi/v0/{path}", *args, method=method,
                          data=json.dumps(body) if body is not None else None)
        return {"status": r["status"], "body": json.loads(r["body"]) if r["body"].strip() else None}

    def log_in(self, key: str) -> None:
        r = self.api("POST", "login", {"serverUrl": self.ds.url, "authKey": key, "hostname": self.name}, root=True)
        assert r["status"] == 200, r


def test_page_follows_the_service(world, tmp_path):
    topo, ds = world
    key = ds.add_auth_key()
    peer = Machine(topo, ds, tmp_path, "b")
    peer.start_service()
    peer.log_in(key)

    a = Machine(topo, ds, tmp_path, "a")
    page = a.desk.open()
    try:
        # No service yet: the token file is missing.
        assert page.wait_text("#screen-title") == "The Velmora service isn't running"
        page.screenshot("no-service")
        page.record_events()

        a.start_service()
        # Measured on the page's clock, from a moment after the service was ready.
        ready = page.script("return performance.now()")
        wait_until(lambda: page.events(), timeout=WATCH_PERIOD + SLACK + 5, interval=0.05,
                   what="a state event after the service started")
        took = (page.script("return window.__seen[0].at") - ready) / 1000
        assert took <= WATCH_PERIOD + SLACK, f"the first state event came {took:.2f}s after the service started"
        first = page.events()
        assert len(first) == 1 and first[0]["service"] is True, first
        assert first[0]["snap"]["backendState"] == "NeedsLogin", first
        # A first start signed out: the welcome, then the sign-in screen at step 2.
        assert page.wait_text("#screen-title") == "Welcome to Velmora"
        page.screenshot("welcome")
        page.click("#get-started")
        assert page.wait_text("#screen-title") == "Sign in to connect this computer"
        assert page.script("return document.querySelector('#steps').dataset.step") == "2"
        page.screenshot("signed-out")
        # Nothing changes: no further event over more than two watcher periods.
        time.sleep(2 * WATCH_PERIOD + SLACK)
        assert len(page.events()) == 1, page.events()

        a.log_in(key)
        # Signed in for the first time: the last step of the guidance.
        assert page.wait_text("#screen-title", "You're connected", timeout=20) == "You're connected"
        page.screenshot("you-are-connected")
        page.click("#guide-done")
        assert page.wait_text("#status-title", "Connected", timeout=20) == "Connected"
        assert page.wait_text("#self-name", "a") == "a"
        assert page.wait_text("#devices .device .name", "b", timeout=20) == "b"
        snap = page.events()[-1]["snap"]
        # The page gets the app's own keys only.
        assert "stateDir" not in snap and "routing" not in snap, snap
        assert snap["self"]["ipv4"] == page.text("#self-ip").strip()
        page.screenshot("connected")

        # The routing choices: one switch changes one field of the service's.
        page.click("#account")
        page.click("#menu-exit-node")
        assert page.wait_text("#exit-node-panel h2") == "Exit node"
        shared = "const s = document.querySelector('#use-shared'); return s && s.getAttribute('aria-checked');"
        assert wait_until(lambda: page.script(shared), timeout=10, what="the choices read") == "true"
        page.screenshot("exit-node")
        page.click("#use-shared")
        wait_until(lambda: a.api("GET", "routing")["body"] == {"rejectRoutes": True}, timeout=10,
                   what="the service's routing choices changed")
        wait_until(lambda: page.script(shared) == "false", timeout=5, what="the switch showing the service's answer")
        page.click("#panel-done")

        r = a.api("POST", "down")
        assert r["status"] == 200, r
        assert page.wait_text("#status-title", "Disconnected") == "Disconnected"
        assert page.script("return document.querySelector('#connect-switch').getAttribute('aria-checked')") == "false"
        page.screenshot("disconnected")

        # The switch makes the service's `up` call.
        page.click("#connect-switch")
        wait_until(lambda: a.svc.snapshot().get("wantRunning") is True, timeout=10, what="the service wanting to run")
        assert page.wait_text("#status-title", "Connected", timeout=20) == "Connected"
        assert a.svc.snapshot()["backendState"] in ("Starting", "Running")

        # The service goes away: the page says so again.
        a.svc.stop()
        assert page.wait_text("#screen-title", "The Velmora service isn't running",
                              timeout=WATCH_PERIOD + SLACK + 5)
    finally:
        page.quit()


def test_sign_in_error_text_and_second_launch(world, tmp_path):
    topo, ds = world
    opened = tmp_path / "browser-opened"
    browser = tmp_path / "browser"
    browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {opened}\n')
    browser.chmod(0o755)

    a = Machine(topo, ds, tmp_path, "a", browser=browser)
    a.start_service()
    key = ds.add_auth_key()
    a.log_in(key)
    page = a.desk.open()
    try:
        assert page.wait_text("#status-title", "Connected", timeout=20) == "Connected"
        assert a.api("POST", "logout")["status"] == 200
        assert page.wait_text("#screen-title", "Sign in to connect this computer") == "Sign in to connect this computer"

        # "Sign in" starts the service's browser sign-in and opens its page.
        page.click("#sign-in")
        assert page.wait_text("#screen-title", "Finish in your browser", timeout=20) == "Finish in your browser"
        page.screenshot("signing-in")
        auth_url = a.svc.snapshot().get("authUrl")
        assert auth_url, a.svc.snapshot()
        wait_until(lambda: opened.exists() and opened.read_text().split(), timeout=10, what="the browser opened")
        assert opened.read_text().split() == [auth_url]

        # Cancel signs out; with the coordination server gone, signing in
        # fails, and the page says in a sentence which server it could not
        # reach, not the service's transport error.
        page.click("#screen-signing-in .btn-ghost")
        assert page.wait_text("#screen-title", "Sign in to connect this computer") == "Sign in to connect this computer"
        ds.stop()
        page.click("#sign-in")
        shown = page.wait_text("#toast", timeout=30, interval=0.02)
        r = a.api("POST", "login", {"serverUrl": ""})
        assert r["status"] == 502, r
        assert r["body"]["error"].startswith("start login:"), r
        server = urllib.parse.urlsplit(ds.url).netloc
        want = (f"Couldn't reach your sign-in server at {server}. "
                "Check this computer's internet connection, then sign in again. "
                "To sign in on another server, run vintrel up --server <its address> in a terminal.")
        assert shown == want, (shown, r)
        # The sign-in screen says the same of the service's own record of it.
        assert page.wait_text("#snap-error", want, timeout=20) == want
        page.screenshot("sign-in-failed")

        # A second launch hands over to the running app, which comes forward.
        other = a.m.ns.spawn([desktop.XMESSAGE, "-geometry", "300x100+0+0", "somewhere else"],
                             name="xmessage", env={"DISPLAY": a.desk.display})
        other_id = wait_until(lambda: a.desk.x(desktop.XDOTOOL, "search", "--onlyvisible", "--name", "^xmessage$",
                                               check=False).stdout.split(), timeout=10, what="the other window")[0]
        a.desk.x(desktop.XDOTOOL, "windowfocus", "--sync", other_id)
        assert a.desk.focused_window() == other_id
        app_id = a.desk.app_window()

        second = a.desk.launch_again()
        assert second.returncode == 0, (second.stdout, second.stderr)
        wait_until(lambda: a.desk.focused_window() == app_id, timeout=10, what="the app's window focused")
        assert a.desk.app_window() == app_id  # still the one window
        page.screenshot("focused")
        other.stop()

        # The page's title bar moves the frameless window.
        x0, y0 = a.desk.window_position(app_id)
        a.desk.x(desktop.XDOTOOL, "mousemove", "--window", app_id, "120", "22")
        a.desk.x(desktop.XDOTOOL, "mousedown", "1")

        def follows():
            a.desk.x(desktop.XDOTOOL, "mousemove_relative", "--", "4", "3")
            x, y = a.desk.window_position(app_id)
            return x > x0 and y > y0

        # The page asks for the drag on the press; the window follows once it began.
        wait_until(follows, timeout=5, interval=0.05,
                   what=f"the window following the drag from {x0},{y0}")
        a.desk.x(desktop.XDOTOOL, "mouseup", "1")

        # The window stays on the app's own pages, and only they reach the app.
        for away in ("https://example.com/", "data:text/html,away", "file:///etc/passwd"):
            page.script("location.href = arguments[0]", away)
            time.sleep(0.3)
            assert page.script("return location.href") == "velmora://app/index.html", away
        page.go("about:blank")
        refused = page.script_async("""
            const done = arguments[arguments.length - 1];
            window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({call: 'Platform', args: []}))
              .then(v => done('answered ' + v), e => done('refused ' + (e && e.message || e)));""")
        assert refused == "refused forbidden", refused
        page.go("velmora://app/")
        assert page.wait_text("#screen-title") == "Sign in to connect this computer"
    finally:
        page.quit()


def test_the_pointer_moved_where_it_already_sits_comes_back(rig):
    """`xdotool mousemove --sync` waits for a move; asked for the point the
    pointer already sits on, it waits forever. The rig's move returns."""
    reason = desktop.unavailable_reason()
    if reason:
        pytest.fail(reason)
    xvfb, display = desktop.start_xvfb(rig.namespace("x"))
    try:
        for point in ((40, 30), (40, 30), (41, 30)):
            desktop.move_pointer(display, *point)
        out = desktop.x_tool(display, desktop.XDOTOOL, "getmouselocation", "--shell").stdout
        assert "X=41\nY=30\n" in out, out
    finally:
        xvfb.stop()
