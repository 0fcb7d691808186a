"""The app's main page loading while a remote-control session already runs
(a reload, or a first load slower than the viewer): it never heard
"remote:start", yet it shows the banner and asks for stream 0's capture,
so that screen's helper starts.

The app's real window (WebKitWebDriver under Xvfb) hosts a session of its
machine viewing itself (the feature "remote-self"); the page is made deaf
to the program's events before the local user allows, and reloaded once
the session runs. The helper's browser is the one of the viewer tests,
given a source no screen has: that it starts is what counts here."""

import json
import os
import queue
import threading

import netrig
from test_capture import chromium_leaders
from test_remote_host import CURL, PORT, viewer
from test_viewer import CALL, machine  # noqa: F401 (a fixture)

# A browser starting on a busy machine takes many seconds.
HELPER_WAIT = 120


def first_line(p, timeout: float) -> dict:
    q = queue.Queue()
    threading.Thread(target=lambda: q.put(p.stdout.readline()), daemon=True).start()
    try:
        line = q.get(timeout=timeout)
    except queue.Empty:
        raise AssertionError(f"the viewer said nothing within {timeout} s") from None
    assert line.strip(), f"the viewer ended without a message: {p.stderr.read()}"
    return json.loads(line)


def test_a_page_loaded_during_a_session_starts_its_capture(machine):
    # Stream 0's helper starts, but is given a source no screen has.
    a, ds, page = machine
    profiles = os.path.join(a.desk.env["HOME"], ".local", "state", "Velmora", "capture")
    v = None
    try:
        key = ds.add_auth_key()
        ds.set_features(["remote-desktop", "remote-self"])
        a.start_service()
        a.log_in(key)
        netrig.wait_until(lambda: a.m.ns.run(CURL, "-sS", "-m", "5", f"http://127.0.0.1:{PORT}/remote/v0/os",
                                             check=False).stdout == "linux", timeout=60,
                          what="the app's host on 127.0.0.1:41115")
        page.record_events()
        v = viewer(a, "127.0.0.1", wait=120, hold=600)
        req = netrig.wait_until(lambda: page.events("remote:request"), timeout=60, what="remote:request")[0]

        # From here the page hears nothing, as one that hasn't loaded yet.
        page.script("window.__velmora.emit = () => {};")
        page.script_async(CALL, "RemoteDecide", [req["id"], True, False, ""])
        assert first_line(v, 60)["t"] == "accepted"
        assert page.text("#remote-banner") is None, "the page heard of the session"
        assert not chromium_leaders(profiles), "a capture helper started without the page"

        page.go(page.script("return location.href"))
        banner = page.wait_text("#remote-banner-text", timeout=30)
        assert banner.startswith(f"{req['name']} is controlling this "), banner
        helpers = netrig.wait_until(lambda: chromium_leaders(profiles), timeout=HELPER_WAIT,
                                    what="stream 0's capture helper")
        assert len(helpers) == 1, helpers
        (line,) = helpers.values()
        assert f"id={req['id']}" in line, line
        page.screenshot("late-page-banner")
    finally:
        if v:
            v.kill()
            v.wait()
