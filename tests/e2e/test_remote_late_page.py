# Takes: desktop
"""The app's main page loading while a remote-control request waits or a
session already runs (a reload, or a first load slower than the viewer): it
never heard "remote:request" or "remote:start", yet it shows the prompt,
then the banner, and asks for stream 0's capture, so that screen's helper
starts, once however often it is asked for.

The app's real window (WebKitWebDriver under Xvfb) hosts a session of its
machine viewing itself (the feature "remote-self"); the page is made deaf
to the program's events before the viewer asks, reloaded, made deaf again
before the local user allows, and reloaded once the session runs. The helper's browser is the one of the viewer
tests, given a source no screen has: that it starts is what counts here."""

import json
import os
import queue
import threading

import netrig
from test_capture import chromium_leaders
from test_remote_host import viewer
from test_viewer import CALL, hosting_itself, machine  # noqa: F401 (a fixture)

# A browser starting on a busy machine takes many seconds.
HELPER_WAIT = 120
DEAF = "window.__velmora.emit = () => {};"


def first_line(p, timeout: float) -> dict:
    q = queue.Queue()
    threading.Thread(target=lambda: q.put(p.stdout.readline()), daemon=True).start()
    try:
        line = q.get(timeout=timeout)
    except queue.Empty:
        raise AssertionError(f"the viewer said nothing within {timeout} s") from None
    assert line.strip(), f"the viewer ended without a message: {p.stderr.read()}"
    return json.loads(line)


def call(page, method: str, *args):
    """A bound method's answer, called as the page calls it."""
    r = page.script_async(CALL, method, list(args))
    assert not (isinstance(r, str) and r.startswith("error:")), f"{method}: {r}"
    return json.loads(r) if isinstance(r, str) else r


def reload(page):
    page.go(page.script("return location.href"))


def test_a_page_loaded_during_a_request_and_a_session_shows_them(machine):
    a, ds, page = machine
    profiles = os.path.join(a.desk.env["HOME"], ".local", "state", "Velmora", "capture")
    v = None
    try:
        hosting_itself(a, ds)

        # The request comes while the page hears nothing, as one that hasn't
        # loaded yet: no prompt until the page loads.
        page.script(DEAF)
        v = viewer(a, "127.0.0.1", wait=120, hold=600)
        req = netrig.wait_until(lambda: call(page, "RemoteWaiting"), timeout=60,
                                what="a request waiting in the app")
        assert page.text("#remote-prompt") is None, "the page heard of the request"
        reload(page)
        title = page.wait_text("#remote-title", timeout=30)
        assert title == f"{req['name']} wants to control this computer", title
        page.screenshot("late-page-prompt")

        # Allowed while the page is deaf again: it misses the session's
        # start, and no capture helper starts without it.
        page.script(DEAF)
        call(page, "RemoteDecide", req["id"], True, False, "")
        assert first_line(v, 60)["t"] == "accepted"
        assert page.text("#remote-banner") is None, "the page heard of the session"
        assert not chromium_leaders(profiles), "a capture helper started without the page"

        # Loaded during the session: the banner, and stream 0's helper.
        reload(page)
        banner = page.wait_text("#remote-banner-text", timeout=30)
        assert banner.startswith(f"{req['name']} is controlling this "), banner
        helpers = netrig.wait_until(lambda: chromium_leaders(profiles), timeout=HELPER_WAIT,
                                    what="stream 0's capture helper")
        assert len(helpers) == 1, helpers
        ((first, line),) = helpers.items()
        assert f"id={req['id']}" in line, line
        page.screenshot("late-page-banner")

        # Asked again for the same session (as the start event and the
        # loading page each may): the same helper, no second one. (Its
        # source is no screen's, so the watchdog stops it 10 s after its
        # page loaded and it is launched again: never two at once.)
        for _ in range(2):
            assert f"&id={req['id']}" in call(page, "RemoteCaptureURL", req["id"])
        helpers = chromium_leaders(profiles)
        assert len(helpers) <= 1 and (first in helpers or not os.path.exists(f"/proc/{first}")), helpers
    finally:
        if v:
            v.kill()
            v.wait()
