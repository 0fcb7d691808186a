# Takes: desktop
"""A viewer's input reaching the screen of the machine it controls: the
real Velmora on "desk" under Xvfb with two monitors, the primary one right
of the other (at +1920), and a scripted viewer on "laptop" that desk lets
in by its node key. An X client of the test's own records what reaches the
screen:

- moves land on the exact pixels of the primary monitor (fractions of 1.0,
  clamped), buttons press where they point, wheel turns click by 120 with
  the remainder carried, and a table of keys types their keys;
- the local user (a second master device) takes control from the viewer,
  which is told so, and a viewer click after 1.5 s of local quiet takes it
  back;
- a viewer that leaves holding Shift and a button leaves nothing held;
- the "view" message lists the monitors by x with the primary one marked;
- the windows message lists a program's window, and focusing it works
  (under a real window manager, openbox)."""

import json
import os
import queue
import subprocess
import threading
import time

import pytest

import netrig
import x11probe
from test_drop_clipboard import run_cli, up_all
from test_remote_host import APP_ORIGIN, PORT, PYTHON, TALKING_VIEWER, HostApp, unavailable_reason

XRANDR = "/usr/bin/xrandr"
OPENBOX = "/usr/bin/openbox"
ENV = "/usr/bin/env"

# The desktop: the left monitor at 0, the primary one at +1920.
DESK = "3840x1080x24"
PRIMARY_X, MONITOR_W, MONITOR_H = 1920, 1920, 1080
LOCAL_ACTIVE = 1.5

# Viewer key names and the X keycodes they press (evdev code + 8).
KEYS = [
    ("KeyA", 38), ("Digit1", 10), ("ShiftLeft", 50), ("Enter", 36), ("Space", 65), ("F12", 96),
    ("IntlBackslash", 94), ("NumLock", 77), ("NumpadEnter", 104), ("ControlRight", 105), ("NumpadDivide", 106),
    ("PrintScreen", 107), ("AltRight", 108), ("Home", 110), ("ArrowUp", 111), ("Delete", 119), ("MetaLeft", 133),
    ("ContextMenu", 135),
]


def pixel(origin, size, f):
    """Where a fraction of a monitor lands: 1.0 is its last pixel."""
    return int(origin + (size - 1) * min(max(f, 0.0), 1.0))


class Viewer:
    """The scripted viewer on laptop: send() a message, next() the next text
    message that a predicate accepts."""

    def __init__(self, laptop, ip):
        self.p = subprocess.Popen(["/usr/bin/ip", "netns", "exec", laptop.m.ns.name, PYTHON, "-c", TALKING_VIEWER,
                                   f"ws://{ip}:{PORT}/remote/v0/connect", APP_ORIGIN],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.kept = []
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.p.stdout], daemon=True).start()

    def send(self, **msg):
        self.p.stdin.write(json.dumps(msg) + "\n")
        self.p.stdin.flush()

    def next(self, pred=lambda m: True, wait=30.0, keep=None):
        """Messages passed over are dropped, or put in keep when given."""
        for i, m in enumerate(self.kept):
            if pred(m):
                del self.kept[i]
                return m
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the viewer got no such message")
            m = json.loads(self.lines.get(timeout=left))
            if "bin" in m:
                continue
            if pred(m):
                return m
            if keep is not None:
                keep.append(m)

    def sync(self, n):
        """Everything sent before has been handled by the host. What comes
        meanwhile stays for next(): a "local" message can come before the pong."""
        self.send(t="ping", n=n)
        self.next(lambda m: m == {"t": "pong", "n": n}, keep=self.kept)

    def close(self):
        self.p.kill()
        self.p.wait()


@pytest.fixture
def desk_input(mesh, tmp_path):
    why = unavailable_reason()
    for p in (XRANDR, OPENBOX):
        if not why and not os.access(p, os.X_OK):
            why = f"{p} is missing (scripts/setup installs it)"
    if why:
        pytest.fail(why)
    desk, laptop = up_all(mesh, "desk", "laptop")
    mesh.ds.set_features(["remote-desktop"])
    app = HostApp(desk, tmp_path / "desk-app", size=DESK)
    ns, display = desk.m.ns, app.display
    # xrandr's own order: the monitor without the output first.
    ns.run(ENV, f"DISPLAY={display}", XRANDR, "--setmonitor", "M2", "1920/508x1080/286+0+0", "none")
    ns.run(ENV, f"DISPLAY={display}", XRANDR, "--setmonitor", "*M1", "1920/508x1080/286+1920+0", "screen")
    peer = netrig.wait_until(lambda: (p := desk.peer(laptop)) and p.get("nodeKey") and p.get("online") and p,
                             timeout=60, what="laptop with its node key in desk's status")
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    app.start()
    ip = desk.mesh_ip
    netrig.wait_until(lambda: laptop.m.ns.run("/usr/bin/curl", "-sS", "-m", "5", f"http://{ip}:{PORT}/remote/v0/os",
                                              check=False).stdout == "linux",
                      timeout=60, what="the app's host answering on desk's port 41115")
    rec = x11probe.Recorder(ns, display)
    v = Viewer(laptop, ip)
    watchdog = threading.Timer(300, v.close)
    watchdog.start()
    try:
        assert v.next() == {"t": "accepted", "viewOnly": False, "clipboard": True}
        yield desk, app, rec, v
    finally:
        watchdog.cancel()
        v.close()


def test_moves_buttons_wheel_and_keys(desk_input):
    desk, app, rec, v = desk_input

    # Moves over the primary monitor, wherever it is.
    moves = [(0.0, 0.0), (1.0, 1.0), (0.5, 0.5), (0.25, 0.75), (1.5, -0.5), (0.001, 0.999)]
    for x, y in moves:
        v.send(t="move", x=x, y=y)
        want = {"e": "motion", "x": pixel(PRIMARY_X, MONITOR_W, x), "y": pixel(0, MONITOR_H, y)}
        got = rec.wait_for(lambda e: e["e"] == "motion", what=f"the move to {x},{y}")
        assert got == [want], f"move {x},{y}"

    # A button press moves there and presses in one go; "here" presses
    # where the pointer is.
    for b, xb in ((0, 1), (1, 2), (2, 3)):
        x, y = 0.1 * (b + 1), 0.2
        px, py = pixel(PRIMARY_X, MONITOR_W, x), pixel(0, MONITOR_H, y)
        v.send(t="down", b=b, x=x, y=y)
        v.send(t="up", b=b, x=0.9, y=0.9, here=True)
        got = rec.wait_for(lambda e: e["e"] == "button" and not e["down"], what=f"button {b}")
        assert got == [{"e": "motion", "x": px, "y": py},
                       {"e": "button", "b": xb, "down": True, "x": px, "y": py},
                       {"e": "button", "b": xb, "down": False, "x": px, "y": py}], f"button {b}"

    # Wheel: 120 a click, down and right positive; what is short of a
    # click waits for the next turn.
    wheel = [({"dy": 120}, [5]), ({"dy": -240}, [4, 4]), ({"dx": 60}, []), ({"dx": 60}, [7]),
             ({"dx": -120, "dy": 180}, [5, 6]), ({"dy": 60}, [5])]
    for amounts, clicks in wheel:
        v.send(t="wheel", **amounts)
        # A key after each turn marks where its clicks end.
        v.send(t="key", code="KeyZ", down=True)
        v.send(t="key", code="KeyZ", down=False)
        got = rec.wait_for(lambda e: e == {"e": "key", "k": 52, "down": False}, what=f"the wheel turn {amounts}")
        presses = [e["b"] for e in got if e["e"] == "button" and e["down"]]
        releases = [e["b"] for e in got if e["e"] == "button" and not e["down"]]
        assert presses == clicks and releases == clicks, f"wheel {amounts}: {got}"

    # Keys by their code; a name outside the table types nothing.
    for code, keycode in KEYS + [("Fn", None)]:
        v.send(t="key", code=code, down=True)
        v.send(t="key", code=code, down=False)
        v.send(t="key", code="KeyZ", down=True)
        v.send(t="key", code="KeyZ", down=False)
        got = rec.wait_for(lambda e: e == {"e": "key", "k": 52, "down": False}, what=f"key {code}")
        typed = [(e["k"], e["down"]) for e in got if e["e"] == "key" and e["k"] != 52]
        assert typed == ([] if keycode is None else [(keycode, True), (keycode, False)]), f"key {code}: {got}"
    assert "remote input:" not in app.proc.output(), "no injection failed"

    # Controllers are uinput devices: where the kernel has no uinput the
    # viewer is told why, once a session.
    for n in (1, 2):
        v.send(t="pad", i=0, p=[0x1000, 0, 255, 0, 0, 0, 0])
    v.send(t="ping", n=500)
    pads = []
    while (m := v.next()) != {"t": "pong", "n": 500}:
        if m.get("t") == "pads":
            pads.append(m)
    if os.path.exists("/dev/uinput"):
        assert pads == []
    else:
        assert pads == [{"t": "pads", "ok": False, "why": "controllers need the uinput driver, which isn't loaded "
                                                         "(as root, \"modprobe uinput\" loads it)"}]


def test_local_user_first(desk_input):
    desk, app, rec, v = desk_input
    ns, display = desk.m.ns, app.display
    v.send(t="move", x=0.5, y=0.5)
    rec.wait_for(lambda e: e["e"] == "motion", what="the viewer's move")

    # The local user moves their own pointer: the viewer is told at the
    # next look (every 250 ms), and its moves are held back.
    x11probe.local_move(ns, display, 100, 100)
    moved = time.monotonic()
    v.next(lambda m: m == {"t": "local", "active": True}, wait=10)
    print(f"the viewer was told of the local user after {(time.monotonic() - moved) * 1000:.0f} ms")
    held_back = (0.9, 0.9)
    v.send(t="move", x=held_back[0], y=held_back[1])
    v.sync(1)

    # A viewer click goes in only after 1.5 s of local quiet, and the first
    # one that does takes control back.
    before = time.monotonic()
    x11probe.local_move(ns, display, 200, 200)
    clicks = {}  # each click's pixel: when the host had handled it, and its x
    presses = []
    for i in range(300):
        x = 0.1 + i * 0.002
        v.send(t="down", b=0, x=x, y=0.5)
        v.send(t="up", b=0, x=x, y=0.5)
        v.sync(10 + i)
        clicks[pixel(PRIMARY_X, MONITOR_W, x)] = (time.monotonic(), x)
        presses = [e for e in rec.new() if e["e"] == "button" and e["down"]]
        if presses:
            break
        time.sleep(0.05)
    assert presses, "no viewer click took control back"
    # The recorder may report a press only after the next click was sent:
    # the first press names the click that went in, wherever it is.
    first = presses[0]
    assert first["x"] in clicks, (first, "no click was sent there")
    handled, x = clicks[first["x"]]
    assert handled - before >= LOCAL_ACTIVE, "a viewer click went in while the local user was active"
    assert first == {"e": "button", "b": 1, "down": True, "x": pixel(PRIMARY_X, MONITOR_W, x), "y": 539}
    assert all(p["x"] in clicks and clicks[p["x"]][0] > handled for p in presses[1:]), presses
    v.next(lambda m: m == {"t": "local", "active": False}, wait=10)
    back = {"e": "motion", "x": pixel(PRIMARY_X, MONITOR_W, held_back[0]), "y": pixel(0, MONITOR_H, held_back[1])}
    assert back not in rec.events(), "a move sent while the local user had control arrived"


def test_viewer_leaving_leaves_nothing_held(desk_input):
    desk, app, rec, v = desk_input
    ns, display = desk.m.ns, app.display
    v.send(t="key", code="ShiftLeft", down=True)
    v.send(t="key", code="ControlRight", down=True)
    v.send(t="down", b=0, x=0.5, y=0.5)
    v.send(t="down", b=2, x=0.5, y=0.5)
    v.sync(1)
    netrig.wait_until(lambda: x11probe.held(ns, display) == {"keys": [50, 105], "buttons": 256 | 1024},
                      timeout=20, what="Shift, Control and two buttons held")
    v.close()
    netrig.wait_until(lambda: x11probe.held(ns, display) == {"keys": [], "buttons": 0}, timeout=20,
                      what="nothing held once the viewer left")


def test_screens_windows_and_focus(desk_input):
    desk, app, rec, v = desk_input
    ns, display = desk.m.ns, app.display

    # The screens as the viewer sees them: by x, the primary one marked.
    # No capture stream has come, so none is shown yet.
    screens = [{"x": 0, "y": 0, "w": 1920, "h": 1080}, {"x": 1920, "y": 0, "w": 1920, "h": 1080, "primary": True}]
    v.send(t="multi")
    v.next(lambda m: m == {"t": "multi"})
    assert v.next(lambda m: m.get("t") == "view") == {"t": "view", "screens": screens, "sel": -2, "streams": None,
                                                       "waiting": False}
    v.send(t="screen", i=0)
    assert v.next(lambda m: m.get("t") == "view") == {"t": "view", "screens": screens, "sel": 0, "streams": None,
                                                       "waiting": True}

    wm = ns.spawn([ENV, f"DISPLAY={display}", f"HOME={app.home}", OPENBOX, "--sm-disable"], name="openbox")
    title = "Velmora input test \u2014 notes"
    win, wid = x11probe.window(ns, display, title)

    def listed():
        v.send(t="windows")
        m = v.next(lambda m: m.get("t") == "windows")
        return [w for w in m["list"] if w["id"] == wid]

    try:
        entry = netrig.wait_until(listed, timeout=30, what="the window in the windows message")
    except AssertionError as e:
        # What the list is made from: the window manager's list and the window's own properties.
        xprop = lambda *a: ns.run(ENV, f"DISPLAY={display}", "/usr/bin/xprop", *a).stdout
        raise AssertionError(f"{e}\nroot: {xprop('-root')}\nwindow: {xprop('-id', hex(wid))}") from None
    assert entry == [{"id": wid, "title": title, "app": "vintrel-x11-test"}]
    since = win.mark()
    v.send(t="focus", id=wid)
    win.wait_for_line(r'"focus":true', timeout=20, since=since)
    active = ns.run(ENV, f"DISPLAY={display}", "/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW").stdout
    assert active.strip().endswith(hex(wid)), active
    wm.stop()


def threads_of(pid):
    """The threads of a process now; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# Well under what a thread per copy, report and send made of such a flood
# (hundreds to thousands): the app's own threads, a session's, and the
# clipboard's few workers.
MOST_THREADS = 150
CLIP_FLOOD = 3000


def test_a_flood_of_clipboard_texts_keeps_the_app_bounded(desk_input, mesh):
    """A viewer sends thousands of "clip" messages in a few seconds: each
    lands on desk's clipboard, which the shared clipboard then shares with
    laptop and reports to the history. The app's threads stay bounded (the
    newest copy waiting takes the place of older ones), and the app runs on
    and still answers."""
    desk, app, rec, v = desk_input
    laptop = mesh.nodes["laptop"]
    pid = app.proc.pid
    before = threads_of(pid)
    most = [before]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            most[0] = max(most[0], threads_of(pid))
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        start = time.monotonic()
        for i in range(CLIP_FLOOD):
            v.send(t="clip", text=f"copy {i} " + "x" * 100)
        # The pong comes once the host has taken every clip before it.
        v.sync(CLIP_FLOOD)
        took = time.monotonic() - start
        # The clipboard's work goes on after the messages, until the newest
        # copy has reached laptop: the latest wins over those still waiting.
        last = f"copy {CLIP_FLOOD - 1} " + "x" * 100
        netrig.wait_until(lambda: run_cli(laptop, "clipboard", "paste").stdout == last, timeout=60,
                          what="the newest copy on laptop")
    finally:
        stop.set()
        watcher.join()
        print(f"{before} threads before the clips, at most {most[0]}")
    print(f"{CLIP_FLOOD} clips in {took:.1f} s")
    assert app.proc.running, "the app ended"
    assert most[0] < MOST_THREADS, f"the app went up to {most[0]} threads"
    v.sync(CLIP_FLOOD + 1)
    assert "terminate" not in app.proc.output() and "system_error" not in app.proc.output()
