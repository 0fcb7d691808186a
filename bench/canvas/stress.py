"""How often the app window's page dies while it draws video into a 2D
canvas the way the remote-desktop viewer does. Run it through
bench/canvas/stress.sh (root; builds what it needs).

Each copy is the real `Velmora` under its own Xvfb (the machine's only GL
is Mesa's software rasterizer there), driven through WebKitWebDriver. Two
short H.264 clips (1024x768 and 576x432, made by ffmpeg, Annex B) go to the
page, which decodes both over and over with two WebCodecs `VideoDecoder`s
(GStreamer's) and draws every frame with `drawImage` into one canvas tiling
both (1600x768, the viewer's two monitors side by side), resizing the
canvas every half second and drawing it into a thumbnail, while the window
changes size every second. Several copies run at once, optionally beside
`stress-ng` on every core.

A copy whose page dies (its web process ended: the app's log says so) is
counted and started afresh until its time is up. At the end it prints, per
binary: copies, seconds, frames drawn, web-process crashes, and the kernel's
trap lines for WebKit's processes seen meanwhile (they are the machine's).
Cores stay in the copies' log folders with --keep.

Measured on the 8-core machine, five copies, no stress-ng (the machine
was otherwise busy, load 25-37): with the canvas drawn on the GPU through
llvmpipe, 4 web-process crashes in 3,600 copy-seconds (125,698 frames),
each an invalid-opcode trap in Skia's GPU resource cache, on the main or
the compositor thread; with it drawn on the CPU, none in 2,400
copy-seconds (160,234 frames).

    stress.py --build-dir DIR [--binary PATH ...] [--copies 3] [--seconds 120] [--load] [--keep DIR]
"""

from __future__ import annotations

import argparse
import base64
import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import desktop  # noqa: E402
import netrig  # noqa: E402

# Starts the load in the page and returns at once; window.__stress counts.
STRESS_JS = r"""
const done = arguments[arguments.length - 1];
const clips = arguments[0];
// Any media call before the encoder's first one (see the desktop notes).
document.createElement('video').canPlayType('video/mp4');
const st = window.__stress = {frames: 0, errors: [], resizes: 0, ready: false};
const view = document.createElement('canvas');
view.width = 1600; view.height = 768;
view.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:99999;background:#000';
document.body.appendChild(view);
const g = view.getContext('2d');
const tiles = [{x: 0, y: 0, w: 1024, h: 768}, {x: 1024, y: 0, w: 576, h: 432}];

// The clips: Annex B access units (base64) with their key flags, decoded
// without a description as the viewer does.
function clip(c) {
  const chunks = c.units.map(([key, b64]) => ({type: key ? 'key' : 'delta',
    data: Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))}));
  return {config: {codec: c.codec}, chunks};
}

function play(c, tile) {
  let i = 0, ts = 0;
  const dec = new VideoDecoder({
    output: (f) => {
      try {
        g.drawImage(f, tile.x, tile.y, tile.w, tile.h);
        st.frames++;
      } finally {
        f.close();
      }
    },
    error: (e) => st.errors.push('decoder: ' + e),
  });
  dec.configure(Object.assign({}, c.config, {optimizeForLatency: true}));
  const feed = () => {
    if (dec.state !== 'configured') return;
    while (dec.decodeQueueSize < 3) {
      const k = c.chunks[i];
      dec.decode(new EncodedVideoChunk({type: k.type, timestamp: ts, data: k.data}));
      ts += 16666;
      i = (i + 1) % c.chunks.length;
    }
  };
  dec.ondequeue = feed;
  feed();
  setInterval(feed, 10);
}

(async () => {
  const a = clip(clips[0]), b = clip(clips[1]);
  play(a, tiles[0]);
  play(b, tiles[1]);
  st.ready = true;
  const sizes = [[1600, 768], [1280, 614], [1600, 768], [800, 384]];
  // A thumbnail of the view, as the viewer keeps of its screens.
  const thumb = document.createElement('canvas');
  thumb.width = 160; thumb.height = 77;
  thumb.style = 'position:fixed;right:0;bottom:0;z-index:100000';
  document.body.appendChild(thumb);
  setInterval(() => thumb.getContext('2d').drawImage(view, 0, 0, thumb.width, thumb.height), 200);
  setInterval(() => {
    const [w, h] = sizes[st.resizes++ % sizes.length];
    view.width = w; view.height = h;
    g.setTransform(w / 1600, 0, 0, h / 768, 0, 0);
    g.fillStyle = '#000';
    g.fillRect(0, 0, 1600, 768);
  }, 500);
})().catch((e) => st.errors.push('setup: ' + e));
done(true);
"""

FFMPEG = "/usr/bin/ffmpeg"
GONE = re.compile(rb"window: the page's web process ended")
# Crashes in WebKit's web processes (the trapping thread's name comes first:
# the main thread, the compositor, a painting worker).
TRAP = re.compile(r"(traps|segfault|general protection).*(webkit|swrast|gallium)", re.I)


def make_clip(size: str, folder: Path) -> dict:
    """Two seconds of ffmpeg's test picture as H.264 Baseline, Annex B, one
    access unit per chunk (split at the access unit delimiters)."""
    out = folder / f"clip-{size}.h264"
    subprocess.run([FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30",
                    "-t", "2", "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "30",
                    "-bf", "0", "-x264-params", "aud=1", "-f", "h264", str(out)], check=True)
    data = out.read_bytes()
    starts = [m.start() for m in re.finditer(rb"\x00\x00\x00\x01\x09", data)] + [len(data)]
    units = []
    for a, b in zip(starts, starts[1:]):
        au = data[a:b]
        key = any((au[m.end()] & 0x1F) == 5 for m in re.finditer(rb"\x00\x00\x01", au) if m.end() < len(au))
        units.append([key, base64.b64encode(au).decode()])
    return {"codec": "avc1.42C01F" if size != "1024x768" else "avc1.42C020", "units": units}


def kernel_lines(since: float = 0.0) -> tuple[float, list[str]]:
    """The kernel's lines stamped after since (seconds since boot), and the
    last stamp. The ring buffer drops old lines, so lines are told apart by
    their stamps, not their count."""
    r = subprocess.run(["dmesg"], capture_output=True, text=True)
    last, out = since, []
    for ln in r.stdout.splitlines():
        m = re.match(r"\[\s*(\d+\.\d+)\]", ln)
        if not m:
            continue
        t = float(m.group(1))
        last = max(last, t)
        if t > since:
            out.append(ln)
    return last, out


def episode(binary: str, clips: list, deadline: float, workdir: Path) -> dict:
    """One app window under load until deadline or until its page dies."""
    rig = netrig.Rig(workdir)
    out = {"frames": 0, "gone": 0, "errors": [], "seconds": 0.0}
    start = time.monotonic()
    try:
        topo = netrig.Topology(rig)
        m = topo.add("a")
        desk = desktop.Desktop(rig, m.ns, workdir / "desk")
        desk.binary = binary
        page = desk.open()
        page.wait_text(".titlebar")
        page.script_async(STRESS_JS, clips)
        last = 0
        win = desk.app_window()
        sizes = [(1280, 700), (1600, 900), (900, 600), (1400, 768)]
        tick = 0
        while time.monotonic() < deadline:
            time.sleep(1)
            # The window grows and shrinks as the viewer's fits its screens.
            tick += 1
            desk.x(desktop.XDOTOOL, "windowsize", win, *sizes[tick % len(sizes)], check=False)
            try:
                got = page.script("return window.__stress || null;")
            except Exception as e:  # the session went with the page
                out["errors"].append(f"webdriver: {type(e).__name__}: {str(e).splitlines()[0][:160]}")
                break
            if got is None:
                out["errors"].append("the page was shown again (its stress state is gone)")
                break
            last = got["frames"]
            if got["errors"]:
                out["errors"].extend(got["errors"][:3])
                break
        out["frames"] = last
        # The app's words, from its log (the driver's, which holds the app's output).
        time.sleep(1)
        out["gone"] = len(GONE.findall(Path(desk.driver.log_path).read_bytes()))
        try:
            page.quit()
        except Exception:
            pass
    finally:
        out["seconds"] = time.monotonic() - start
        rig.close()
    out["cores"] = [str(p) for p in (workdir / "logs").glob("core*")]
    return out


def copy_run(args) -> dict:
    binary, seconds, workdir, clips = args
    deadline = time.monotonic() + seconds
    total = {"frames": 0, "gone": 0, "episodes": 0, "errors": [], "cores": []}
    n = 0
    while time.monotonic() < deadline - 10:
        d = Path(workdir) / f"ep{n}"
        d.mkdir(parents=True)
        try:
            r = episode(binary, clips, deadline, d)
        except Exception as e:
            total["errors"].append(f"episode: {type(e).__name__}: {e}"[:300])
            n += 1
            continue
        n += 1
        total["episodes"] += 1
        for k in ("frames", "gone"):
            total[k] += r[k]
        total["errors"].extend(r["errors"])
        total["cores"].extend(r["cores"])
    return total


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--binary", action="append", help="Velmora binaries to compare (default: the build's)")
    ap.add_argument("--copies", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--load", action="store_true", help="stress-ng on every core beside the copies")
    ap.add_argument("--keep", help="keep the copies' logs in this folder")
    a = ap.parse_args()
    os.environ["VINTREL_BUILD_DIR"] = str(Path(a.build_dir).resolve())
    binaries = a.binary or [str(desktop.velmora())]
    reason = desktop.unavailable_reason() or netrig.unavailable_reason()
    if reason:
        print(f"stress: can't run: {reason}", file=sys.stderr)
        return 2
    load = None
    if a.load:
        if not shutil.which("stress-ng"):
            print("stress: --load needs stress-ng (apt-get install stress-ng)", file=sys.stderr)
            return 2
        load = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count()), "--cpu-load", "50", "--quiet"])
    base = Path(a.keep) if a.keep else Path(tempfile.mkdtemp(prefix="canvas-stress-"))
    base.mkdir(parents=True, exist_ok=True)
    try:
        clips = [make_clip(size, base) for size in ("1024x768", "576x432")]
        for b in binaries:
            before, _ = kernel_lines()
            work = [(b, a.seconds, str(base / f"{Path(b).name}-{i}-{int(time.time())}"), clips)
                    for i in range(a.copies)]
            with multiprocessing.Pool(a.copies) as pool:
                res = pool.map(copy_run, work)
            traps = [ln for ln in kernel_lines(before)[1] if TRAP.search(ln)]
            summary = {
                "binary": b, "copies": a.copies, "seconds": a.seconds, "load": a.load,
                "episodes": sum(r["episodes"] for r in res), "frames": sum(r["frames"] for r in res),
                "gone": sum(r["gone"] for r in res), "traps": len(traps),
                "cores": sum(len(r["cores"]) for r in res),
            }
            print(json.dumps(summary), flush=True)
            for ln in traps[:10]:
                print("  kernel:", ln, flush=True)
            errs = [e for r in res for e in r["errors"]]
            for e in errs[:10]:
                print("  seen:", e, flush=True)
    finally:
        if load:
            load.terminate()
            load.wait()
        if not a.keep:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
