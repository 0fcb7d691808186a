"""The node's own nftables table "inet vintrel" end to end.

- Mesh-only addresses: a neighbour on the node's link ("nb", joined to the
  node by a veth) routes the mesh range to the node, as a LAN host or a
  provider's next hop could. From there the resolver (UDP and TCP), a
  socket bound to the mesh address, a hosted-service proxy and the agent
  listener give nothing, while a peer through the tunnel reaches each of
  them, the machine's own `dig` still gets its answers, and the neighbour
  still reaches a socket on every address through the node's link
  address. For both engines: the service's user-space engine, and the
  system engine (kernel WireGuard, else wireguard-go).
- Lockdown beside forwarding: on a machine whose system tunnel forwards
  for the mesh and whose service runs lockdown, lockdown on, off, a trial
  that rolls back, a restart of the service and an upgrade from a version
  that kept lockdown in the node's table leave the forwarding chains and
  the mesh-only rules in place."""

import json
import os
import re
import socket
import time

import pytest

import netrig
import test_daemon_localapi
from mesh import Mesh, wait_until
from test_cli_connection import skip_without_tunnel
from test_engine_mesh import Node as EngineNode

NFT = "/usr/sbin/nft"
DIG = "/usr/bin/dig"
SOCAT = "/usr/bin/socat"
CURL = "/usr/bin/curl"
PYTHON = "/usr/bin/python3"
WG = "/usr/bin/wg"
VIP = "100.100.0.7"
BOUND_PORT = 7000   # a socket bound to the mesh address
OPEN_PORT = 7001    # a socket on every address
AGENT_PORT = 41119
NB_LINK, X_LINK = "10.88.0.2", "10.88.0.1"


def reaches(ns, ip: str, port: int, timeout: float = 1.5) -> bool:
    """Whether a TCP connection from the namespace to ip:port is accepted."""
    s = ns.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect((ip, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def resolves(ns, server: str, name: str, *opts: str) -> bool:
    """Whether the resolver at server answers a query for name at all."""
    r = ns.run(DIG, f"@{server}", name, "A", "+tries=1", "+time=2", *opts, check=False, timeout=20)
    return bool(re.search(r"status: \w+", r.stdout))


def neighbour(rig, x_ns):
    """A machine on x's link that sends the mesh range to x."""
    nb = rig.namespace("nb")
    rig.link(x_ns, nb, "lan0", "eth0", [f"{X_LINK}/24"], [f"{NB_LINK}/24"])
    nb.ip("route", "add", "100.64.0.0/10", "via", X_LINK)
    return nb


def listen(ns, port: int, bind: str):
    p = ns.spawn([SOCAT, f"TCP-LISTEN:{port},bind={bind},reuseaddr,fork", "PIPE"], name=f"l{port}")
    ns.wait_port(port, proc=p)


def destinations(mesh_ip: str, name: str, hosting: bool, agents: bool):
    """(what, check) rows: check(ns) says whether that namespace gets an answer."""
    rows = [
        ("resolver over UDP", lambda ns: resolves(ns, mesh_ip, name)),
        ("resolver over TCP", lambda ns: resolves(ns, mesh_ip, name, "+tcp")),
        ("a socket bound to the mesh address", lambda ns: reaches(ns, mesh_ip, BOUND_PORT)),
        ("a socket on every address, by the mesh address", lambda ns: reaches(ns, mesh_ip, OPEN_PORT)),
    ]
    if hosting:
        rows.append(("a hosted-service proxy", lambda ns: reaches(ns, VIP, 80)))
    if agents:
        rows.append(("the agent listener", lambda ns: reaches(ns, mesh_ip, AGENT_PORT)))
    return rows


def check_mesh_only(x_ns, peer_ns, nb, mesh_ip: str, name: str, hosting: bool, agents: bool):
    rows = destinations(mesh_ip, name, hosting, agents)
    for what, check in rows:
        wait_until(lambda: check(peer_ns), 20, f"the peer reaching {what} through the tunnel")
    # The neighbour's route works: it reaches x by x's own link address.
    assert reaches(nb, X_LINK, OPEN_PORT), "the neighbour reaches x on its link"
    for what, check in rows:
        assert not check(nb), f"the neighbour reached {what} from the underlay"
    # The machine itself still asks its resolver.
    assert resolves(x_ns, mesh_ip, name), "the node's own query to its resolver"


@pytest.fixture
def held_mesh(rig, tmp_path):
    """A Mesh whose server holds map polls 2 s; a server that can't start
    fails the test at setup, as every suite's does."""
    m = Mesh(rig, tmp_path, map_hold=2)
    yield m
    m.stop()


@pytest.fixture
def system_ds(topo, tmp_path):
    """A devserver on a "server" machine of the topology, for engine nodes."""
    from devserver import Devserver
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    yield ds
    ds.stop()


def test_mesh_only_with_the_userspace_engine(held_mesh, tmp_path, rig):
    mesh = held_mesh
    x, p = mesh.add("x"), mesh.add("p")
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello from x\n")
    # The service's target listens on loopback only.
    http = x.m.ns.spawn([PYTHON, "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", site],
                        name="http")
    x.m.ns.wait_port(8080, proc=http)
    assert x.cli("serve", "--service=svc:web", "--tcp=80", "8080").returncode == 0
    for n in (x, p):
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr, n.service.proc.tail())
    mesh.wait_connected(settle=0)
    mesh.ds.set_map({"hosting": [{"name": "web", "vip": VIP, "ports": ["tcp:80"], "approved": True}]},
                    machine="x")
    mesh.ds.set_map({"services": [{"name": "web", "fqdn": "web.vintrel.test", "vip": VIP, "ports": ["tcp:80"],
                                   "hosts": [x.node_key()]}]})
    mesh.ds.set_features(["agent-level:ask"])
    ip = x.mesh_ip
    listen(x.m.ns, BOUND_PORT, ip)
    listen(x.m.ns, OPEN_PORT, "0.0.0.0")
    nb = neighbour(rig, x.m.ns)
    check_mesh_only(x.m.ns, p.m.ns, nb, ip, "p.vintrel.test", hosting=True, agents=True)

    # Down, the rule goes with the tunnel.
    assert x.cli("down").returncode == 0
    wait_until(lambda: "mesh-only" not in x.m.ns.run(NFT, "list", "ruleset").stdout, 10, "the rule removed")


def test_mesh_only_with_the_system_engine(topo, rig, tmp_path, system_ds):
    if not os.access(WG, os.X_OK):
        pytest.skip("wireguard-tools is not installed")
    ds = system_ds
    # wireguard-go's control sockets share one folder across namespaces.
    iface = f"vs{os.getpid() % 10000}m"
    x = EngineNode(topo.add("x"), ds, tmp_path / "state-x", "x", engine="system", iface=iface).start()
    p = EngineNode(topo.add("p"), ds, tmp_path / "state-p", "p").start()
    try:
        for n in (x, p):
            n.wait_peers(1)
        p.wait_ping(x)
        wait_until(lambda: x.status().get("resolver") == f"{x.mesh_ip}:53", 20, "x's resolver")
        listen(x.m.ns, BOUND_PORT, x.mesh_ip)
        listen(x.m.ns, OPEN_PORT, "0.0.0.0")
        nb = neighbour(rig, x.m.ns)
        check_mesh_only(x.m.ns, p.m.ns, nb, x.mesh_ip, f"p.{x.state()['domain']}", hosting=False, agents=False)
    finally:
        for n in (x, p):
            if n.proc and n.proc.running:
                n.proc.stop()
        x.m.ns.run(netrig.IP, "link", "del", iface, check=False)


# ---- lockdown beside forwarding ------------------------------------------------------------


def chains(ns, table: str = "vintrel") -> set[str]:
    """The names of the chains and sets of an inet table; empty when there is none."""
    r = ns.run(NFT, "list", "table", "inet", table, check=False)
    return set(re.findall(r"^\s*(?:chain|set) (\S+) \{", r.stdout, re.M)) if r.returncode == 0 else set()


class SecondNode(EngineNode):
    """A system tunnel beside the service on the same machine: a listen port of its own."""

    def start(self):
        argv = [netrig.program("internal", "engine", "vintrel-engine-test"), "-state", self.dir, "-engine",
                self.engine, "-server", self.ds.url, "-auth-key", self.ds.add_auth_key(), "-hostname", self.name,
                "-iface", self.iface, "-port", "41700"]
        self.proc = self.m.ns.spawn(argv, name=f"node-{self.name}", env=self.ds.node_env())
        return self


def test_lockdown_leaves_forwarding_and_mesh_only_rules(mesh, rig, tmp_path, monkeypatch):
    if not os.access(WG, os.X_OK):
        pytest.skip("wireguard-tools is not installed")
    drv = netrig.program("cmd", "vintrel", "vintrel-lockdown-test")
    monkeypatch.setattr(test_daemon_localapi, "vintrel", lambda: drv)
    iface = f"vs{os.getpid() % 10000}f"
    fwd = None
    try:
        box, laptop = mesh.add("box"), mesh.add("laptop")
        for n in (box, laptop):
            r = n.up()
            skip_without_tunnel(r.stderr + r.stdout)
            assert r.returncode == 0, (r.stdout, r.stderr, n.service.proc.tail())
        mesh.wait_connected(settle=0)

        # Beside the service, a system tunnel of the same machine forwards
        # for the mesh (an exit node).
        fwd = SecondNode(box.m, mesh.ds, tmp_path / "state-fwd", "fwd", engine="system", iface=iface)
        fwd.dir.mkdir(parents=True, exist_ok=True)
        (fwd.dir / "routing.json").write_text(json.dumps({"advertiseExitNode": True}))
        fwd.start()
        fwd.wait_peers(2, timeout=30)
        mesh.ds.set_routes("fwd", ["0.0.0.0/0"])
        fwd.proc.wait_for_line(r"routes: forwarding traffic for 0\.0\.0\.0/0", timeout=30)
        ns = box.m.ns
        # Each mesh-only chain has its peer-port meter beside it.
        node = {"served-forward", "served-nat", "mesh-only-velmora0", f"mesh-only-{iface}", "peer-port-velmora0",
                f"peer-port-{iface}"}
        wait_until(lambda: chains(ns) == node, 20, "the node's chains")

        def node_chains_stay(when: str):
            assert chains(ns) == node, when
            listed = ns.run(NFT, "list", "chain", "inet", "vintrel", "served-forward").stdout
            assert "ip daddr 0.0.0.0/0 accept" in listed, (when, listed)

        r = box.cli("lockdown", "on")
        assert r.returncode == 0, (r.stdout, r.stderr)
        node_chains_stay("lockdown on")
        assert "input" in chains(ns, "velmora_lockdown")
        assert box.cli("lockdown", "confirm").returncode == 0
        assert box.cli("lockdown", "off").returncode == 0
        assert not chains(ns, "velmora_lockdown")
        node_chains_stay("lockdown off")

        mark = box.service.proc.mark()
        assert box.cli("lockdown", "on").returncode == 0
        box.service.proc.wait_for_line(r"lockdown: not confirmed within 10s; undoing it", timeout=30, since=mark)
        wait_until(lambda: not chains(ns, "velmora_lockdown"), 10, "the trial rolled back")
        node_chains_stay("a trial rolled back")

        # Restarted with lockdown on.
        assert box.cli("lockdown", "on").returncode == 0
        assert box.cli("lockdown", "confirm").returncode == 0
        assert box.stop() == 0
        box.start()
        wait_until(lambda: box.snapshot().get("backendState") == "Running", 30, "box Running again")
        wait_until(lambda: chains(ns) == node, 20, "the node's chains after the restart")
        node_chains_stay("a restart")
        assert "input" in chains(ns, "velmora_lockdown")

        # An upgrade from a version that kept lockdown in the node's table:
        # the service finds it there at its start and moves it out.
        assert box.stop() == 0
        old = ns.run(NFT, "list", "table", "inet", "velmora_lockdown").stdout
        ns.nft("delete table inet velmora_lockdown\n" + old.replace("table inet velmora_lockdown", "table inet vintrel"))
        assert {"input", "forward", "emergency4", "emergency6"} <= chains(ns)
        box.start()
        wait_until(lambda: chains(ns) == node, 30, "the earlier lockdown moved out of the node's table")
        wait_until(lambda: "input" in chains(ns, "velmora_lockdown"), 10, "lockdown in its own table")
        node_chains_stay("an upgrade")
    finally:
        if fwd and fwd.proc and fwd.proc.running:
            fwd.proc.stop()
        if fwd:
            box.m.ns.run(netrig.IP, "link", "del", iface, check=False)
