"""The world the forwarding benchmarks measure in: a client ("c") and an
exit node ("x") running the full node against the development server, and
a web machine on the internet holding WEB, which the client may reach only
through x. The map names x an exit node and c sends its internet traffic
through it; whether x carries it is the benchmark's to choose."""

from __future__ import annotations

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench" / "mesh"))

import netrig  # noqa: E402
from benchkit import up_all  # noqa: E402
from mesh import Mesh, Node  # noqa: E402

WEB = "198.51.100.10"


def exit_world(rig: netrig.Rig, work: Path, settle: float) -> tuple[Mesh, Node, Node, netrig.Machine]:
    """The mesh, x, c and the web machine, with c's exit node chosen."""
    mesh = Mesh(rig, work, map_hold=5)
    x, c = mesh.add("x"), mesh.add("c")
    up_all((x, c))
    mesh.wait_connected(timeout=60, settle=settle)
    web = mesh.topo.add("web")
    web.ns.add_address("lo", f"{WEB}/32")
    mesh.topo.internet.ip("route", "add", f"{WEB}/32", "via", web.ip)
    mesh.topo.block(c.m, WEB)
    mesh.ds.set_routes("x", ["0.0.0.0/0"])
    if c.cli("set", "--exit-node", "x").returncode != 0:
        raise SystemExit("bench: c can't choose x as its exit node")
    c.service.proc.wait_for_line(r"routes: sending internet traffic through exit node x", timeout=30)
    return mesh, x, c, web
