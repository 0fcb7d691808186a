"""The desktop app on a demo machine: two machines join one mesh through the
development server, and Velmora opens on the first one ("desk"), talking to
its node service as on a real computer.

Run it through scripts/demo --app (scripts/demo-app), which installs and
builds what is missing first.

    demo_app.py --build-dir DIR [--screenshot FILE] [--workdir DIR]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import netrig  # noqa: E402
from mesh import Mesh, MeshError  # noqa: E402

TAG = "vapp"
DEFAULT_WORKDIR = Path("/tmp/vintrel-demo-app")
NSENTER = "/usr/bin/nsenter"
XVFB = "/usr/bin/Xvfb"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
XDOTOOL = "/usr/bin/xdotool"

MACHINES = [("desk", None), ("nas", "masquerade")]


def say(msg: str = "") -> None:
    print(msg, flush=True)


def on_term(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def start_xvfb(workdir: Path) -> tuple[subprocess.Popen, str]:
    for _ in range(20):
        n = random.randrange(200, 900)
        if Path(f"/tmp/.X{n}-lock").exists():
            continue
        p = subprocess.Popen([XVFB, f":{n}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=open(workdir / "xvfb.log", "w"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and p.poll() is None:
            if Path(f"/tmp/.X11-unix/X{n}").exists():
                return p, f":{n}"
            time.sleep(0.05)
        p.kill()
    raise MeshError("no free display for Xvfb")


def main() -> int:
    ap = argparse.ArgumentParser(prog="scripts/demo --app", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=REPO / "build")
    ap.add_argument("--workdir", type=Path, default=DEFAULT_WORKDIR,
                    help=f"state folders and logs (default {DEFAULT_WORKDIR}; emptied first)")
    ap.add_argument("--screenshot", type=Path, help="run on a virtual display and save a picture of the window here")
    args = ap.parse_args()

    if os.geteuid() != 0:
        say("demo: run it as root: it creates network namespaces")
        return 1
    display = os.environ.get("DISPLAY", "")
    if not args.screenshot and not display:
        say("demo: no display (DISPLAY is unset). Run it from a desktop session with sudo -E, "
            "or add --screenshot FILE to get a picture of the window instead.")
        return 1
    os.environ["VINTREL_BUILD_DIR"] = str(args.build_dir.resolve())
    reason = netrig.unavailable_reason()
    if reason:
        say(f"demo: {reason}")
        return 1
    app = netrig.program("desktop", "Velmora")
    shutil.rmtree(args.workdir, ignore_errors=True)
    args.workdir.mkdir(parents=True)

    signal.signal(signal.SIGTERM, on_term)
    rig = netrig.Rig(args.workdir)
    rig.tag = TAG
    mesh = None
    procs: list[subprocess.Popen] = []
    try:
        say("==> Starting the development server and two machines")
        mesh = Mesh(rig, args.workdir)
        for name, nat in MACHINES:
            n = mesh.add(name, nat=nat)
            r = n.up()
            if r.returncode != 0:
                raise MeshError(f"`vintrel up` failed on {name}: {(r.stdout + r.stderr).strip()}")
            say(f"    {name:<5} {n.what}: {(r.stdout + r.stderr).strip()}")
        mesh.wait_connected(timeout=90, settle=40)
        desk = mesh.nodes["desk"]

        if args.screenshot:
            xvfb, display = start_xvfb(args.workdir)
            procs.append(xvfb)
        # A D-Bus session of the app's own: the desk's service has a /run of
        # its own, where a user's session bus can't be seen.
        bus = args.workdir / "bus"
        procs.append(subprocess.Popen([DBUS_DAEMON, "--session", "--nofork", "--nopidfile",
                                       f"--address=unix:path={bus}"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        netrig.wait_until(bus.exists, timeout=10, what="the D-Bus session", error=MeshError)
        home = args.workdir / "home"
        home.mkdir()
        env = {"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus}", "HOME": str(home),
               "PATH": "/usr/bin:/bin", "LANG": os.environ.get("LANG", "C.UTF-8"), "NO_AT_BRIDGE": "1"}
        if os.environ.get("XAUTHORITY"):
            env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        say(f"==> Opening Velmora on desk (display {display}), talking to desk's service")
        log = open(args.workdir / "velmora.log", "w")
        velmora = subprocess.Popen([NSENTER, "--target", str(desk.pid), "--mount", "--net", "--", str(app)],
                                   env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(velmora)

        if args.screenshot:
            from PIL import ImageGrab

            found = subprocess.run([XDOTOOL, "search", "--sync", "--onlyvisible", "--name", "^Velmora$"],
                                   env={"DISPLAY": display}, capture_output=True, text=True, timeout=30)
            win = found.stdout.split()[0]
            geo = subprocess.run([XDOTOOL, "getwindowgeometry", "--shell", win], env={"DISPLAY": display},
                                 capture_output=True, text=True).stdout
            g = dict(line.split("=", 1) for line in geo.split())
            time.sleep(4)  # the page's first state, then the peer's path
            x, y, w, h = int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
            ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=display).save(args.screenshot)
            say(f"    the window, as it showed: {args.screenshot}")
            return 0

        say("    Close the window (or press Ctrl-C) to end the demo.")
        say(f"    Try it: nsenter --target {desk.pid} --mount --net -- {netrig.program('cmd', 'vintrel', 'vintrel')} down")
        velmora.wait()
        return 0
    except MeshError as e:
        say(f"demo: {e}")
        say(f"Logs: {rig.log_dir} and {args.workdir}")
        return 1
    except KeyboardInterrupt:
        say("\ndemo: interrupted")
        return 130
    finally:
        say("==> Tearing down")
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if mesh is not None:
            try:
                mesh.stop()
            except Exception as e:
                say(f"    {e}")
        rig.close()


if __name__ == "__main__":
    sys.exit(main())
