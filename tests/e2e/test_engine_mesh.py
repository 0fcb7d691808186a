"""The tunnel engine end to end: machines in network namespaces run the
control loop with the real tunnels against the development coordination
server, and reach each other on their mesh addresses.

- user-space engine: ping between three machines, each peer's path and
  handshake in status.json, a removed machine leaving the engine, an
  approved subnet route and an exit node (half routes and bypass routes);
- system engine (kernel WireGuard, else wireguard-go, with wg syncconf):
  ping between two machines with the same maps, and the names of the
  network from the resolver on the interface's address.

The nodes run vintrel-engine-test, the loop's driver with the real
tunnels."""

import functools
import json
import os
import re
import time
from pathlib import Path

import pytest

import netrig
from devserver import Devserver

PING = "/usr/bin/ping"
WG = "/usr/bin/wg"
DIG = "/usr/bin/dig"


def driver() -> Path:
    return netrig.program("internal", "engine", "vintrel-engine-test")


wait_until = functools.partial(netrig.wait_until, interval=0.2)


class Node(netrig.StateFolder):
    """vintrel-engine-test in machine m's namespace, with its state folder."""

    def __init__(self, m, ds: Devserver, folder: Path, name: str, engine: str = "userspace", iface: str = ""):
        self.m, self.ds, self.dir, self.name = m, ds, folder, name
        self.engine, self.iface = engine, iface or "velmora0"
        self.proc = None

    def start(self):
        argv = [driver(), "-state", self.dir, "-engine", self.engine, "-server", self.ds.url,
                "-auth-key", self.ds.add_auth_key(), "-hostname", self.name, "-iface", self.iface]
        self.proc = self.m.ns.spawn(argv, name=f"node-{self.name}", env=self.ds.node_env())
        return self

    def wait_peers(self, n, timeout=20):
        self.proc.wait_for_line(rf"tunnel up to date: 100\.[0-9.]+/32, {n} peer\(s\)", timeout=timeout)

    @property
    def mesh_ip(self) -> str:
        return self.state()["ipv4"]

    @property
    def key(self) -> str:
        return self.state()["publicKey"]

    def ping(self, other, count=3) -> int:
        r = self.m.ns.run(PING, "-n", "-c", str(count), "-i", "0.2", "-W", "2", other.mesh_ip, check=False,
                          timeout=count * 3 + 10)
        m = re.search(r"(\d+) received", r.stdout)
        return int(m.group(1)) if m else 0

    def wait_ping(self, other, timeout=30):
        wait_until(lambda: self.ping(other, count=1) == 1, timeout=timeout,
                   what=f"{self.name} pinging {other.name} ({other.mesh_ip})", interval=0.1)

    def set_prefs(self, prefs: dict, expect: str):
        """Writes routing.json and waits for the log line that shows the
        engine applied it. The loop hands new preferences to the tunnel with
        the next map, so small map changes follow until it has."""
        since = self.proc.mark()
        tmp = self.dir / "routing.json.tmp"
        tmp.write_text(json.dumps(prefs))
        os.replace(tmp, self.dir / "routing.json")
        for i in range(8):
            time.sleep(2.5)  # past the loop's 2 s look at the preferences
            if re.search(expect, self.proc.output(since)):
                return
            self.ds.set_features([f"nudge-{time.monotonic_ns()}"])
        self.proc.wait_for_line(expect, timeout=5, since=since)


@pytest.fixture
def world(topo, tmp_path):
    driver()  # a missing driver fails here, before any namespace exists
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    yield topo, server, ds
    ds.stop()


def test_userspace_mesh_ping_status_removal_and_routes(world, tmp_path):
    topo, server, ds = world
    nodes = [Node(topo.add(n), ds, tmp_path / f"state-{n}", n).start() for n in ("a", "b", "c")]
    a, b, c = nodes
    for n in nodes:
        n.wait_peers(2)

    # Every machine reaches every other one on its mesh address.
    for x in nodes:
        for y in nodes:
            if x is not y:
                x.wait_ping(y)

    # status.json: each peer with its path and its handshake.
    def conns_ready():
        conns = {cn["nodeKey"]: cn for cn in a.status().get("conns", [])}
        ok = all(k in conns and conns[k]["path"] in ("direct", "relay") and conns[k].get("lastHandshake")
                 for k in (b.key, c.key))
        return conns if ok else None
    conns = wait_until(conns_ready, what="paths and handshakes in a's status.json")
    assert conns[b.key]["path"] == "direct", conns[b.key]
    assert conns[b.key]["txBytes"] > 0 and conns[b.key]["rxBytes"] > 0

    # c is removed from the network: it leaves a's engine and ping stops.
    c_ip = c.mesh_ip
    ds.remove("c")
    assert c.proc.wait(timeout=15) == 1
    a.wait_peers(1)
    assert c_ip not in a.m.ns.ip("route", "show", "dev", "velmora0")
    wait_until(lambda: c.key not in {cn["nodeKey"] for cn in a.status().get("conns", [])},
               what="c gone from a's connections")
    assert a.ping(c, count=2) == 0
    assert a.ping(b, count=2) == 2

    # An approved subnet route of b goes into the tunnel on a.
    ds.set_routes("b", ["10.77.0.0/16"])
    wait_until(lambda: "dev velmora0" in a.m.ns.ip("route", "get", "10.77.1.1"),
               what="10.77.0.0/16 routed through velmora0")

    # b as the exit node of a: the two half routes, and the coordination
    # server, relay and STUN hosts kept direct with host routes.
    relay_ip, stun_ip = "198.51.100.10", "198.51.100.11"
    ds.set_relay(f"https://{relay_ip}:9/relay", "t")
    ds.set_stun([f"{stun_ip}:3478"])
    ds.set_routes("b", ["10.77.0.0/16", "0.0.0.0/0"])
    a.set_prefs({"exitNode": "b"}, r"routes: sending internet traffic through exit node b")
    routes = a.m.ns.ip("route", "show", "dev", "velmora0")
    assert "0.0.0.0/1" in routes and "128.0.0.0/1" in routes, routes
    assert "dev velmora0" in a.m.ns.ip("route", "get", "8.8.8.8")
    gw = f"198.18.{a.m.ip.split('.')[2]}.1"
    for host in (server.ip, relay_ip, stun_ip, b.m.ip):
        got = a.m.ns.ip("route", "get", host)
        assert "velmora0" not in got and f"via {gw}" in got, (host, got)
    assert a.ping(b, count=2) == 2

    # A link flap drops the host routes; they come back.
    eth = a.m.ns.ip("route", "get", server.ip).split(" dev ")[1].split()[0]
    since = a.proc.mark()
    a.m.ns.ip("link", "set", eth, "down")
    a.m.ns.ip("link", "set", eth, "up")
    a.m.ns.ip("route", "replace", "default", "via", gw)
    wait_until(lambda: f"{server.ip} via {gw}" in a.m.ns.ip("route", "show"),
               what="bypass route put back after the link flap")
    a.proc.wait_for_line(r"routes: put back \d+ direct route\(s\) that a network change removed", timeout=10,
                         since=since)

    # No exit node any more: the half routes and the host routes go.
    a.set_prefs({}, r"routes: no longer using an exit node")
    wait_until(lambda: "0.0.0.0/1" not in a.m.ns.ip("route", "show", "dev", "velmora0"),
               what="half routes removed")
    assert f"{server.ip} via" not in a.m.ns.ip("route", "show")

    for n in (a, b):
        assert n.proc.stop() == 0


def test_system_engine_mesh(world, tmp_path):
    if not os.access(WG, os.X_OK):
        pytest.skip("wireguard-tools is not installed")
    topo, server, ds = world
    # wireguard-go's control sockets share one folder across namespaces: the
    # interface names must be unique on the host.
    tag = f"{os.getpid() % 10000}"
    a = Node(topo.add("a"), ds, tmp_path / "state-a", "a", engine="system", iface=f"vs{tag}a").start()
    b = Node(topo.add("b"), ds, tmp_path / "state-b", "b", engine="system", iface=f"vs{tag}b").start()
    try:
        for n in (a, b):
            n.wait_peers(1)
        a.wait_ping(b)
        b.wait_ping(a)
        out = a.m.ns.run(WG, "show", a.iface, "latest-handshakes").stdout
        assert b.key in out
        conf = (a.dir / f"{a.iface}.conf")
        assert conf.stat().st_mode & 0o777 == 0o600
        assert not list(a.dir.glob("wg-*.conf")), "temporary files are removed"
        assert "Address = " + a.mesh_ip + "/32" in conf.read_text()
        # The system engine serves the network's names on its address too.
        wait_until(lambda: a.status().get("resolver") == f"{a.mesh_ip}:53", timeout=20, what="a's resolver")
        r = b.m.ns.run(DIG, f"@{a.mesh_ip}", f"B.{a.state()['domain']}", "+short", "+tries=2", check=False)
        assert r.stdout.strip() == b.mesh_ip, r.stdout + r.stderr
    finally:
        for n in (a, b):
            if n.proc and n.proc.running:
                n.proc.stop()
        # The system tunnel outlives the node, as it should; the test takes
        # it down itself.
        for n in (a, b):
            n.m.ns.run(netrig.IP, "link", "del", n.iface, check=False)


def test_lost_interface_is_rebuilt(world, tmp_path):
    """velmora0 deleted or set down under a running node: the link watch
    notices, the tunnel is rebuilt on the map it had and the repair is
    logged and shown in status.json."""
    topo, server, ds = world
    a, b = (Node(topo.add(n), ds, tmp_path / f"state-{n}", n).start() for n in ("a", "b"))
    for n in (a, b):
        n.wait_peers(1)
    a.wait_ping(b)

    for action, word in ((["link", "del", "velmora0"], "deleted"), (["link", "set", "velmora0", "down"], "set down")):
        since = a.proc.mark()
        a.m.ns.ip(*action)
        reason = f"the tunnel interface velmora0 was {word}; rebuilt the tunnel"
        a.proc.wait_for_line(re.escape(f"stale connection: {reason}"), timeout=15, since=since)
        a.proc.wait_for_line(r"tunnel: userspace WireGuard on velmora0", timeout=10, since=since)
        wait_until(lambda: a.status().get("repaired", {}).get("reason") == reason, timeout=10,
                   what="the repair in status.json")
        # The new tunnel applies the map it had after the repair is shown.
        wait_until(lambda: a.mesh_ip + "/32" in a.m.ns.ip("-4", "addr", "show", "velmora0"), timeout=10,
                   what="the mesh address on the new velmora0")
        a.wait_ping(b)
    for n in (a, b):
        assert n.proc.stop() == 0


def test_hostile_maps(world, tmp_path):
    """A coordinator that hands out hostile maps: the machine's own address
    outside the mesh range (here the coordinator's own) is refused and the
    previous configuration stays; a map of the wrong shape is refused and
    polled for at a growing interval, not in a loop."""
    topo, server, ds = world
    a = Node(topo.add("a"), ds, tmp_path / "state-a", "a").start()
    a.wait_peers(0)
    mesh_ip = a.mesh_ip

    since = a.proc.mark()
    ds.set_hostile("a", {"self": {"ipv4": server.ip}})
    a.proc.wait_for_line(re.escape(f'apply tunnel config: own address "{server.ip}" lies outside 100.64.0.0/10; '
                                   "keeping the previous configuration"), timeout=10, since=since)
    assert mesh_ip + "/32" in a.m.ns.ip("-4", "addr", "show", "velmora0")
    assert server.ip not in a.m.ns.ip("-4", "addr", "show", "velmora0")
    assert "velmora0" not in a.m.ns.ip("route", "get", server.ip)
    assert a.state()["ipv4"] == mesh_ip

    # A map of the wrong shape (its version can't hold the poll either) is
    # refused whole, and asked for again at a growing interval.
    ds.set_hostile("a", None)
    ds.clear_requests()
    since = a.proc.mark()
    ds.set_hostile("a", {"self": [], "version": "x"})
    a.proc.wait_for_line(r"the map's version is a JSON string where a whole number belongs", timeout=10,
                         since=since)
    time.sleep(5)
    polls = len(ds.requests(path="/machine/map"))
    failures = a.proc.output(since).count("the map's version is a JSON string")
    assert polls <= 5 and failures <= 4, (polls, failures)
    assert mesh_ip + "/32" in a.m.ns.ip("-4", "addr", "show", "velmora0")

    # Mended: the next poll after the wait gets a good map and is held.
    ds.set_hostile("a", None)

    def held():
        version = ds.machine("a")["version"]
        return any(isinstance(r.get("body"), dict) and r["body"].get("since") == version
                   for r in ds.requests(path="/machine/map"))
    wait_until(held, timeout=15, what="a held poll with the map's version")
    assert a.proc.stop() == 0
