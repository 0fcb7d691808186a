"""Three machines running the full node, for the demo, the mesh end-to-end
tests and the mesh benchmark.

A Mesh builds, on a rig's topology, a public "server" machine that runs
vintrel-devserver (coordination over HTTPS with its test authority, the
relay and two STUN servers, all in one process) and adds machines that run
`vintrel daemon`, each in a mount namespace of its own with a private /run so
that the token files of the three services never meet:

    mesh = Mesh(rig, workdir)
    a = mesh.add("open")                        # on the open internet
    b = mesh.add("nat", nat="masquerade")       # behind a masquerading NAT
    c = mesh.add("blocked", block_udp=True)     # outgoing UDP dropped: relay only
    for n in (a, b, c):
        n.up()                                  # vintrel up --auth-key ...
    mesh.wait_connected()
    print(a.cli("status").stdout)
    for row in mesh.ping_matrix(): ...

Node.cli runs `vintrel` the way a user of that machine would: inside the
service's network and mount namespaces (nsenter on the service's pid).
"""

from __future__ import annotations

import json
import re
import time
from dataclasses import dataclass
from pathlib import Path

import netrig
from devserver import Devserver
from test_daemon_localapi import NSENTER, Service, vintrel

PING = "/usr/bin/ping"

# Fixed ports on the server machine: it has a namespace of its own, so they
# clash with nothing on the host, and the demo's output reads better.
COORD_PORT = 443
RELAY_PORT = 8443
STUN_PORT = 3478


class MeshError(Exception):
    """The mesh did not reach the state asked for; the message says what is missing."""


def wait_until(pred, timeout: float, what: str, interval: float = 0.2):
    return netrig.wait_until(pred, timeout, what, interval, error=MeshError)


@dataclass
class Ping:
    sent: int
    received: int
    rtt_ms: float | None  # average round trip of the replies


class Node:
    """One machine of the mesh: its namespace, its service and its state folder."""

    def __init__(self, mesh: Mesh, machine: netrig.Machine, what: str, udp_blocked: bool = False):
        self.mesh = mesh
        self.udp_blocked = udp_blocked
        self.m = machine
        self.name = machine.name
        self.what = what
        self.state_dir = mesh.workdir / f"state-{self.name}"
        self.service: Service | None = None
        self.starts = 0

    # -- the service ------------------------------------------------------------

    def start(self) -> Node:
        """Starts `vintrel daemon` in the machine (again after stop())."""
        self.starts += 1
        name = "vintrel-daemon" if self.starts == 1 else f"vintrel-daemon-{self.starts}"
        self.service = Service(self.m.ns, self.state_dir, env=self.mesh.ds.node_env(), name=name)
        return self

    def stop(self, timeout: float = 20) -> int:
        return self.service.stop(timeout)

    @property
    def pid(self) -> int:
        return self.service.proc.pid

    def cli(self, *args, timeout: float = 90):
        """`vintrel args...` on this machine; the CompletedProcess."""
        return self.service.cli(*args, timeout=timeout)

    def snapshot(self) -> dict:
        """The service's status view (/localapi/v0/status); {} while it cannot answer."""
        try:
            return self.service.snapshot()
        except (ValueError, KeyError, OSError):
            return {}

    def up(self, hostname: str | None = None):
        """`vintrel up --auth-key ... --server ... --hostname NAME`; the CompletedProcess."""
        return self.cli("up", "--auth-key", self.mesh.auth_key, "--server", self.mesh.ds.url,
                        "--hostname", hostname or self.name)

    # -- what the service shows -------------------------------------------------

    @property
    def mesh_ip(self) -> str:
        return (self.snapshot().get("self") or {}).get("ipv4", "")

    def node_key(self) -> str:
        """The node's public key, as its state file keeps it."""
        return json.loads((self.state_dir / "state.json").read_text()).get("publicKey", "")

    def peer(self, other: Node, snap: dict | None = None) -> dict | None:
        """other's entry in this machine's peer list (matched by mesh address)."""
        snap = snap if snap is not None else self.snapshot()
        ip = other.mesh_ip
        for p in snap.get("peers") or []:
            if ip and p.get("ipv4") == ip:
                return p
        return None

    def path_to(self, other: Node) -> str:
        """The path as `vintrel status` words it: "direct <endpoint>", "relay", ..."""
        p = self.peer(other)
        if not p:
            return "unknown"
        path = p.get("path") or "none"
        if path == "direct" and p.get("endpoint"):
            return f"direct {p['endpoint']}"
        return path

    def ping(self, other: Node, count: int = 3, interval: float = 0.2, wait: float = 2) -> Ping:
        """ICMP echo from this machine to other's mesh address."""
        r = self.m.ns.run(PING, "-n", "-q", "-c", count, "-i", interval, "-W", wait, other.mesh_ip,
                          check=False, timeout=count * (interval + wait) + 10)
        got = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
        rtt = re.search(r"= [\d.]+/([\d.]+)/", r.stdout)
        return Ping(count, int(got.group(2)) if got else 0, float(rtt.group(1)) if rtt else None)

    def enter_command(self) -> str:
        """The command that gives a shell on this machine, where `vintrel` reaches its service."""
        return f"{NSENTER} --target {self.pid} --mount --net -- /bin/bash"


class Mesh:
    """The devserver on a public "server" machine and the nodes added to the topology."""

    def __init__(self, rig: netrig.Rig, workdir: Path, topo: netrig.Topology | None = None,
                 map_hold: float | None = None):
        self.rig = rig
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.topo = topo or netrig.Topology(rig)
        self.server = self.topo.add("server")
        # A second STUN address on the same machine, so that nodes compare two answers.
        n = self.server.ip.split(".")[2]
        self.stun_ip2 = f"198.18.{n}.3"
        self.server.ns.add_address("eth0", f"{self.stun_ip2}/24")
        ip = self.server.ip
        self.ds = Devserver.start(self.workdir / "devserver", ns=self.server.ns, listen=f"{ip}:{COORD_PORT}",
                                  relay_listen=f"{ip}:{RELAY_PORT}",
                                  stun=[f"{ip}:{STUN_PORT}", f"{self.stun_ip2}:{STUN_PORT}"],
                                  map_hold=map_hold)
        self.auth_key = self.ds.add_auth_key()
        self.nodes: dict[str, Node] = {}

    def add(self, name: str, nat: str | None = None, block_udp: bool = False, start: bool = True,
            nat_ports: str | None = None, behind: netrig.Router | None = None,
            nat_ports_for: dict[str, str] | None = None) -> Node:
        """A machine (public, behind a new NAT router of kind nat or on the LAN
        of an existing router, or with its outgoing UDP blocked) with
        `vintrel daemon` started in it."""
        m = self.topo.add(name, nat=nat, block_udp=block_udp, nat_ports=nat_ports, behind=behind,
                          nat_ports_for=nat_ports_for)
        if behind:
            what = f"behind the {behind.kind} router {behind.name} (private {m.ip}, public {m.public_ip})"
        elif nat:
            what = f"behind a {nat} NAT (private {m.ip}, public {m.public_ip})"
        else:
            what = f"on the open network ({m.ip})"
        if block_udp:
            what += ", outgoing UDP blocked"
        node = Node(self, m, what, block_udp)
        self.nodes[name] = node
        if start:
            node.start()
        return node

    def stop(self) -> None:
        """Stops the services (letting them remove their token files), then the devserver."""
        for n in self.nodes.values():
            if n.service and n.service.proc.running:
                n.stop()
        self.ds.stop()

    # -- waiting ---------------------------------------------------------------------

    def pairs(self, nodes=None):
        nodes = list(nodes or self.nodes.values())
        return [(a, b) for a in nodes for b in nodes if a is not b]

    def expected_path(self, a: Node, b: Node) -> str:
        """"relay" when either machine cannot send UDP, else "direct"."""
        return "relay" if a.udp_blocked or b.udp_blocked else "direct"

    def wait_connected(self, nodes=None, timeout: float = 60, settle: float = 30) -> float:
        """Waits until every machine is Running, sees every other one online,
        and pings every other one; then up to `settle` seconds more for each
        pair's path to become the expected one (direct unless UDP is blocked).
        Returns the seconds it took; MeshError when a machine never got there."""
        nodes = list(nodes or self.nodes.values())
        t0 = time.monotonic()

        def running():
            return all(n.snapshot().get("backendState") == "Running" for n in nodes)
        wait_until(running, timeout, "every machine Running")

        def peers_online():
            for a in nodes:
                snap = a.snapshot()
                for b in nodes:
                    if a is not b and not (a.peer(b, snap) or {}).get("online"):
                        return False
            return True
        wait_until(peers_online, max(1.0, timeout - (time.monotonic() - t0)), "every machine seeing the others online")

        for a, b in self.pairs(nodes):
            wait_until(lambda: a.ping(b, count=1, wait=1).received == 1,
                       max(5.0, timeout - (time.monotonic() - t0)), f"{a.name} pinging {b.name}", interval=0.05)

        deadline = time.monotonic() + settle
        for a, b in self.pairs(nodes):
            want = self.expected_path(a, b)
            while not a.path_to(b).startswith(want) and time.monotonic() < deadline:
                a.ping(b, count=1, wait=1)  # traffic keeps path discovery going
                time.sleep(0.5)
        return time.monotonic() - t0

    def up_demo(self):
        """The demo's three machines (open, behind a masquerading NAT, UDP
        blocked), each brought up with `vintrel up`; returns them once every
        pair is connected on its expected path."""
        nodes = (self.add("open"), self.add("nat", nat="masquerade"), self.add("blocked", block_udp=True))
        for n in nodes:
            r = n.up()
            assert r.returncode == 0, (n.name, r.stdout, r.stderr, n.service.proc.tail())
            assert re.fullmatch(rf"Connected as {n.name} \(100\.\d+\.\d+\.\d+\)\.\n", r.stdout), r.stdout
        self.wait_connected(timeout=60, settle=40)
        return nodes

    def ping_matrix(self, nodes=None, count: int = 3):
        """[(from, to, Ping, path)] for every ordered pair."""
        rows = []
        for a, b in self.pairs(nodes):
            res = a.ping(b, count=count)
            rows.append((a, b, res, a.path_to(b)))
        return rows


def format_matrix(rows) -> str:
    """The ping matrix as an aligned table."""
    head = ("FROM", "TO", "MESH ADDRESS", "REPLIES", "RTT", "PATH")
    body = [(a.name, b.name, b.mesh_ip, f"{p.received}/{p.sent}",
             f"{p.rtt_ms:.2f} ms" if p.rtt_ms is not None else "-", path) for a, b, p, path in rows]
    widths = [max(len(r[i]) for r in [head, *body]) for i in range(len(head))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in [head, *body]) + "\n"


__all__ = ["Mesh", "MeshError", "Node", "Ping", "format_matrix", "vintrel", "wait_until"]
