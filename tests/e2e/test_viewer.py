# Takes: desktop
"""The viewer in the app's real window (WebKitWebDriver under Xvfb), its screen
mounted in place of the main page:

- against the app's own remote-desktop host (the feature "remote-self", so
  the window's viewer reaches 127.0.0.1:41115): the card asks, the local
  user allows, the card says it is starting, and a capture client's real
  H.264 (ffmpeg, one solid colour) turns the canvas into that colour; keys,
  a paste (the text before V's press and release) and a wheel turn made
  with real X input leave the viewer as the host reads them;
- against a scripted host that closes with each reason the host knows (and
  one it doesn't, whose message is markup), and against an address where
  nothing listens: each closed card with its heading and line, the
  message shown as text;

and in Chromium (headless, through chromedriver) on another machine of
the mesh: the page the host serves over HTTPS is a secure page that
connects, is let in (its machine is remembered) and shows the host's
screen, captured by the host's own helper (its root painted one colour);
the same page over plain HTTP says it can only show the screen on HTTPS
pages. And the viewer in the app window of that other machine controls
the host: keys, a paste and a wheel turn typed there reach the host's X
server (a recording X client), the paste's text owning the host's
clipboard before V goes down.

Input of a session where this machine views itself is dropped by the host
by design, so the keys are read where they leave the page (its socket)."""

import json
import os
import subprocess
import urllib.parse

import pytest

import desktop
import netrig
import x11probe
from devserver import Devserver
from test_desktop_app import Machine
from test_capture import x_tool, xbm_halves
from test_remote_host import CURL, FFMPEG, PORT, PYTHON, desk_and_laptop, hosted  # noqa: F401 (a fixture)

XDOTOOL = "/usr/bin/xdotool"
XSETROOT = "/usr/bin/xsetroot"
# The capture's colour, and how far the decoded picture may stray from it.
COLOUR = (48, 96, 192)
TOLERANCE = 24

# A capture page as the host's capture server sees it: the encoder's
# config, then the access units again and again (a key frame each second)
# until standard input closes.
CAPTURE = r"""
import asyncio, json, sys, threading
import websockets

async def main(url, path):
    data = open(path, "rb").read()
    aud = b"\x00\x00\x00\x01\x09"
    units = [aud + u for u in data.split(aud) if u]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(stop.set)), daemon=True).start()
    async with websockets.connect(url, open_timeout=20, close_timeout=2) as ws:
        await ws.send(json.dumps({"t": "config", "codec": "avc1.42001f", "width": 320, "height": 240}))
        print("config", flush=True)
        while not stop.is_set():
            for u in units:
                key = any((u[i + 3] & 0x1f) == 5 for i in range(len(u) - 3) if u[i:i + 3] == b"\x00\x00\x01")
                await ws.send(bytes([1 if key else 0]) + u)
                await asyncio.sleep(0.1)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""

# A host that answers every viewer with the next "closed" of its list and
# closes the socket.
CLOSING_HOST = r"""
import asyncio, json, sys
import websockets

closings = json.loads(sys.argv[2])
count = 0

async def serve(ws, *_):
    global count
    c = closings[count % len(closings)]
    count += 1
    await ws.send(json.dumps({"t": "closed", **c}))
    await ws.close()

async def main():
    async with websockets.serve(serve, sys.argv[1], 41115):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main())
"""

CLOSINGS = [
    ({"reason": "declined", "message": "The request wasn't accepted."},
     "a didn't allow it", "The request wasn't accepted."),
    # The host's words for these speak of it as "this machine": the card,
    # which names it, gives the hint in their place.
    ({"reason": "off", "message": "Remote control is turned off on this machine."},
     "Remote control is off on a", "Turn it on in the Velmora app on that computer."),
    ({"reason": "busy", "message": "Someone else is connected to this machine."},
     "a is in another session", "Only one person can control it at a time."),
    ({"reason": "capture", "message": "The screen couldn't be captured."},
     "a couldn't share its screen", "The screen couldn't be captured."),
    ({"reason": "stopped", "message": "The person at a stopped remote control."},
     "Someone at a ended the session", "The person at a stopped remote control."),
    ({"reason": "limit", "message": "The session reached the time limit your network's admins set."},
     "The session ended", "The session reached the time limit your network's admins set."),
    ({"reason": "admin", "message": "An admin of the network ended the session."},
     "The session ended", "An admin of the network ended the session."),
    ({"reason": "ended", "message": "The connection ended."},
     "Lost the connection to a", "The network between you dropped. Trying again usually works."),
    ({"reason": "<i>odd</i>", "message": "<img src=x onerror=alert(1)>gone"},
     "Disconnected", "<img src=x onerror=alert(1)>gone"),
]

# Mounts the viewer in place of the main page, as the main page does, and
# keeps every message it sends in window.__sent.
MOUNT = """
const [peer, done] = [arguments[0], arguments[arguments.length - 1]];
window.__sent = [];
if (!window.__sendHooked) {
  window.__sendHooked = true;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) {
    if (typeof d === 'string') window.__sent.push(JSON.parse(d));
    return send.call(this, d);
  };
}
Promise.all([import('preact'), import('/src/viewer/screen.js')]).then(([{h, render}, {RemoteViewer}]) => {
  const root = document.getElementById('app');
  render(null, root);
  window.__left = false;
  render(h(RemoteViewer, {peer, platform: 'linux', os: 'linux', onLeave: () => { window.__left = true; }}), root);
  done('mounted');
}, (e) => done('error: ' + e));
"""

CALL = ("const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.velmora.postMessage(JSON.stringify("
        "{call: arguments[0], args: arguments[1]})).then(done, e => done('error: ' + e));")


def peer(ip):
    return {"name": "a", "fqdn": "a.example.", "ipv4": ip, "os": "linux", "online": True, "lastSeen": "",
            "path": "direct"}


@pytest.fixture
def machine(topo, tmp_path):
    reason = desktop.unavailable_reason()
    if reason or not os.access(FFMPEG, os.X_OK):
        pytest.fail(reason or f"{FFMPEG} is missing (scripts/setup installs it)")
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    # The scripted capture client stands in for stream 0's helper: the
    # helper the app starts is given a source no screen has, so it never
    # connects (and, as root here, Chromium needs --no-sandbox to start).
    a = Machine(topo, ds, tmp_path, "a",
                env={"VELMORA_CHROMIUM_ARGS": "--no-sandbox --auto-select-desktop-capture-source=none"})
    page = a.desk.open()
    try:
        page.wait_text("#screen-title")
        yield a, ds, page
    finally:
        page.quit()
        ds.stop()


def mount(page, ip):
    assert page.script_async(MOUNT, peer(ip)) == "mounted"


def sent(page):
    return page.script("return window.__sent;")


def hosting_itself(a, ds):
    """The machine's app signed in and hosting, viewable by the machine
    itself on 127.0.0.1."""
    key = ds.add_auth_key()
    ds.set_features(["remote-desktop", "remote-self"])
    a.start_service()
    a.log_in(key)
    netrig.wait_until(lambda: a.m.ns.run(CURL, "-sS", "-m", "5", f"http://127.0.0.1:{PORT}/remote/v0/os",
                                         check=False).stdout == "linux", timeout=60,
                      what="the app's host on 127.0.0.1:41115")


def colour_units(tmp_path):
    """H.264 of one solid COLOUR (320x240, a key frame each second)."""
    r, g, b = COLOUR
    units = tmp_path / "colour.h264"
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"color=c=0x{r:02x}{g:02x}{b:02x}:size=320x240:rate=10", "-frames:v", "10", "-c:v", "libx264",
                    "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0", "-x264-params", "aud=1",
                    "-f", "h264", str(units)], check=True, timeout=120)
    return units


def capturing(a, url, units):
    """The scripted capture client sending units to url until its standard input closes."""
    return subprocess.Popen(["/usr/bin/ip", "netns", "exec", a.m.ns.name, PYTHON, "-c", CAPTURE, url, str(units)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop_capturing(cap):
    """Ends the scripted capture client: its standard input closes, and it
    is killed when it doesn't go."""
    cap.stdin.close()
    try:
        cap.wait(timeout=10)
    except subprocess.TimeoutExpired:
        cap.kill()
        cap.wait()


def test_viewer_reaches_the_host_and_shows_the_picture(machine, tmp_path):
    a, ds, page = machine
    hosting_itself(a, ds)
    # The stream is made before the session: the app's own helper for stream
    # 0 is stopped 10 s after it loads its page unless stream 0 is connected
    # by then, and on a busy machine ffmpeg alone can take that long.
    units = colour_units(tmp_path)
    page.record_events()
    mount(page, "127.0.0.1")

    # Asked: the card waits for this machine's user.
    assert page.wait_text("#rv-heading", "Waiting for a", timeout=30)
    assert page.script("return document.querySelector('#rv-progress').dataset.kind") == "asking"
    req = netrig.wait_until(lambda: page.events("remote:request"), timeout=30, what="remote:request")[0]
    page.screenshot("viewer-asking")
    page.script_async(CALL, "RemoteDecide", [req["id"], True, False, ""])
    page.wait_text("#rv-heading", "Almost there", timeout=30)
    first = sent(page)
    assert first[:2] == [{"t": "multi"}, {"t": "audio", "on": True}], first

    # The capture side's picture reaches the canvas.
    url = json.loads(page.script_async(CALL, "RemoteCaptureURL", [req["id"]]))
    cap = capturing(a, url, units)
    try:
        netrig.wait_until(lambda: page.script("return !!document.querySelector('#rv-canvas.rv-shown')"),
                          timeout=30, what="the viewer live")
        assert page.script("const c = document.querySelector('#rv-canvas'); return [c.width, c.height];") == [320, 240]
        assert page.text("#rv-progress") is None and page.text("#rv-closed") is None

        def canvas_colour():
            img = page.screenshot("viewer-live")
            box = page.script("const r = document.querySelector('#rv-canvas').getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height];")
            ratio = img.width / page.script("return window.innerWidth;")
            x, y = (box[0] + box[2] / 2) * ratio, (box[1] + box[3] / 2) * ratio
            return img.getpixel((int(x), int(y)))

        def shows_the_colour():
            return all(abs(c - w) <= TOLERANCE for c, w in zip(canvas_colour(), COLOUR))

        netrig.wait_until(shows_the_colour, timeout=20, what=f"the canvas in {COLOUR}")

        # Real X input over the window: a key, a paste, a wheel turn.
        win = a.desk.app_window()
        # A busy machine can hold a key down past the repeat delay; the test
        # counts each press and release.
        a.desk.x("/usr/bin/xset", "r", "off")
        geo = page.script("const r = document.querySelector('#rv-canvas').getBoundingClientRect();"
                          "return [r.left + r.width / 2, r.top + r.height / 2];")
        wx, wy = a.desk.window_position(win)
        # The app's own capture helper (a browser window) can come up or go
        # away while the keys go in; the window then loses the focus for a
        # moment and the viewer rightly lets go of held keys. Such a try
        # proves nothing and is typed again.
        page.script("window.__blurs = 0; window.addEventListener('blur', () => window.__blurs++);")

        def input_out():
            msgs = [m for m in sent(page) if m["t"] in ("key", "clip", "wheel")]
            return msgs if any(m["t"] == "wheel" for m in msgs) and any(m["t"] == "clip" for m in msgs) else None

        for attempt in range(3):
            a.desk.x(XDOTOOL, "windowfocus", "--sync", win)
            blurs = page.script("return window.__blurs;")
            # (The viewer may also send the changed clipboard by itself, at any time.)
            page.script("window.__sent.length = 0;")
            assert page.script_async(CALL, "Copy", ["pasted from here"]) in (None, "null")
            a.desk.x(XDOTOOL, "key", "--window", win, "a")
            a.desk.x(XDOTOOL, "key", "--window", win, "ctrl+v")
            a.desk.move_pointer(int(wx + geo[0]), int(wy + geo[1]))
            a.desk.x(XDOTOOL, "click", "5")
            try:
                msgs = netrig.wait_until(input_out, timeout=20, what="the key, paste and wheel sent")
            except AssertionError:
                if page.script("return window.__blurs;") == blurs or attempt == 2:
                    raise
                continue
            if page.script("return window.__blurs;") == blurs or attempt == 2:
                break
        keys = [(m["code"], m["down"]) for m in msgs if m["t"] == "key"]
        assert keys == [("KeyA", True), ("KeyA", False), ("ControlLeft", True), ("KeyV", True), ("KeyV", False),
                        ("ControlLeft", False)], msgs
        v = msgs.index({"t": "key", "code": "KeyV", "down": True})
        assert msgs[v - 1] == {"t": "clip", "text": "pasted from here"}, "the text right before V"
        # One notch is one click of the host's wheel.
        assert [m for m in msgs if m["t"] == "wheel"] == [{"t": "wheel", "dx": 0, "dy": 120}], msgs

        # A click on the picture leaves the focus on the keys' field.
        focused = "return document.activeElement && document.activeElement.id;"
        # (The pointer is still over the picture's middle since the wheel turn.)
        a.desk.x(XDOTOOL, "windowfocus", "--sync", win)
        page.script("window.__sent.length = 0;")
        a.desk.x(XDOTOOL, "click", "1")
        netrig.wait_until(lambda: any(m["t"] == "up" for m in sent(page)), timeout=20, what="the click sent")
        assert page.script(focused) == "rv-keys"

        # A toolbar click leaves the keys with the other computer: Space
        # after clicking "smooth" goes there and doesn't click it again.
        smooth_on = "return document.querySelector('#rv-smooth').classList.contains('rv-on');"
        was = page.script(smooth_on)
        bx, by = page.script("const r = document.querySelector('#rv-smooth').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
        a.desk.x(XDOTOOL, "windowfocus", "--sync", win)
        a.desk.move_pointer(int(wx + bx), int(wy + by))
        a.desk.x(XDOTOOL, "click", "1")
        netrig.wait_until(lambda: page.script(smooth_on) != was, timeout=20, what="smooth flipped by the click")
        page.script("window.__sent.length = 0;")
        a.desk.x(XDOTOOL, "key", "--window", win, "space")

        def space_out():
            keys = [(m["code"], m["down"]) for m in sent(page) if m["t"] == "key"]
            return keys if ("Space", False) in keys else None

        keys = netrig.wait_until(space_out, timeout=20, what="Space sent after the toolbar click")
        assert keys == [("Space", True), ("Space", False)], keys
        assert page.script(smooth_on) != was, "Space clicked the button again"
        assert page.script(focused) == "rv-keys"
    finally:
        stop_capturing(cap)

    # Leaving remembers the session with its picture.
    page.click("#rv-disconnect")
    netrig.wait_until(lambda: page.script("return window.__left;"), timeout=10, what="the viewer left")

    def saved_with_thumb():
        recent = json.loads(page.script_async(CALL, "RemoteSessions", []))["recent"]
        return recent if recent and recent[0].get("thumb") else None

    recent = netrig.wait_until(saved_with_thumb, timeout=10, what="the session saved with its picture")
    assert [(r["fqdn"], r["name"], r["os"]) for r in recent] == [("a.example.", "a", "linux")]
    assert recent[0]["thumb"].startswith("data:image/jpeg;base64,")


def test_closed_cards(machine):
    a, ds, page = machine
    host = a.m.ns.spawn([PYTHON, "-c", CLOSING_HOST, "127.0.0.3", json.dumps([c for c, _, _ in CLOSINGS])],
                        name="closing-host")
    netrig.wait_until(lambda: a.m.ns.run(CURL, "-sS", "-m", "2", "-o", "/dev/null", "-w", "%{http_code}",
                                         f"http://127.0.0.3:{PORT}/", check=False).stdout not in ("", "000"),
                      timeout=20, what="the scripted host")

    # The window's own viewer page, for an address where nothing listens;
    # leaving it brings the main page back.
    page.go("velmora://app/viewer.html?peer=" + urllib.parse.quote(json.dumps(peer("127.0.0.4"))))
    page.wait_text("#rv-heading", "Couldn't reach a", timeout=30)
    assert page.text("#rv-message") == "It may be asleep or offline, or the Velmora app isn't running there."
    page.screenshot("viewer-unreachable")
    page.click("#rv-back")
    page.wait_text("#screen-title", timeout=30)

    mount(page, "127.0.0.3")
    for i, (closing, heading, line) in enumerate(CLOSINGS):
        if i:
            page.click("#rv-retry")
        page.wait_text("#rv-message", line, timeout=30)
        assert page.text("#rv-heading") == heading, closing
    # The host's markup stayed text.
    assert page.script("return document.querySelector('#rv-message img');") is None
    page.screenshot("viewer-closed")
    host.stop()


# Chromium on the viewing machine, through chromedriver: the page a host
# serves over HTTPS connects and is let in; the same page over plain HTTP
# says why it can't show the screen. Prints what it saw as JSON.
BROWSER = r"""
import json, sys, time
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

name, ip, port, home, colour, tolerance = sys.argv[1:7]
tolerance = int(tolerance)
opts = webdriver.ChromeOptions()
opts.binary_location = "/usr/bin/chromium"
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
          f"--host-resolver-rules=MAP {name} {ip}", f"--user-data-dir={home}/profile"):
    opts.add_argument(a)
drv = webdriver.Chrome(options=opts, service=Service("/usr/bin/chromedriver"))
out = {}

def wait_for(js, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = drv.execute_script(js, colour, tolerance)
        if v:
            return v
        time.sleep(0.1)
    return None

def text(css):
    return drv.execute_script("const e = document.querySelector(arguments[0]); return e && e.innerText.trim();", css)

try:
    drv.get(f"https://{name}:{port}/")
    out["starting"] = bool(wait_for("return document.querySelector('#rv-progress')?.dataset.kind === 'starting'"))
    out["https"] = {"title": drv.title, "secure": drv.execute_script("return isSecureContext;"),
                    "heading": text("#rv-heading"), "name": text("#rv-name")}
    # The host's helper captures its screen: the canvas turns its colour.
    out["live"] = bool(wait_for("return document.querySelector('#rv-canvas.rv-shown')", timeout=90))
    # (A corner: the app's own window is in the middle of that screen.)
    corner = ("const c = document.querySelector('#rv-canvas');"
              "const p = c.getContext('2d').getImageData(c.width - 8, c.height - 8, 1, 1).data;")
    out["colour"] = wait_for(
        corner + "const want = JSON.parse(arguments[0]);"
        "return want.every((w, i) => Math.abs(p[i] - w) <= arguments[1]) ? Array.from(p.slice(0, 3)) : null;",
        timeout=30) if out["live"] else None
    if not out["colour"]:
        out["seen"] = drv.execute_script(corner + "return Array.from(p.slice(0, 3));")
        drv.save_screenshot(f"{home}/browser-live.png")
    out["size"] = drv.execute_script("const c = document.querySelector('#rv-canvas'); return [c.width, c.height];")
    drv.get(f"http://{ip}:{port}/")
    wait_for("return document.querySelector('#rv-closed')")
    out["http"] = {"heading": text("#rv-heading"), "message": text("#rv-message"),
                   "secure": drv.execute_script("return isSecureContext;")}
finally:
    drv.quit()
print(json.dumps(out), flush=True)
"""

CHROMEDRIVER = "/usr/bin/chromedriver"


def test_browser_page_over_https_and_http(hosted, mesh, tmp_path):
    for p in ("/usr/bin/chromium", CHROMEDRIVER, XSETROOT):
        if not os.access(p, os.X_OK):
            pytest.fail(f"{p} is missing (scripts/setup installs it)")
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip
    name = desk.snapshot()["self"]["fqdn"].rstrip(".")
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    netrig.wait_until(lambda: "CONNECTION ESTABLISHED" in laptop.m.ns.run(
        "/usr/bin/openssl", "s_client", "-connect", f"{ip}:{PORT}", "-servername", name, "-brief", check=False,
        timeout=30, input="").stderr, timeout=120, what="the host's HTTPS certificate")
    home = tmp_path / "browser"
    home.mkdir()
    # The host's screen in one colour, for its helper to capture.
    desk.m.ns.run("/usr/bin/env", f"DISPLAY={app.display}", XSETROOT, "-solid", "#%02x%02x%02x" % COLOUR)
    r = laptop.m.ns.run("/usr/bin/env", f"HOME={home}", PYTHON, "-c", BROWSER, name, ip, PORT, home,
                        json.dumps(COLOUR), TOLERANCE, check=False, timeout=300)
    assert r.stdout.strip(), r.stderr[-3000:]
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    label = name.split(".")[0]
    assert seen["starting"], seen
    assert seen["https"] == {"title": f"{label} · Velmora", "secure": True, "heading": "Almost there",
                             "name": label}, seen
    assert seen["live"], seen
    assert seen["colour"], seen
    assert seen["size"] == [1024, 768], seen
    assert seen["http"] == {
        "heading": "Disconnected",
        "message": "Browsers only show the screen on secure (HTTPS) pages. Open it in the Velmora app, or see the "
                   "setup steps for browsers.",
        "secure": False,
    }, seen


def viewing(mesh, laptop, desk, tmp_path):
    """laptop's app window with the viewer live on desk's screen: (its
    Desktop, its Page)."""
    window = desktop.Desktop(mesh.rig, laptop.m.ns, tmp_path / "laptop-desk")
    page = window.open()
    try:
        page.wait_text("#screen-title", timeout=30)
        fqdn = desk.snapshot()["self"]["fqdn"]
        host = {**peer(desk.mesh_ip), "name": fqdn.split(".")[0], "fqdn": fqdn}
        assert page.script_async(MOUNT, host) == "mounted"
        netrig.wait_until(lambda: page.script("return !!document.querySelector('#rv-canvas.rv-shown')"),
                          timeout=90, what="the viewer live with desk's screen")
    except BaseException:
        page.quit()
        raise
    return window, page


# X keycodes (evdev code + 8) of what the viewer types on the other machine.
KEY_A, KEY_V, CONTROL_LEFT = 38, 55, 37
PASTED = "pasted from the laptop"


def test_viewer_controls_another_machine(hosted, mesh, tmp_path):
    """The viewer in laptop's app window controls desk: the keys, the paste
    and the wheel typed on laptop's X server reach desk's X server."""
    reason = desktop.unavailable_reason()
    if reason:
        pytest.fail(reason)
    desk, laptop, app, peer_ = hosted
    app.settings(allowed=[peer_["fqdn"]], keys={peer_["fqdn"]: peer_["nodeKey"]})
    rec = x11probe.Recorder(desk.m.ns, app.display)
    window, page = viewing(mesh, laptop, desk, tmp_path)
    try:
        page.screenshot("viewer-other-machine")

        win = window.app_window()
        window.x(XDOTOOL, "windowfocus", "--sync", win)
        rec.new()
        assert page.script_async(CALL, "Copy", [PASTED]) in (None, "null")
        window.x(XDOTOOL, "key", "--window", win, "a")
        window.x(XDOTOOL, "key", "--window", win, "ctrl+v")
        geo = page.script("const r = document.querySelector('#rv-canvas').getBoundingClientRect();"
                          "return [r.left + r.width / 2, r.top + r.height / 2];")
        wx, wy = window.window_position(win)
        window.move_pointer(int(wx + geo[0]), int(wy + geo[1]))
        window.x(XDOTOOL, "click", "5")

        # The wheel click goes where the pointer is.
        got = rec.wait_for(lambda e: e["e"] == "button" and e["b"] == 5 and not e["down"], timeout=30,
                           what=f"the wheel click on desk (the viewer sent {sent(page)})")
        # WebKit hands wheel events to the page apart from key events, so a
        # busy page can send the wheel before the last key's release.
        if {"e": "key", "k": CONTROL_LEFT, "down": False} not in got:
            got += rec.wait_for(lambda e: e == {"e": "key", "k": CONTROL_LEFT, "down": False}, timeout=30,
                                what=f"Control's release on desk (the viewer sent {sent(page)})")
        assert [e["b"] for e in got if e["e"] == "button"] == [5, 5], got
        # The paste's text owns desk's clipboard.
        clip = desk.m.ns.run("/usr/bin/env", f"DISPLAY={app.display}", "/usr/bin/xclip", "-o", "-selection",
                             "clipboard", check=False, timeout=10)
        assert clip.stdout == PASTED, clip
        # Keys go where desk's input focus is.
        keys = [(e["k"], e["down"]) for e in got if e["e"] == "key"]
        focus = desk.m.ns.run("/usr/bin/env", f"DISPLAY={app.display}", XDOTOOL, "getwindowfocus", "getwindowname",
                              check=False).stdout.strip()
        assert keys == [(KEY_A, True), (KEY_A, False), (CONTROL_LEFT, True), (KEY_V, True), (KEY_V, False),
                        (CONTROL_LEFT, False)], (got, focus)
        # The text was desk's clipboard by the time V went down there.
        v = got.index({"e": "key", "k": KEY_V, "down": True})
        owned = [i for i, e in enumerate(got) if e == {"e": "clipboard"}]
        assert owned and owned[-1] < v, got
    finally:
        page.quit()



# desk's two monitors, of different sizes: the tiled view of both has an
# empty corner below the small one.
BIG = {"x": 0, "y": 0, "w": 1024, "h": 768}
SMALL = {"x": 1024, "y": 0, "w": 576, "h": 432}


# The header's buttons that are clipped, cut off, wrapped below the others
# or hidden: the ids (or texts) of those.
CUT_BUTTONS = """
const head = document.querySelector('.rv-header').getBoundingClientRect();
const cut = [];
for (const b of document.querySelectorAll('.rv-header button')) {
  const r = b.getBoundingClientRect();
  const whole = r.width > 0 && r.left >= head.left && r.right <= head.right + 0.5 && r.top >= head.top
    && r.bottom <= head.bottom + 0.5 && b.scrollWidth <= b.clientWidth + 1;
  if (!whole) cut.push(b.id || b.textContent.trim());
}
return cut;
"""


@pytest.fixture
def two_sizes(mesh, tmp_path):
    why = desktop.unavailable_reason()
    if why:
        pytest.fail(why)
    desk, laptop, app = desk_and_laptop(mesh, tmp_path / "desk-app", size="1600x768x24")
    # Distinct pictures: each helper's thumbnail tells which monitor it has.
    x_tool(app, "/usr/bin/xrandr", "--setmonitor", "SMALL", "576/152x432/114+1024+0", "none")
    x_tool(app, "/usr/bin/xrandr", "--setmonitor", "BIG", "1024/270x768/203+0+0", "screen")
    xbm = tmp_path / "halves.xbm"
    xbm_halves(xbm, 1600, 1024)
    x_tool(app, XSETROOT, "-bitmap", xbm, "-fg", "red", "-bg", "blue")
    peer_ = {}

    def laptop_seen():
        peer_.update(desk.peer(laptop) or {})
        return bool(peer_.get("nodeKey") and peer_.get("online"))

    netrig.wait_until(laptop_seen, timeout=60, what="laptop with its node key in desk's status")
    app.settings(allowed=[peer_["fqdn"]], keys={peer_["fqdn"]: peer_["nodeKey"]})
    app.start()
    netrig.wait_until(lambda: laptop.m.ns.run(CURL, "-sS", "-m", "5", f"http://{desk.mesh_ip}:{PORT}/remote/v0/os",
                                              check=False).stdout == "linux",
                      timeout=60, what="the app's host answering on desk's port 41115")
    yield desk, laptop, app


def test_two_monitors_in_the_app_window(two_sizes, mesh, tmp_path):
    """The app window on laptop tiles desk's two monitors: a press in the
    empty corner below the small one reaches nothing on desk, and a button
    let go there is let go at the edge of the tile it was pressed on."""
    desk, laptop, app = two_sizes
    rec = x11probe.Recorder(desk.m.ns, app.display)
    window, page = viewing(mesh, laptop, desk, tmp_path)
    try:
        page.wait_text("#rv-screen-all", timeout=60)
        # Stream 0's monitor known (the view follows it to its screen), so
        # "all" adds one helper, for the other monitor, and the tiles stay
        # put once it shows: a release whose tile left the view would be
        # dropped.
        followed = "return !!document.querySelector('#rv-screen-1.rv-on, #rv-screen-2.rv-on')"
        netrig.wait_until(lambda: page.script(followed), timeout=120, what="the view following stream 0 to its monitor")
        # Each screen button names its monitor; only a chosen one may pulse.
        names = page.script("return ['#rv-screen-1', '#rv-screen-2', '#rv-screen-all'].map("
                            "s => document.querySelector(s).getAttribute('aria-label'));")
        assert [n.replace(" (main)", "") for n in names] == [
            "Monitor 1, 1024 × 768", "Monitor 2, 576 × 432", "All monitors side by side"], names
        assert page.script("return [...document.querySelectorAll('.rv-waiting')].every("
                           "b => b.classList.contains('rv-on'));")
        # Both tiled: the canvas spans both monitors' box. A click that a
        # busy page loses (or a view the host sent before it) leaves another
        # button on: "All" is clicked again then.
        tiled = ("const c = document.querySelector('#rv-canvas');"
                 "return c.width > 0 && Math.abs(c.width / c.height - 1600 / 768) < 0.01;")

        def tiles_both():
            if page.script(tiled):
                return True
            if not page.script("return !!document.querySelector('#rv-screen-all.rv-on')"):
                page.click("#rv-screen-all")
            return False

        netrig.wait_until(tiles_both, timeout=120, interval=2,
                          what="the canvas tiling both monitors")
        page.screenshot("viewer-two-monitors")

        win = window.app_window()
        # The header keeps every button whole on one row: at the size the
        # window took for the picture and at the window's smallest size.
        for size in (None, (640, 420)):
            if size:
                window.x(XDOTOOL, "windowsize", "--sync", win, *size)
                netrig.wait_until(lambda: page.script("return window.innerWidth;") <= size[0], timeout=20,
                                  what=f"the window at {size}")
            assert page.script(CUT_BUTTONS) == [], (size, page.script("return window.innerWidth;"))
        page.screenshot("viewer-two-monitors-narrow")
        window.x(XDOTOOL, "windowsize", "--sync", win, 1280, 700)
        netrig.wait_until(tiles_both, timeout=60, interval=2, what="the canvas tiling both monitors again")
        window.x(XDOTOOL, "windowfocus", "--sync", win)
        wx, wy = window.window_position(win)

        def at(fx, fy):
            """The X position on laptop of the fraction (of desk's 1600x768 box) on the canvas."""
            box = page.script("const c = document.querySelector('#rv-canvas'); const r = c.getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height, c.width, c.height];")
            left, top, w, h, cw, ch = box
            scale = min(w / cw, h / ch)
            x = left + (w - cw * scale) / 2 + fx * cw * scale
            y = top + (h - ch * scale) / 2 + fy * ch * scale
            return int(wx + x), int(wy + y)

        inside = at((1024 + 288) / 1600, 200 / 768)
        corner = at((1024 + 288) / 1600, 600 / 768)
        rec.new()
        # Pressed on the small monitor, dragged into the corner, let go there.
        window.move_pointer(*inside)
        window.x(XDOTOOL, "mousedown", "1")
        window.move_pointer(*corner)
        window.x(XDOTOOL, "mouseup", "1")
        # Pressed in the corner: nothing goes. A middle click on the small
        # monitor marks the end (a button, not the wheel: the web view may
        # hand a busy page a wheel turn before the presses queued ahead).
        window.x(XDOTOOL, "mousedown", "1")
        window.x(XDOTOOL, "mouseup", "1")
        window.move_pointer(*inside)
        window.x(XDOTOOL, "click", "2")
        got = rec.wait_for(lambda e: e["e"] == "button" and e["b"] == 2 and not e["down"], timeout=30,
                           what=f"the middle click on desk (the viewer sent {sent(page)})")
        ones = [e for e in got if e["e"] == "button" and e["b"] == 1]
        downs = [e for e in ones if e["down"]]
        assert len(downs) == 1, got
        small_x = range(SMALL["x"], SMALL["x"] + SMALL["w"])
        assert downs[0]["x"] in small_x and downs[0]["y"] < SMALL["h"] - 1, got
        # Let go at the small monitor's bottom edge, below where it was.
        after = ones[ones.index(downs[0]) + 1:]
        assert after, f"no release on desk: {got}; the viewer sent {sent(page)}"
        assert not after[0]["down"] and after[0]["x"] in small_x and after[0]["y"] == SMALL["y"] + SMALL["h"] - 1, got
    finally:
        page.quit()
