"""The app window's own viewer page (velmora://app/viewer.html), where the
main page is gone while it shows:

- a control request for this computer still gets its prompt over the
  viewer, and the answer reaches the host at once (not after the host's
  60 s wait);
- when the page's web process dies under a live session, the window shows
  the page again saying so, the host has ended the session, and "Try again"
  connects anew."""

import json
import os
import signal
import subprocess
import urllib.parse
from pathlib import Path

import netrig
from test_remote_host import FFMPEG, PYTHON
from test_viewer import CALL, CAPTURE, COLOUR, hosting_itself, machine, peer  # noqa: F401 (a fixture)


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


def descendants(pid):
    """The processes below pid, as {pid: command name}."""
    parent, name = {}, {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        parent[int(d.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        name[int(d.name)] = comm
    out = {}
    for p in parent:
        q = p
        while q in parent and q != pid and q > 1:
            q = parent[q]
        if q == pid and p != pid:
            out[p] = name[p]
    return out


def running(page):
    return json.loads(page.script_async(CALL, "RemoteRunning", []) or "null")


def test_the_page_process_dies_under_a_live_session(machine, tmp_path):  # noqa: F811
    a, ds, page = machine
    hosting_itself(a, ds)
    r, g, b = COLOUR
    units = tmp_path / "colour.h264"
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"color=c=0x{r:02x}{g:02x}{b:02x}:size=320x240:rate=10", "-frames:v", "10", "-c:v", "libx264",
                    "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0", "-x264-params", "aud=1",
                    "-f", "h264", str(units)], check=True, timeout=120)
    page.go(viewer_page("127.0.0.1"))
    page.wait_text("#remote-title", timeout=30)
    page.click("#remote-allow")
    session = netrig.wait_until(lambda: running(page), timeout=30, what="the session running")
    url = json.loads(page.script_async(CALL, "RemoteCaptureURL", [session["id"]]))
    cap = subprocess.Popen(["/usr/bin/ip", "netns", "exec", a.m.ns.name, PYTHON, "-c", CAPTURE, url, str(units)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        netrig.wait_until(lambda: page.script("return !!document.querySelector('#rv-canvas.rv-shown')"),
                          timeout=30, what="the viewer live")
        web = {p: n for p, n in descendants(a.desk.driver.pid).items() if n.startswith("WebKitWebProc")}
        assert web, f"no web process below the driver: {descendants(a.desk.driver.pid)}"
        for p in web:
            os.kill(p, signal.SIGKILL)

        def says_so():
            try:
                return page.text("#rv-heading") == "The viewer stopped working"
            except Exception:  # the driver may fail a call while the page comes back
                return False

        netrig.wait_until(says_so, timeout=60, what="the viewer page shown again, saying it stopped")
        assert page.text("#rv-message") == ("The page showing it stopped unexpectedly, and the session ended "
                                             "with it.")
        netrig.wait_until(lambda: running(page) is None, timeout=30, what="the host's session ended")
        assert not web.keys() & descendants(a.desk.driver.pid).keys()
        page.screenshot("viewer-page-lost")
    finally:
        cap.stdin.close()
        try:
            cap.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cap.kill()
            cap.wait()

    # "Try again" connects anew: the host asks again rather than being busy.
    page.click("#rv-retry")
    page.wait_text("#remote-title", timeout=30)
    assert page.text("#rv-heading") == "Waiting for a"
    page.click("#remote-decline")
    page.wait_text("#rv-heading", "a didn't allow it", timeout=20)
