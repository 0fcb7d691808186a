# Takes: desktop
"""Screens of the desktop app's remote-desktop host captured by Chromium
helpers, end to end: the real service and `Velmora` on "desk" under Xvfb
with two monitors (xrandr --setmonitor) of different colours, left red and
right blue, and a scripted viewer on "laptop" that asks for several streams:

- choosing screen 2 starts a helper whose H.264 ffmpeg decodes to that
  monitor's colour, and "all" tiles both monitors, each stream its colour
  at its monitor's size;
- a helper whose browser was given a source name it doesn't have (its
  picker waits, idle) is stopped, logged and replaced by one that captures;
- killing the app leaves no Chromium behind within 2 s;
- the window the user types in keeps the keyboard focus while helpers
  capture (they show nothing: no window, no sharing bar), and a SIGTERM
  ends the app and its helpers within 2 s.

The app runs as root here, so the helpers' browser gets --no-sandbox
through VELMORA_CHROMIUM_ARGS, the helpers' own argument knob."""

import json
import os
import queue
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import netrig
import x11probe
from test_drop_clipboard import up_all
from test_remote_host import APP_ORIGIN, FFMPEG, MOUNT, PORT, PYTHON, HostApp, in_service, unavailable_reason

CHROMIUM = "/usr/bin/chromium"
CHROMIUM_BINARY = "/usr/lib/chromium/chromium"
FFPROBE = "/usr/bin/ffprobe"
XRANDR = "/usr/bin/xrandr"
XSETROOT = "/usr/bin/xsetroot"
WIDTH, HEIGHT = 1920, 1080
RED, BLUE = (255, 0, 0), (0, 0, 255)
SOURCE_FLAG = "--auto-select-desktop-capture-source="

# The viewer: prints every text message, writes each stream's video (from
# its first key frame on, multi-stream framing) to DIR/stream-S.h264 and
# prints a line per frame; sends what the test writes to its input.
VIEWER = r"""
import asyncio, json, os, sys
import websockets

async def main(url, origin, out):
    files, seen = {}, {}
    async with websockets.connect(url, origin=origin, open_timeout=20, close_timeout=2, max_size=None) as ws:
        loop = asyncio.get_running_loop()
        async def forward():
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    return
                await ws.send(line.strip())
        asyncio.ensure_future(forward())
        async for m in ws:
            if isinstance(m, str):
                print(m, flush=True)
                continue
            if len(m) < 3:
                continue
            kind, s = m[0], m[1]
            if s not in files:
                if kind != 1:
                    continue
                files[s] = open(os.path.join(out, f"stream-{s}.h264"), "wb")
            files[s].write(m[2:])
            files[s].flush()
            seen[s] = seen.get(s, 0) + 1
            print(json.dumps({"frame": s, "key": kind == 1, "n": seen[s]}), flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
"""

# Stands in for the browser's launcher: the first launch for stream 1 (its
# page's address ends "&screen=1") is given a source name no screen has;
# every other one, stream 0's helper (which the app's page asks for when
# the session starts, maybe first) included, is the browser as it was asked
# for.
STUCK_ONCE = """#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
if any(a.startswith("--app=") and a.endswith("&screen=1") for a in args) and not os.path.exists({mark!r}):
    open({mark!r}, "w").close()
    args = [a if not a.startswith({flag!r}) else {flag!r} + "Nowhere" for a in args]
os.execv({binary!r}, [{binary!r}, *args])
"""


def xbm_halves(path: Path, width: int, split: int):
    """A one-row bitmap whose first split pixels are set: xsetroot tiles it."""
    row = bytearray(width // 8)
    for x in range(split):
        row[x // 8] |= 1 << (x % 8)
    body = ",\n".join("   " + ", ".join(f"0x{b:02x}" for b in row[i:i + 12]) for i in range(0, len(row), 12))
    path.write_text(f"#define t_width {width}\n#define t_height 1\nstatic unsigned char t_bits[] = {{\n{body}}};\n")


def x_tool(app, *argv):
    r = subprocess.run(["/usr/bin/ip", "netns", "exec", app.node.m.ns.name, *map(str, argv)], capture_output=True,
                       text=True, timeout=30, env={"DISPLAY": app.display, "PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, f"{argv}: {r.stderr}"
    return r.stdout


def colours(path: Path) -> list[tuple[int, int, int]]:
    """The pixels of the second decoded frame scaled to 16x9."""
    r = subprocess.run([FFMPEG, "-v", "error", "-i", str(path), "-vf", "select=gte(n\\,1),scale=16:9", "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=60)
    assert r.returncode == 0 and len(r.stdout) == 16 * 9 * 3, r.stderr.decode(errors="replace")
    return [tuple(r.stdout[i:i + 3]) for i in range(0, len(r.stdout), 3)]


def frame_size(path: Path) -> list[int]:
    """The width and height of the stream's decoded pictures."""
    r = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                        "-of", "csv=p=0", str(path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [int(n) for n in r.stdout.strip().split(",")]


def mostly(pixels, want) -> bool:
    near = sum(1 for p in pixels if all(abs(a - b) < 48 for a, b in zip(p, want)))
    return near >= len(pixels) // 2


def chromium_leaders(profile_root: str) -> dict[int, str]:
    """Browser processes (not their children) whose profile is below
    profile_root, with their command lines (the browser rewrites its own, so
    the arguments may come joined by blanks). Each helper leads its process
    group; the launcher script's subshells carry its command line but
    don't."""
    out = {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            line = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            group = int((d / "stat").read_text().rsplit(")", 1)[1].split()[2])
        except (OSError, IndexError, ValueError):
            continue
        if f"--user-data-dir={profile_root}/" in line and "--type=" not in line and group == int(d.name):
            out[int(d.name)] = line
    return out


def helper_streams(profile_root: str) -> list[int]:
    """The stream of each running helper, from its page's address."""
    return sorted(int(re.search(r"&screen=(\d+)", line).group(1)) for line in chromium_leaders(profile_root).values())


def groups_alive(pgids) -> list[int]:
    """Processes in any of the process groups pgids (a helper's browser and
    every process it started share its group)."""
    out = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) in pgids:
            out.append(int(d.name))
    return out


class Viewer:
    """The scripted viewer on a machine, its lines in a queue."""

    def __init__(self, node, host_ip, out: Path):
        out.mkdir(parents=True, exist_ok=True)
        self.out = out
        self.p = subprocess.Popen(["/usr/bin/ip", "netns", "exec", node.m.ns.name, PYTHON, "-c", VIEWER,
                                   f"ws://{host_ip}:{PORT}/remote/v0/connect", APP_ORIGIN, str(out)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.views = []
        # Frames counted per stream as the viewer prints them, not as the
        # test takes lines: a test that does slow work between lines would
        # otherwise see the count lag behind what arrived.
        self.frames = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            if not line.strip():
                continue
            m = json.loads(line)
            if "frame" in m:
                self.frames[m["frame"]] = m["n"]
            self.lines.put(m)

    def send(self, msg: dict):
        self.p.stdin.write(json.dumps(msg) + "\n")
        self.p.stdin.flush()

    def next(self, timeout: float) -> dict:
        m = self.lines.get(timeout=timeout)
        if m.get("t") == "view":
            self.views.append(m)
        return m

    def until(self, pred, timeout: float, what: str) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the viewer saw no {what} within {timeout} s; views: {self.views[-3:]}")
            try:
                m = self.next(left)
            except queue.Empty:
                continue
            if pred(m):
                return m

    def frames_of(self, s: int, n: int, timeout: float):
        self.until(lambda m: self.frames.get(s, 0) >= n, timeout, f"{n} frames of stream {s}")
        return self.out / f"stream-{s}.h264"

    def close(self):
        self.p.kill()
        self.p.wait()


@pytest.fixture
def two_monitors(mesh, tmp_path):
    why = unavailable_reason()
    if why or not os.access(FFMPEG, os.X_OK) or not os.access(CHROMIUM, os.X_OK):
        pytest.fail(why or f"{FFMPEG} or {CHROMIUM} is missing (scripts/setup installs them)")
    desk, laptop = up_all(mesh, "desk", "laptop")
    mesh.ds.set_features(["remote-desktop"])
    app = HostApp(desk, tmp_path / "desk-app", size=f"{2 * WIDTH}x{HEIGHT}x24")
    # Chromium numbers its screens in this list's order: M2 (right) first.
    x_tool(app, XRANDR, "--setmonitor", "M2", f"{WIDTH}/508x{HEIGHT}/286+{WIDTH}+0", "none")
    x_tool(app, XRANDR, "--setmonitor", "M1", f"{WIDTH}/508x{HEIGHT}/286+0+0", "screen")
    xbm = tmp_path / "halves.xbm"
    xbm_halves(xbm, 2 * WIDTH, WIDTH)
    x_tool(app, XSETROOT, "-bitmap", xbm, "-fg", "red", "-bg", "blue")
    app.env["VELMORA_CHROMIUM_ARGS"] = "--no-sandbox"
    peer = {}

    def laptop_seen():
        peer.update(desk.peer(laptop) or {})
        return bool(peer.get("nodeKey") and peer.get("online"))

    netrig.wait_until(laptop_seen, timeout=60, what="laptop with its node key in desk's status")
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    yield desk, laptop, app


def start_app(desk, laptop, app):
    app.start()
    ip = desk.mesh_ip
    netrig.wait_until(lambda: laptop.m.ns.run("/usr/bin/curl", "-sS", "-m", "5", f"http://{ip}:{PORT}/remote/v0/os",
                                              check=False).stdout == "linux",
                      timeout=60, what="the app's host answering on desk's port 41115")


def multi_viewer(desk, laptop, out: Path) -> Viewer:
    v = Viewer(laptop, desk.mesh_ip, out)
    assert v.next(60) == {"t": "accepted", "viewOnly": False, "clipboard": True}
    v.send({"t": "multi"})
    v.until(lambda m: m == {"t": "multi"}, 30, '{"t":"multi"}')
    return v


def shown(view) -> dict[int, dict]:
    return {s["s"]: s.get("rect") for s in view.get("streams") or []}


def showing_frames(v, rect, n: int, timeout: float):
    """The file of the stream the latest view shows at rect, once it holds n frames."""
    def current():
        views = [m for m in v.views if not m["waiting"] and rect in shown(m).values()]
        return next(s for s, r in shown(views[-1]).items() if r == rect) if views else None

    v.until(lambda m: (s := current()) is not None and v.frames.get(s, 0) >= n, timeout,
            f"{n} frames of the stream showing {rect}")
    return v.out / f"stream-{current()}.h264"


LEFT = {"x": 0, "y": 0, "w": WIDTH, "h": HEIGHT}
RIGHT = {"x": WIDTH, "y": 0, "w": WIDTH, "h": HEIGHT}

# A browser starting on a busy machine takes many seconds to its first frame.
HELPER_WAIT = 120


def test_screens_from_helpers(two_monitors, tmp_path):
    desk, laptop, app = two_monitors
    start_app(desk, laptop, app)
    profiles = str(app.home / ".local" / "state" / "Velmora" / "capture")
    v = multi_viewer(desk, laptop, tmp_path / "viewer")
    try:
        # Screen 2 (index 1, the right monitor): a helper is started for it
        # and its stream, once its thumbnail told where it is, is shown.
        v.send({"t": "screen", "i": 1})
        view = v.until(lambda m: m.get("t") == "view" and not m["waiting"] and shown(m), HELPER_WAIT,
                       "view showing screen 2")
        assert view["sel"] == 1
        assert [s["x"] for s in view["screens"]] == [0, WIDTH]
        (right,) = shown(view).items()
        assert right[1] == RIGHT
        # Stream 0's helper may turn out to show that screen too once its
        # thumbnail comes; the view then moves to it: follow the latest view.
        assert mostly(colours(showing_frames(v, RIGHT, 10, 60)), BLUE), "screen 2 is the blue one"
        # Stream 0's own helper (the page asks for it when the session
        # starts) may run beside it.
        lines = list(chromium_leaders(profiles).values())
        assert 1 <= len(lines) <= 2 and all(f"--user-data-dir={profiles}/Screen-" in l for l in lines), lines
        # It does, once: the page asks for it whenever it loaded.
        netrig.wait_until(lambda: 0 in helper_streams(profiles), timeout=HELPER_WAIT, what="stream 0's helper")

        # Every screen: a second helper for the left one; the two tile.
        v.send({"t": "screen", "i": -1})
        view = v.until(lambda m: m.get("t") == "view" and len(shown(m)) == 2 and not m["waiting"], HELPER_WAIT,
                       "view with both screens")
        assert view["sel"] == -1
        streams = shown(view)
        assert sorted(streams.values(), key=lambda r: r["x"]) == [LEFT, RIGHT]
        for s, rect in streams.items():
            want = RED if rect == LEFT else BLUE
            video = v.frames_of(s, 10 + v.frames.get(s, 0), 60)
            assert mostly(colours(video), want), f"stream {s} at {rect}"
            # At the monitor's own size, not the headless browser's default
            # screen (800x600).
            assert frame_size(video) == [WIDTH, HEIGHT], f"stream {s} at {rect}"
        # One helper per stream: stream 0's, and those the view started
        # (stream 0 takes the first screen of the helpers' order, so the view
        # may have started another for it before its thumbnail came).
        helpers = helper_streams(profiles)
        assert helpers == sorted(set(helpers)) and 0 in helpers and set(streams) <= set(helpers), helpers
        leaders = list(chromium_leaders(profiles))
        assert len(leaders) == len(helpers)
        assert all(os.getpgid(p) == p for p in leaders), "each helper leads a process group"
        assert len(groups_alive(leaders)) > 2, "the browsers' own processes are in their groups"

        # The app killed outright: its helpers follow it at once.
        os.kill(app.proc.pid, signal.SIGKILL)
        app.proc.popen.wait(10)
        killed = time.monotonic()
        netrig.wait_until(lambda: not groups_alive(leaders), timeout=10, interval=0.05,
                          what="no Chromium of the helpers")
        # The browsers are killed at once; their exit itself (freeing a few
        # hundred MB each) takes longer on a busy machine.
        assert time.monotonic() - killed < 2 * netrig.FACTOR, \
            f"Chromium outlived the app by {2 * netrig.FACTOR:.3g} s or more"
    finally:
        v.close()


def test_a_stuck_helper_is_replaced(two_monitors, tmp_path):
    desk, laptop, app = two_monitors
    launcher = tmp_path / "chromium"
    launcher.write_text(STUCK_ONCE.format(mark=str(tmp_path / "launched"), flag=SOURCE_FLAG, binary=CHROMIUM_BINARY))
    launcher.chmod(0o755)
    in_service(desk, MOUNT, "--bind", launcher, CHROMIUM)
    start_app(desk, laptop, app)
    profiles = str(app.home / ".local" / "state" / "Velmora" / "capture")
    since = app.proc.mark()
    v = multi_viewer(desk, laptop, tmp_path / "viewer")
    try:
        v.send({"t": "screen", "i": 1})
        stuck = netrig.wait_until(lambda: [p for p, line in chromium_leaders(profiles).items()
                                           if SOURCE_FLAG + "Nowhere" in line], timeout=HELPER_WAIT,
                                  what="the first helper, given a source no screen has")[0]
        # Stopped once idle; on a loaded machine its browser may keep using
        # the processor, and then it goes at the ceiling instead.
        line = app.proc.wait_for_line(r"remote: capture helper (\d+) (?:sat idle for 10 s without connecting|"
                                      r"didn't connect within 120 s); stopped it", timeout=HELPER_WAIT, since=since)
        assert line.group(1) == "1", "the helper given the wrong name is the one stopped"
        netrig.wait_until(lambda: not os.path.exists(f"/proc/{stuck}/cmdline") or
                          Path(f"/proc/{stuck}/stat").read_text().split(") ")[-1].startswith("Z"),
                          timeout=10, what="the stuck helper gone")
        # Its replacement takes the screen it was meant to, unless stream 0
        # (the first screen of the helpers' order, as stream 1) shows it.
        view = v.until(lambda m: m.get("t") == "view" and not m["waiting"] and shown(m), HELPER_WAIT,
                       "view showing screen 2")
        (s, rect), = shown(view).items()
        assert s in (0, int(line.group(1))) and rect == RIGHT
        assert mostly(colours(v.frames_of(s, 10, 60)), BLUE)
        replacement = [p for p, line in chromium_leaders(profiles).items() if SOURCE_FLAG + "Nowhere" not in line]
        assert replacement and stuck not in replacement
        # Only the wrong name was stopped: stream 0's helper (right name) is
        # timed from its page and connected.
        stopped = [l for l in app.proc.output(since).splitlines() if "remote: capture helper" in l and "stopped it" in l]
        assert len(stopped) == 1, stopped
    finally:
        v.close()


def test_the_users_window_keeps_the_focus(two_monitors, tmp_path):
    """The helpers' browsers show nothing on the host's screen (no page
    window, no sharing bar) that could take the X focus: the window the user
    was typing in keeps it."""
    desk, laptop, app = two_monitors
    ns = desk.m.ns
    start_app(desk, laptop, app)
    win, wid = x11probe.window(ns, app.display, "notes")
    x_tool(app, "/usr/bin/xdotool", "windowfocus", "--sync", wid)
    win.wait_for_line(r'"focus":true', timeout=20)
    since = win.mark()
    v = multi_viewer(desk, laptop, tmp_path / "viewer")
    try:
        v.send({"t": "screen", "i": 1})
        v.until(lambda m: m.get("t") == "view" and not m["waiting"] and shown(m), HELPER_WAIT, "view showing screen 2")

        def bar():
            return subprocess.run(["/usr/bin/ip", "netns", "exec", ns.name, "/usr/bin/xdotool", "search",
                                   "--onlyvisible", "--name", "is sharing your screen"], capture_output=True,
                                  text=True, timeout=30, env={"DISPLAY": app.display}).stdout.split()

        assert bar() == [], "a sharing bar on the host's screen"
        assert '"focus":false' not in win.output(since), win.output(since)[-500:]
        assert x_tool(app, "/usr/bin/xdotool", "getwindowfocus").strip() == str(wid)

        # A SIGTERM ends the app at once, and its helpers with it.
        leaders = list(chromium_leaders(str(app.home / ".local" / "state" / "Velmora" / "capture")))
        assert leaders
        termed = time.monotonic()
        os.kill(app.proc.pid, signal.SIGTERM)
        app.proc.popen.wait(30)
        netrig.wait_until(lambda: not groups_alive(leaders), timeout=30, interval=0.05,
                          what="no Chromium of the helpers")
        assert time.monotonic() - termed < 2 * netrig.FACTOR, \
            f"the app or its helpers outlived a SIGTERM by {2 * netrig.FACTOR:.3g} s or more"
    finally:
        v.close()
        win.stop()
