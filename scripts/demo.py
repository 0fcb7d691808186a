"""The demo: three machines in network namespaces join one mesh through the
development server, and every one pings every other one.

Run it through scripts/demo, which installs and builds what is missing first.

    demo.py --build-dir DIR [--keep] [--workdir DIR]
    demo.py --down
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import netrig  # noqa: E402
from mesh import Mesh, MeshError, format_matrix  # noqa: E402

# Namespaces of the demo are named vdemo-<machine>: short enough to type, and
# left alone by the test rig's sweep of dead runs (which only takes vr-*).
TAG = "vdemo"
DEFAULT_WORKDIR = Path("/tmp/vintrel-demo")

MACHINES = [
    # name, NAT kind, outgoing UDP blocked
    ("open", None, False),
    ("nat", "masquerade", False),
    ("blocked", None, True),
]


def say(msg: str = "") -> None:
    print(msg, flush=True)


def step(msg: str) -> float:
    print(f"==> {msg}", flush=True)
    return time.monotonic()


def demo_namespaces() -> list[str]:
    out = subprocess.run([netrig.IP, "netns", "list"], capture_output=True, text=True).stdout
    names = [line.split(" ", 1)[0] for line in out.splitlines()]
    return [n for n in names if n.startswith(TAG + "-")]


def kept_demo_running() -> bool:
    """Whether a demo kept with --keep still has programs running."""
    return any(subprocess.run([netrig.IP, "netns", "pids", n], capture_output=True, text=True).stdout.strip()
               for n in demo_namespaces())


def tear_down_kept() -> bool:
    """Stops the programs of a demo kept with --keep and removes its namespaces."""
    names = demo_namespaces()
    if not names:
        return False
    for name in names:
        pids = subprocess.run([netrig.IP, "netns", "pids", name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGTERM)  # the services remove their token files and tunnels
            except (ProcessLookupError, ValueError):
                pass
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and any(
            subprocess.run([netrig.IP, "netns", "pids", n], capture_output=True, text=True).stdout.strip()
            for n in names):
        time.sleep(0.2)
    for name in names:
        netrig._kill_netns(name)
    return True


def on_term(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")  # the same clean-up as Ctrl-C


def main() -> int:
    ap = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=REPO / "build")
    ap.add_argument("--workdir", type=Path, default=DEFAULT_WORKDIR,
                    help=f"state folders and logs (default {DEFAULT_WORKDIR}; emptied first)")
    ap.add_argument("--keep", action="store_true", help="leave the machines running at the end")
    ap.add_argument("--down", action="store_true", help="stop a demo left running with --keep, and exit")
    args = ap.parse_args()

    if os.geteuid() != 0:
        say("demo: run it as root (sudo scripts/demo): it creates network namespaces")
        return 1
    if args.down:
        say("Stopped the kept demo and removed its namespaces." if tear_down_kept() else "No demo is running.")
        return 0
    if kept_demo_running():
        say("demo: a demo kept with --keep is running (namespaces " + ", ".join(demo_namespaces()) + "): use its "
            "machines, or stop it first with `sudo scripts/demo --down`")
        return 1
    if tear_down_kept():
        say("(removed the namespaces of a demo that ended without cleaning up)")

    os.environ["VINTREL_BUILD_DIR"] = str(args.build_dir.resolve())
    reason = netrig.unavailable_reason()
    if reason:
        say(f"demo: {reason}")
        return 1
    shutil.rmtree(args.workdir, ignore_errors=True)
    args.workdir.mkdir(parents=True)

    signal.signal(signal.SIGTERM, on_term)
    rig = netrig.Rig(args.workdir)
    rig.tag = TAG
    mesh = None
    kept = False
    try:
        t = step("Starting the development server: coordination, relay and STUN in one process")
        mesh = Mesh(rig, args.workdir)
        ds = mesh.ds
        say(f"    coordination {ds.url}   relay {ds.relay_url}   STUN {' '.join(ds.stun_servers)}")
        say(f"    (namespace {mesh.server.ns.name}, {time.monotonic() - t:.1f}s)")

        t = step("Creating three machines and starting `vintrel daemon` in each")
        for name, nat, blocked in MACHINES:
            n = mesh.add(name, nat=nat, block_udp=blocked)
            say(f"    {name:<8} {n.what}; namespace {n.m.ns.name}, service pid {n.pid}")
        say(f"    ({time.monotonic() - t:.1f}s)")

        t = step(f"Bringing each machine up: vintrel up --auth-key {mesh.auth_key[:12]}... --server {ds.url}")
        for n in mesh.nodes.values():
            r = n.up()
            out = (r.stdout + r.stderr).strip()
            say(f"    {n.name:<8} {out}")
            if r.returncode != 0:
                raise MeshError(f"`vintrel up` failed on {n.name} (exit {r.returncode}); see {n.state_dir}/daemon.log")

        t = step("Waiting until every machine reaches every other one")
        took = mesh.wait_connected(timeout=90, settle=40)
        say(f"    connected after {took:.1f}s")

        for n in mesh.nodes.values():
            step(f"vintrel status on {n.name}")
            r = n.cli("status")
            say(("    " + (r.stdout + r.stderr).rstrip().replace("\n", "\n    ")))

        step("Ping matrix between mesh addresses (3 pings each; the path as the sender's status shows it)")
        rows = mesh.ping_matrix()
        say("    " + format_matrix(rows).rstrip().replace("\n", "\n    "))
        ok = sum(1 for _, _, p, _ in rows if p.received == p.sent)
        say()
        say(f"{ok} of {len(rows)} pairs answered every ping.")
        if ok != len(rows):
            say(f"Logs: {rig.log_dir} and the daemon.log in each {args.workdir}/state-*")

        if args.keep:
            kept = True
            with netrig._live_lock:
                netrig._live_rigs.discard(rig)
            vintrel = netrig.program("cmd", "vintrel", "vintrel")
            say()
            say("The machines keep running (--keep). A shell on a machine, where `vintrel` talks to its service:")
            for n in mesh.nodes.values():
                say(f"    {n.name:<8} {n.enter_command()}")
            say("then, for example:")
            say(f"    {vintrel} status")
            say(f"    {vintrel} down; {vintrel} up")
            say(f"    ping {next(iter(mesh.nodes.values())).mesh_ip}")
            say("or one command from here:")
            first = next(iter(mesh.nodes.values()))
            say(f"    ip netns exec {first.m.ns.name} ping -c 2 {list(mesh.nodes.values())[1].mesh_ip}")
            say(f"    nsenter --target {first.pid} --mount --net -- {vintrel} status")
            say("The development server's control API (here: remove the machine blocked, which then shows "
                "\"logged out\"):")
            say(f"    ip netns exec {mesh.server.ns.name} curl -s --cacert {ds.ca_file} "
                f"-H 'Authorization: Bearer {ds.token}' -X POST {ds.control_url}/machines/blocked/remove")
            say(f"Logs: {rig.log_dir}; state folders: {args.workdir}/state-<machine>")
            say("Stop it all: scripts/demo --down")
            return 0 if ok == len(rows) else 1
        return 0 if ok == len(rows) else 1
    except MeshError as e:
        say(f"demo: {e}")
        say(f"Logs: {rig.log_dir} and the daemon.log in each {args.workdir}/state-*")
        return 1
    except KeyboardInterrupt:
        say("\ndemo: interrupted")
        return 130
    finally:
        if not kept:
            step("Tearing down: stopping the services and the server, removing the namespaces")
            if mesh is not None:
                try:
                    mesh.stop()
                except Exception as e:  # the rig still removes everything
                    say(f"    {e}")
            rig.close()
            say("    done")


if __name__ == "__main__":
    sys.exit(main())
