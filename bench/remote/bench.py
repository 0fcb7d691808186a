"""The remote desktop's capture path measured end to end beside its
yardstick, in one run. Run it through bench/remote/bench.sh (root; builds
what it needs).

Two machines of one owner (the demo's kind of topology: a devserver, the
real service on each, network namespaces); on "desk" the real `Velmora`
under Xvfb with two 1920x1080 monitors, on "laptop" a scripted viewer that
chooses the second screen, so a capture helper (Chromium running the
capture page) streams 1080p H.264 through the host and the mesh, while the
main screen's helper, started with the session, runs paused beside it
(--screen 0 shows the main screen instead: one helper). It runs twice a
round: as the viewer opens (30 fps pacing) and with the viewer's "smooth"
switch on, sent as the viewer page sends it (60 fps pacing: the capture
page encodes a frame once 0.8 of an interval has passed; at normal pacing
it holds the screen's source to 33.3 fps, whose every frame passes, where
the free-running 50-60 fps gave every second one). For each:

- frames per second the viewer receives, over a window of steady streaming;
- capture to viewer: the screen's colour is changed (xsetroot) and the time
  until the viewer receives the first frame that carries the change (on a
  still screen the frames are tiny; the one with the change stands out);
- CPU per stream: the helper's browser (its whole process group), the host
  (the app's process) and the desk's service, in % of one core;
- where the capture-to-viewer time goes: the changed frame's arrival at the
  host's capture socket (seen on desk's loopback) splits it into the
  browser's part (capture, pacing, encoding, sending) and the rest (the
  host, the mesh, the viewer's receiving).

With VINTREL_BENCH_PERF=DIR set, perf records the helper, the host and the
service during each steady window of ours (DIR/ours-N.data, DIR/smooth-N.data).

With VINTREL_BENCH_PROBE=1 set, the helpers get a debugging port and
bench/remote/probe.js is evaluated in the streaming helper's page: the
round's line then carries, for the steady window, the frames the page read
from its track and their spacing, the frames it encoded and why it passed
over the others (pacing, or the encoder's queue full), the time from
encode() to the chunk going out (from an empty queue and behind others),
and the spacing of the chunks sent.

The yardstick, measured in the same run on the same screen: Chromium's own
capture alone (bench/remote/yardstick.html, no encoding, nothing sent on):
the frames per second it gets, the time from the colour change until a
captured frame shows it, and its CPU. Rounds alternate the two, one at a
time, and medians are shown.

    bench.py --build-dir DIR [--seconds 10] [--rounds 2]
"""

from __future__ import annotations

import json
import os
import platform
import queue
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench" / "mesh"))

import netrig  # noqa: E402
from benchkit import bench_args, log, ready  # noqa: E402
from mesh import Mesh  # noqa: E402
from test_capture import CHROMIUM, WIDTH, HEIGHT, chromium_leaders, groups_alive, x_tool  # noqa: E402
from test_drop_clipboard import up_all  # noqa: E402
from test_remote_host import APP_ORIGIN, PORT, PYTHON, HostApp  # noqa: E402

PERF = "/usr/bin/perf"
PROBE_JS = Path(__file__).resolve().parent / "probe.js"
XRANDR = "/usr/bin/xrandr"
XSETROOT = "/usr/bin/xsetroot"
YARDSTICK = Path(__file__).resolve().parent / "yardstick.html"
# Fresh colours, one per change, far apart in every channel pair.
COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255)]
CHANGES = 6
SETTLE = 3.0  # seconds of streaming before a measurement window
GOALS = {"fps": 30, "latency_ms": 80, "host_cpu": 5}

# The viewer: multi-stream framing, screen 2; every frame of the shown
# stream is timed on arrival and printed as {"k", "recv", "len", "key"}.
VIEWER = r"""
import asyncio, json, sys, time
import websockets

async def main(url, origin):
    async with websockets.connect(url, origin=origin, open_timeout=30, close_timeout=2, max_size=None) as ws:
        print(await ws.recv(), flush=True)
        await ws.send(json.dumps({"t": "multi"}))
        await ws.send(json.dumps({"t": "screen", "i": int(sys.argv[3])}))
        if sys.argv[4] == "smooth":
            await ws.send(json.dumps({"t": "quality", "smooth": True}))
        k = 0
        async for m in ws:
            if isinstance(m, str):
                print(m, flush=True)
            elif len(m) > 2:
                print(json.dumps({"k": k, "recv": time.time(), "len": len(m) - 2, "key": m[0] == 1}), flush=True)
                k += 1

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""

# Desk's loopback: the arrival of each capture-socket packet to the port
# in argv[1] with a payload over 300 bytes, as {"lo", "len"}.
SNIFFER = r"""
import json, socket, struct, sys, time
port = int(sys.argv[1])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("lo", 0))
print("ready", flush=True)
while True:
    pkt, addr = s.recvfrom(1 << 18)
    t = time.time()
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    ip = pkt[14:]
    if len(ip) < 40 or ip[9] != 6:
        continue
    ihl = (ip[0] & 15) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    tcp = ip[ihl:]
    if struct.unpack("!H", tcp[2:4])[0] != port:
        continue
    n = total - ihl - (tcp[12] >> 4) * 4
    if n > 300:
        print(json.dumps({"lo": t, "len": n}), flush=True)
"""

# The yardstick's server: serves its page and prints the page's events.
YARD_SERVER = r"""
import asyncio, http, sys
import websockets
from websockets.server import serve

page = open(sys.argv[1], "rb").read()

async def process_request(path, headers):
    if path.startswith("/events"):
        return None
    return http.HTTPStatus.OK, [("Content-Type", "text/html")], page

async def handler(ws, path):
    async for m in ws:
        print(m, flush=True)

async def main():
    async with serve(handler, "127.0.0.1", int(sys.argv[2]), process_request=process_request):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main())
"""


# In desk's namespace: attaches to the capture page of the browser whose
# profile is argv[1] (its debugging port from DevToolsActivePort), evaluates
# argv[2] there and prints {"installed"}; then for each line read, the
# page's figures since the last one as {"probe"}.
PROBE = r"""
import asyncio, json, sys, time, urllib.request
from pathlib import Path
import websockets

async def main(profile, js):
    deadline = time.monotonic() + 60
    page = None
    while page is None:
        if time.monotonic() > deadline:
            raise SystemExit("no capture page to probe")
        try:
            port = int((Path(profile) / "DevToolsActivePort").read_text().split()[0])
            ts = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5))
            page = next((t for t in ts if t.get("type") == "page" and "/capture" in t.get("url", "")), None)
        except (OSError, ValueError, IndexError):
            pass
        if page is None:
            await asyncio.sleep(0.2)
    async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None, close_timeout=1) as ws:
        n = 0

        async def evaluate(expr):
            nonlocal n
            n += 1
            await ws.send(json.dumps({"id": n, "method": "Runtime.evaluate",
                                      "params": {"expression": expr, "returnByValue": True}}))
            while True:
                m = json.loads(await ws.recv())
                if m.get("id") == n:
                    return m.get("result", {}).get("result", {}).get("value")

        print(json.dumps({"installed": await evaluate(js), "url": page["url"]}), flush=True)
        loop = asyncio.get_running_loop()
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            what = "chunks()" if line.strip() == "chunks" else "take()"
            print(json.dumps({"probe": json.loads(await evaluate(f"JSON.stringify(globalThis.__probe.{what})"))}),
                  flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


class Probe:
    """probe.js in every helper of a session; take() returns the figures of
    the one that encoded (the shown stream's)."""

    def __init__(self, desk, leaders: dict):
        self.procs = []
        self.urls = []
        for line in leaders.values():
            m = re.search(r"--user-data-dir=(\S+)", line)
            if not m:
                continue
            p = subprocess.Popen(["/usr/bin/ip", "netns", "exec", desk.m.ns.name, PYTHON, "-c", PROBE, m.group(1),
                                  PROBE_JS.read_text()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
            lines = Lines(p)
            got = lines.wait(lambda m: isinstance(m, dict) and "installed" in m, 60, "the probe in a helper")
            self.procs.append((p, lines))
            self.urls.append(got["url"])

    def _ask(self, what: str) -> list:
        out = []
        for p, lines in self.procs:
            p.stdin.write(what + "\n")
            p.stdin.flush()
            out.append(lines.wait(lambda m: isinstance(m, dict) and "probe" in m, 30, "the probe's figures")["probe"])
        return out

    def take(self) -> dict:
        got = self._ask("take")
        i = max(range(len(got)), key=lambda i: got[i].get("encoded_fps", 0))
        # The page's query names the stream.
        return dict(got[i], page=self.urls[i].split("?", 1)[-1])

    def split(self, hits: list) -> dict:
        """Where each colour change's time went, from hits of (changed,
        arrival at the viewer, length): to the encoder (the screen's capture
        and the pacing), in the encoder, and from the chunk's sending to the
        viewer (the host, the mesh, the viewer)."""
        chunks = [c for got in self._ask("chunks") for c in got]
        parts = {"to_encoder_ms": [], "encode_ms": [], "sent_to_viewer_ms": []}
        for changed, recv, n in hits:
            c = next((c for c in chunks if c["len"] == n and c["sent"] >= 1000 * changed), None)
            if c:
                parts["to_encoder_ms"].append(c["enc"] - 1000 * changed)
                parts["encode_ms"].append(c["sent"] - c["enc"])
                parts["sent_to_viewer_ms"].append(1000 * recv - c["sent"])
        return {k: round(statistics.median(v), 1) if v else None for k, v in parts.items()}

    def close(self):
        for p, _ in self.procs:
            p.kill()
            p.wait()


def near(rgb, want, tol=64) -> bool:
    return all(abs(a - b) < tol for a, b in zip(rgb, want))


def pixel(m: dict) -> tuple[int, int, int]:
    """The first pixel of a 2x2 block the yardstick read (planes as its
    layout says), as RGB."""
    px, fmt, layout = m["px"], m["format"], m["layout"]
    if fmt in ("RGBA", "RGBX"):
        return tuple(px[0:3])
    if fmt in ("BGRA", "BGRX"):
        return px[2], px[1], px[0]
    yv = px[layout[0]["offset"]]
    if fmt == "NV12":
        u, v = px[layout[1]["offset"]], px[layout[1]["offset"] + 1]
    else:  # I420
        u, v = px[layout[1]["offset"]], px[layout[2]["offset"]]
    c, d, e = yv - 16, u - 128, v - 128
    clamp = lambda x: max(0, min(255, round(x)))  # noqa: E731
    return clamp(1.164 * c + 1.596 * e), clamp(1.164 * c - 0.392 * d - 0.813 * e), clamp(1.164 * c + 2.017 * d)


def cpu_secs(pids) -> float:
    total = 0
    for p in pids:
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


class Lines:
    """A process's output lines in a queue (JSON where they are JSON)."""

    def __init__(self, popen):
        self.p = popen
        self.q = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            line = line.strip()
            if line:
                try:
                    self.q.put(json.loads(line))
                except ValueError:
                    self.q.put(line)

    def drain(self) -> list:
        out = []
        while True:
            try:
                out.append(self.q.get_nowait())
            except queue.Empty:
                return out

    def wait(self, pred, timeout: float, what: str):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                m = self.q.get(timeout=0.2)
            except queue.Empty:
                continue
            if pred(m):
                return m
        raise SystemExit(f"bench: no {what} within {timeout} s")


def measure(app, lines: Lines, frames_of, seen_at, pids_of, seconds: int, profile: str = "", probe=None) -> dict:
    """One window of steady streaming (fps and CPU), then colour changes
    (latency). frames_of(msgs) counts frames in a batch of lines;
    seen_at(msgs, colour, changed) is the first arrival time showing colour.
    With profile, perf records every measured process into that file; with
    probe, its figures of the window come back as "probe"."""
    time.sleep(SETTLE)
    if probe:
        probe.take()
    lines.drain()
    pids = pids_of()
    rec = None
    if profile:
        every = ",".join(str(p) for v in pids.values() for p in v)
        rec = subprocess.Popen([PERF, "record", "-q", "-g", "-F", "499", "-o", profile, "-p", every, "--", "sleep",
                                str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    c0 = {k: cpu_secs(v) for k, v in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    got = lines.drain()
    dt = time.monotonic() - t0
    res = {"fps": frames_of(got) / dt}
    res.update({f"cpu_{k}": 100 * (cpu_secs(v) - c0[k]) / dt for k, v in pids.items()})
    if probe:
        res["probe"] = probe.take()
    if rec:
        rec.wait()
    lat = []
    for i in range(CHANGES):
        colour = COLOURS[i % len(COLOURS)]
        lines.drain()
        changed = time.time()
        x_tool(app, XSETROOT, "-solid", "#%02x%02x%02x" % colour)
        deadline = time.monotonic() + 5
        batch = []
        while time.monotonic() < deadline:
            batch += lines.drain()
            t = seen_at(batch, colour, changed)
            if t is not None:
                lat.append(1000 * (t - changed))
                break
            time.sleep(0.01)
        time.sleep(0.5)
    res["latency_ms"] = statistics.median(lat) if lat else float("nan")
    res["latency_seen"] = f"{len(lat)}/{CHANGES}"
    return res


def capture_port(leaders: dict) -> int:
    """The capture server's port, from the launch page in a helper's profile
    (its command line holds no address of the host)."""
    for line in leaders.values():
        if (d := re.search(r"--user-data-dir=(\S+)", line)) and \
                (m := re.search(r"url=http://127\.0\.0\.1:(\d+)/", Path(d.group(1), "launch.html").read_text())):
            return int(m.group(1))
    raise SystemExit("bench: no capture helper's address")


def ours(app, desk, laptop, profiles: str, seconds: int, profile: str = "", screen: int = 1,
         smooth: bool = False) -> dict:
    # The app's own work without a session (its window, the status poll).
    c0, t0 = cpu_secs([app.proc.pid]), time.monotonic()
    time.sleep(seconds)
    idle = 100 * (cpu_secs([app.proc.pid]) - c0) / (time.monotonic() - t0)
    v = subprocess.Popen(["/usr/bin/ip", "netns", "exec", laptop.m.ns.name, PYTHON, "-c", VIEWER,
                          f"ws://{desk.mesh_ip}:{PORT}/remote/v0/connect", APP_ORIGIN, str(screen),
                          "smooth" if smooth else "normal"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = Lines(v)
    probe = None
    try:
        lines.wait(lambda m: isinstance(m, dict) and m.get("t") == "accepted", 60, "acceptance")
        lines.wait(lambda m: isinstance(m, dict) and "k" in m, 180, "a frame of the helper")
        leaders = chromium_leaders(profiles)
        sniff = subprocess.Popen(["/usr/bin/ip", "netns", "exec", desk.m.ns.name, PYTHON, "-c", SNIFFER,
                                  str(capture_port(leaders))], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
        lo = Lines(sniff)
        lo.wait(lambda m: m == "ready", 30, "the loopback sniffer")
        if os.environ.get("VINTREL_BENCH_PROBE"):
            probe = Probe(desk, leaders)
        to_host = []

        def pids():
            return {"helper": groups_alive(list(leaders)), "host": [app.proc.pid], "service": [desk.pid]}

        still = []
        hits = []

        def frames(ms):
            sizes = [m["len"] for m in ms if isinstance(m, dict) and "k" in m]
            still.append(statistics.median(sizes) if sizes else 0)
            return len(sizes)

        def seen(ms, _colour, changed):
            # The encoder often makes the change a key frame of its own; the
            # periodic one (every 10 s) rarely falls into the wait.
            big = max(400, 4 * still[-1])
            m = next((m for m in ms if isinstance(m, dict) and "k" in m and m["len"] > big), None)
            t = m["recv"] if m else None
            if t is not None:
                hits.append((changed, t, m["len"]))
                at = next((m["lo"] for m in lo.drain() if isinstance(m, dict) and m["lo"] >= changed and
                           m["len"] > big), None)
                if at is not None and at <= t:
                    to_host.append(1000 * (at - changed))
            return t

        res = measure(app, lines, frames, seen, pids, seconds, profile, probe)
        res["cpu_app_idle"] = idle
        res["to_host_ms"] = statistics.median(to_host) if to_host else float("nan")
        if probe:
            res["probe_change"] = probe.split(hits)
        return res
    finally:
        if probe:
            probe.close()
        if "sniff" in locals():
            sniff.kill()
            sniff.wait()
        v.kill()
        v.wait()
        netrig.wait_until(lambda: not chromium_leaders(profiles), timeout=30, what="the session's helper gone")


def yardstick(app, desk, work: Path, seconds: int) -> dict:
    ns = desk.m.ns
    port = 47800
    srv = subprocess.Popen(["/usr/bin/ip", "netns", "exec", ns.name, PYTHON, "-c", YARD_SERVER, str(YARDSTICK),
                            str(port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = Lines(srv)
    profile = work / f"yardstick-{time.monotonic_ns()}"
    browser = None
    try:
        lines.wait(lambda m: m == "ready", 30, "the yardstick's server")
        # The helpers' own flags (x11desk/helpers_linux.cpp), the same screen.
        argv = [CHROMIUM, "--no-sandbox", "--ozone-platform=x11", f"--user-data-dir={profile}", "--no-first-run",
                "--no-default-browser-check", "--window-position=-3000,-3000", "--window-size=320,200",
                "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
                "--disable-renderer-backgrounding", "--auto-select-desktop-capture-source=Screen 1",
                f"--app=http://127.0.0.1:{port}/"]
        env = dict(app.env, PATH="/usr/bin:/bin")
        browser = subprocess.Popen(["/usr/bin/ip", "netns", "exec", ns.name, *argv], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        lines.wait(lambda m: isinstance(m, dict) and "n" in m, 180, "a frame of Chromium's own capture")

        def frames(ms):
            ns_ = [m["n"] for m in ms if isinstance(m, dict) and "n" in m]
            return (max(ns_) - min(ns_)) if len(ns_) > 1 else 0

        def seen(ms, c, _changed):
            for m in ms:
                if isinstance(m, dict) and "px" in m and near(pixel(m), c):
                    return m["t"] / 1000
            return None

        return measure(app, lines, frames, seen, lambda: {"helper": groups_alive([browser.pid])}, seconds)
    finally:
        if browser:
            os.killpg(browser.pid, 9)
            browser.wait()
        srv.kill()
        srv.wait()


def table(res: dict, rounds: int) -> str:
    o, y, sm = res["ours"], res["yardstick"], res["smooth"]

    def ratio(a, b):
        return f"{a / b:.2f}" if b else "-"

    rows = [
        ("frames per second at 1080p", f"{o['fps']:.1f}", f"{y['fps']:.1f}", ratio(o["fps"], y["fps"]),
         f">= {GOALS['fps']}"),
        ("capture to viewer, ms (median)", f"{o['latency_ms']:.0f} ({o['latency_seen']})",
         f"{y['latency_ms']:.0f} ({y['latency_seen']})", ratio(o["latency_ms"], y["latency_ms"]),
         f"< {GOALS['latency_ms']}"),
        ("  of which to the host's socket", f"{o['to_host_ms']:.0f}", "-", "", ""),
        ("smooth: frames per second", f"{sm['fps']:.1f}", f"{y['fps']:.1f}", ratio(sm["fps"], y["fps"]),
         f">= {GOALS['fps']}"),
        ("smooth: capture to viewer, ms", f"{sm['latency_ms']:.0f} ({sm['latency_seen']})",
         f"{y['latency_ms']:.0f} ({y['latency_seen']})", ratio(sm["latency_ms"], y["latency_ms"]),
         f"< {GOALS['latency_ms']}"),
        ("smooth: the host (beyond idle), % of a core", f"{sm['cpu_host'] - sm['cpu_app_idle']:.1f}", "-", "",
         f"< {GOALS['host_cpu']}"),
        ("CPU, % of a core: the browser", f"{o['cpu_helper']:.0f}", f"{y['cpu_helper']:.0f}",
         ratio(o["cpu_helper"], y["cpu_helper"]), ""),
        ("CPU, % of a core: the app, streaming", f"{o['cpu_host']:.1f}", "-", "", ""),
        ("  of which the host (beyond idle)", f"{o['cpu_host'] - o['cpu_app_idle']:.1f}", "-", "",
         f"< {GOALS['host_cpu']}"),
        ("CPU, % of a core: desk's service", f"{o['cpu_service']:.1f}", "-", "", ""),
    ]
    head = ("", "helper + host + mesh", "Chromium capture alone", "ratio", "goal")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    out = [f"Remote desktop, one 1920x1080 stream, median of {rounds} round(s):"]
    for r in [head] + rows:
        out.append("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(out)


def main() -> int:
    ap = bench_args("bench/remote/bench.sh", rounds=True)
    ap.add_argument("--screen", type=int, default=1, help="the screen the viewer shows (0: the main one)")
    args = ap.parse_args()
    build = args.build_dir.resolve()
    if not ready(build, (CHROMIUM, XRANDR, XSETROOT)):
        return 1
    print(f"Remote-desktop benchmark: {os.cpu_count()} cores, kernel {platform.release()}, load "
          f"{os.getloadavg()[0]:.1f}, {args.seconds} s windows, {args.rounds} rounds", file=sys.stderr)
    rounds = {"ours": [], "smooth": [], "yardstick": []}
    with tempfile.TemporaryDirectory(prefix="vintrel-bench-") as tmp:
        work = Path(tmp)
        rig = netrig.Rig(work)
        try:
            mesh = Mesh(rig, work)
            desk, laptop = up_all(mesh, "desk", "laptop")
            mesh.ds.set_features(["remote-desktop"])
            app = HostApp(desk, work / "desk-app", size=f"{2 * WIDTH}x{HEIGHT}x24")
            x_tool(app, XRANDR, "--setmonitor", "M2", f"{WIDTH}/508x{HEIGHT}/286+{WIDTH}+0", "none")
            x_tool(app, XRANDR, "--setmonitor", "M1", f"{WIDTH}/508x{HEIGHT}/286+0+0", "screen")
            x_tool(app, XSETROOT, "-solid", "#808080")
            app.env["VELMORA_CHROMIUM_ARGS"] = "--no-sandbox" + (
                " --remote-debugging-port=0" if os.environ.get("VINTREL_BENCH_PROBE") else "")
            peer = {}

            def laptop_seen():
                peer.update(desk.peer(laptop) or {})
                return bool(peer.get("nodeKey") and peer.get("online"))

            netrig.wait_until(laptop_seen, timeout=60, what="laptop in desk's status")
            app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
            app.start()
            netrig.wait_until(lambda: laptop.m.ns.run("/usr/bin/curl", "-sS", "-m", "5",
                                                      f"http://{desk.mesh_ip}:{PORT}/remote/v0/os",
                                                      check=False).stdout == "linux", timeout=60,
                              what="the app's host")
            profiles = str(app.home / ".local" / "state" / "Velmora" / "capture")
            for i in range(args.rounds):
                for kind in (("ours", "smooth", "yardstick") if i % 2 == 0 else ("yardstick", "smooth", "ours")):
                    perf = os.environ.get("VINTREL_BENCH_PERF", "")
                    profile = str(Path(perf) / f"{kind}-{i + 1}.data") if perf and kind != "yardstick" else ""
                    r = yardstick(app, desk, work, args.seconds) if kind == "yardstick" else \
                        ours(app, desk, laptop, profiles, args.seconds, profile, args.screen, kind == "smooth")
                    rounds[kind].append(r)
                    log(f"round {i + 1}, {kind}: " + ", ".join(
                        f"{k} {v:.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in r.items()))
        finally:
            rig.close()
    res = {}
    for kind, rs in rounds.items():
        res[kind] = {k: (statistics.median([r[k] for r in rs]) if isinstance(rs[0][k], float) else rs[-1][k])
                     for k in rs[0]}
    print(table(res, args.rounds))
    print(json.dumps({"rounds": rounds}), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
