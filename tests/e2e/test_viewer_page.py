# Takes: desktop
"""The app window's own viewer page (velmora://app/viewer.html), where the
main page is gone while it shows:

- a control request for this computer still gets its prompt over the
  viewer, and the answer reaches the host at once (not after the host's
  60 s wait);
- when the page's web process dies under a live session, the window shows
  the page again, saying so and offering "Try again", and the host has ended
  the session."""

import json
import os
import signal
import subprocess
import urllib.parse

import desktop
import netrig
from test_viewer import (CALL, COLOUR, TOLERANCE, capturing, colour_units, hosting_itself, machine,  # noqa: F401
                         peer)


def viewer_page(ip):
    return "velmora://app/viewer.html?peer=" + urllib.parse.quote(json.dumps(peer(ip)))


def test_a_request_while_the_viewer_page_shows(machine):  # noqa: F811
    a, ds, page = machine
    hosting_itself(a, ds)
    # This machine views itself: its own request comes while the viewer
    # page is the window's page.
    page.go(viewer_page("127.0.0.1"))
    page.wait_text("#rv-heading", "Waiting for a", timeout=30)
    title = page.wait_text("#remote-title", timeout=30)
    assert title.endswith(" wants to control this computer"), title
    page.screenshot("viewer-page-prompt")
    page.click("#remote-decline")
    page.wait_text("#rv-heading", "a didn't allow it", timeout=20)
    assert page.text("#remote-prompt") is None
    netrig.wait_until(lambda: page.text("#rv-message") == "The request wasn't accepted.", timeout=10,
                      what="the host's answer on the closed card")


def running(page):
    return json.loads(page.script_async(CALL, "RemoteRunning", []) or "null")


def grab(desk):
    from PIL import ImageGrab

    return ImageGrab.grab(xdisplay=desk.display).convert("RGB")


def near(c, want):
    return all(abs(a - b) <= TOLERANCE for a, b in zip(c, want))


# The size the viewer gives the app's window before a picture fits it.
VIEWER_SIZE = (1280, 800)


def window_size(desk):
    out = desk.x(desktop.XDOTOOL, "getwindowgeometry", "--shell", desk.app_window()).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["WIDTH"]), int(g["HEIGHT"])


def picture_pixels(desk):
    """How many pixels of the display show the capture's colour."""
    return sum(n for n, c in grab(desk).getcolors(maxcolors=1 << 20) if near(c, COLOUR))


def test_the_page_process_dies_under_a_live_session(machine, tmp_path):  # noqa: F811
    """The viewer page live on this machine's own host; its web process is
    killed. The window must not keep the last picture: it shows the page
    again (the card saying the viewer stopped, with "Try again"), and the
    host ends the session (its capture socket closes)."""
    a, ds, page = machine
    hosting_itself(a, ds)
    units = colour_units(tmp_path)
    page.go(viewer_page("127.0.0.1"))
    page.wait_text("#remote-title", timeout=30)
    page.click("#remote-allow")
    session = netrig.wait_until(lambda: running(page), timeout=30, what="the session running")
    url = json.loads(page.script_async(CALL, "RemoteCaptureURL", [session["id"]]))
    cap = capturing(a, url, units)
    try:
        netrig.wait_until(lambda: page.script("return !!document.querySelector('#rv-canvas.rv-shown')"),
                          timeout=30, what="the viewer live")
        netrig.wait_until(lambda: picture_pixels(a.desk) > 10000, timeout=20,
                          what=f"the picture in {COLOUR} on the display")

        web = list(a.desk.web_processes())
        assert web, f"no web process below the driver: {desktop.descendants(a.desk.driver.pid)}"
        for p in web:
            os.kill(p, signal.SIGKILL)
        # The driver takes the page for closed and ends its session with it.
        page.quit = lambda: None

        # The host ends the session: the capture's socket is closed.
        try:
            cap.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise AssertionError("the host kept the session (its capture socket is open)") from None
        # The window shows the page again: the card over a black stage, no
        # trace of the last picture anywhere on the display.
        seen = []

        def picture_gone():
            seen.append(picture_pixels(a.desk))
            return seen[-1] == 0

        try:
            netrig.wait_until(picture_gone, timeout=60, interval=0.5, what="the last picture gone from the display")
        except AssertionError as e:
            grab(a.desk).save(a.desk.shots / "window-viewer-page-kept.png")
            raise AssertionError(f"{e}: {seen[-1]} of its pixels are left") from None
        # The viewer page runs again: it gave the window the viewer's size
        # (the picture had fitted it to 320x240).
        netrig.wait_until(lambda: window_size(a.desk) == VIEWER_SIZE, timeout=60,
                          what=f"the window at the viewer's size (it is {window_size(a.desk)})")
        netrig.wait_until(picture_gone, timeout=10, what="the picture still gone")
        grab(a.desk).save(a.desk.shots / "window-viewer-page-lost.png")
        log = (a.desk.rig.log_dir / f"{a.m.ns.short}-webdriver.log")
        assert "the page's web process ended (it crashed); showing /viewer.html again" in log.read_text()
    finally:
        if cap.poll() is None:
            cap.kill()
        cap.wait()
