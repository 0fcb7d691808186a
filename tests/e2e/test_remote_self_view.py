# Takes: desktop
"""A machine viewing itself in the app's real window (WebKitWebDriver under
Xvfb), as a person tries remote control alone: with the feature
"remote-self" the devices screen offers "View this computer (test)", and
the viewer opens on 127.0.0.1, where the app's own host answers.

- the machine's own request is asked for as its own: no warning that a
  stranger used this computer's ID, no "Always allow"; its session is its
  own card in Recent afterwards, not a machine that left the network;
- every text the viewer shows speaks from the viewer's side and names the
  host ("deskb"): after the person there presses Stop, and when the host's
  Wayland session refuses, while the host's own screen keeps saying "This
  computer" to its own user;
- the window taking the viewer's size stays within the screen, which is
  smaller here than the viewer's first size;
- the app closed while its session runs ends without a fault: the
  session ends while the window it tells of it is still there."""

import json
import os

import pytest

import desktop
import netrig
from devserver import Devserver
from test_desktop_app import Machine
from test_remote_host import FFMPEG, viewer
from test_viewer import CALL, capturing, colour_units, hosting_itself, stop_capturing

NAME = "deskb"
SCREEN = (1024, 768)
# The app's own helper for stream 0 is given a source no screen has, so it
# never connects: a scripted capture client stands in for it.
CHROMIUM = {"VELMORA_CHROMIUM_ARGS": "--no-sandbox --auto-select-desktop-capture-source=none"}


@pytest.fixture
def deskb(topo, tmp_path, request):
    """deskb with its service and its app's window, hosting and viewable by
    itself; the app's environment extended by the test's parameter."""
    reason = desktop.unavailable_reason()
    if reason or not os.access(FFMPEG, os.X_OK):
        pytest.fail(reason or f"{FFMPEG} is missing (scripts/setup installs it)")
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    a = Machine(topo, ds, tmp_path, NAME, env={**CHROMIUM, **getattr(request, "param", {})},
                size="%dx%dx24" % SCREEN)
    page = a.desk.open()
    try:
        page.wait_text("#screen-title")
        # The first-run guidance is done: signing in below goes straight to
        # the devices screen, however soon the page saw the signed-out one.
        page.script("localStorage.setItem('onboarding', 'done');")
        page.go("velmora://app/index.html")
        page.wait_text("#screen-title")
        hosting_itself(a, ds)
        yield a, page
    finally:
        if not getattr(page, "gone", False):
            page.quit()
        ds.stop()


def view_itself(page):
    """Clicks "View this computer (test)": the window shows the viewer."""
    assert page.wait_text("#view-self", timeout=30) == "View this computer (test)"
    page.click("#view-self")
    page.wait_text("#rv-heading", timeout=30)


def closed_card(page):
    page.wait_text("#rv-closed", timeout=60)
    return {"machines": page.script("return [...document.querySelectorAll('#rv-closed .rv-machine')]"
                                    ".map(e => e.innerText.trim());"),
            "heading": page.text("#rv-heading"), "message": page.text("#rv-message")}


def centred(a, size=None):
    """Waits until the window lies wholly on the screen, centred there (to
    a pixel), at size when given; its place (x, y, width, height)."""
    seen = []

    def placed():
        x, y, w, h = a.desk.window_geometry(a.desk.app_window())
        seen[:] = [(x, y, w, h)]
        inside = x >= 0 and y >= 0 and x + w <= SCREEN[0] and y + h <= SCREEN[1]
        mid = abs(x - (SCREEN[0] - x - w)) <= 1 and abs(y - (SCREEN[1] - y - h)) <= 1
        return inside and mid and (size is None or (w, h) == size) and seen[0]

    try:
        return netrig.wait_until(placed, timeout=20, what=f"the window centred on the {SCREEN} screen")
    except AssertionError as e:
        raise AssertionError(f"{e}; it is at {seen}") from None


def test_own_request_then_stopped_by_the_person_there(deskb, tmp_path):
    a, page = deskb
    units = colour_units(tmp_path)
    view_itself(page)

    # Asked as its own request, over the viewer.
    assert page.wait_text("#remote-title", timeout=30) == f"{NAME} wants to control this computer"
    assert page.text("#remote-warning") is None
    assert page.text("#remote-remember") is None
    assert page.text("#remote-own") == "It's this computer viewing itself, for a test."
    page.screenshot("self-view-asked")
    # The viewer's first size (1280 x 800) is more than this screen holds.
    centred(a)

    req = json.loads(page.script_async(CALL, "RemoteWaiting", []))
    assert req["self"] is True, req
    page.click("#remote-allow")
    page.wait_text("#rv-heading", "Almost there", timeout=30)
    url = json.loads(page.script_async(CALL, "RemoteCaptureURL", [req["id"]]))
    cap = capturing(a, url, units)
    try:
        netrig.wait_until(lambda: page.script("return !!document.querySelector('#rv-canvas.rv-shown')"),
                          timeout=30, what="the viewer live")
        # Fitted to the 320 x 240 picture, which asks less than the viewer's
        # smallest size: that size, centred again.
        centred(a, (640, 420))
        # The person at the host presses Stop.
        page.script_async(CALL, "RemoteStop", [])
        card = closed_card(page)
    finally:
        stop_capturing(cap)
    page.screenshot("self-view-stopped")
    assert card == {"machines": ["This computer", NAME], "heading": f"Someone at {NAME} ended the session",
                    "message": f"The person at {NAME} stopped remote control."}, card

    # Back on the main page, the session is this machine's own card.
    page.click("#rv-back")
    page.wait_text("#tab-remote", timeout=30)
    page.click("#tab-remote")
    page.wait_text("#tab-recent", timeout=30)
    cards = netrig.wait_until(lambda: page.script(
        "return [...document.querySelectorAll('.cards .card-remote')].map(c => ["
        "c.querySelector('.name').innerText, c.querySelector('.card-thumb').title, c.classList.contains('greyed')]);"),
        timeout=20, what="the recent sessions")
    assert cards == [[NAME, "Connect", False]], cards
    page.screenshot("self-view-recent")


@pytest.mark.parametrize("deskb", [{"XDG_SESSION_TYPE": "wayland"}], indirect=True, ids=["wayland"])
def test_a_wayland_host_names_itself_to_the_viewer(deskb):
    a, page = deskb
    view_itself(page)
    card = closed_card(page)
    page.screenshot("self-view-wayland")
    assert card == {
        "machines": ["This computer", NAME], "heading": f"{NAME} can't be controlled",
        "message": f"Remote control needs an X11 session. {NAME} runs a Wayland session: the person there can sign "
                   "out and choose an Xorg session (such as \"GNOME on Xorg\") at the login screen to allow it.",
    }, card

    # Its own user reads of "This computer".
    page.click("#rv-back")
    page.wait_text("#tab-remote", timeout=30)
    page.click("#tab-remote")
    status = netrig.wait_until(lambda: "Wayland" in (t := page.text("#remote-status") or "") and t, timeout=30,
                               what="the remote home saying why this computer can't be controlled")
    assert "This computer runs a Wayland session: sign out and choose an Xorg session" in status, status


def test_closed_while_its_session_runs(deskb):
    """The person closes the app while a viewer of its own is connected."""
    a, page = deskb
    view = viewer(a, "127.0.0.1", hold=120)
    try:
        assert page.wait_text("#remote-title", timeout=60) == f"{NAME} wants to control this computer"
        page.click("#remote-allow")
        first = json.loads(view.stdout.readline())
        assert first["t"] == "accepted", first
        apps = desktop.topmost(a.desk.driver.pid, "Velmora")
        assert len(apps) == 1, apps
        app = apps[0]
        since = netrig.uptime()
        mark = a.desk.driver.mark()
        page.quit()
        page.gone = True
        netrig.wait_until(lambda: not os.path.exists(f"/proc/{app}"), timeout=30,
                          what=f"the app (pid {app}) ending", progress=netrig.cpu_progress(lambda: [app], "the app"))
    finally:
        view.kill()
        view.wait()
    faults = [line for line in netrig.kernel_faults(since) if f"Velmora[{app}]" in line]
    said = a.desk.driver.output(mark)
    assert not faults and "Sanitizer" not in said, (faults, said[-3000:])
