"""Router port mapping end to end: `vintrel daemon` on a machine behind a
masquerading home router whose port mapping is scripted by
router_portmap.py (NAT-PMP, PCP or UPnP IGD; a granted mapping is a real
DNAT rule on the router).

- with each protocol the node holds a mapping of its WireGuard port: the
  status shows it, the node advertises the router's outside address and
  port, a datagram sent there from outside reaches the node's port, and
  stopping the node gives the mapping back;
- a router that refuses gets no mapping, and the log says why in the
  router's own words."""

import json
import re
import socket
from pathlib import Path

import pytest

from mesh import wait_until

ROUTER = Path(__file__).with_name("router_portmap.py")


def start_router(mesh, home, mode: str, result: int = 0):
    """The scripted mapping service in the router's namespace; its event log."""
    log = mesh.workdir / f"router-{mode}.log"
    p = home.ns.spawn(["/usr/bin/python3", str(ROUTER), "--mode", mode, "--lan", home.lan_ip, "--wan", home.wan_ip,
                       "--log", str(log), "--result", str(result)], name=f"portmap-{mode}")
    p.wait_for_line(r"^ready$", timeout=10)
    return log


def events(log) -> list[dict]:
    try:
        return [json.loads(l) for l in log.read_text().splitlines() if l.strip()]
    except FileNotFoundError:
        return []


def counted(ns, table: str) -> int:
    out = ns.run("/usr/sbin/nft", "list", "table", "ip", table).stdout
    return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))


@pytest.mark.parametrize("mode,proto", [("pmp", "NAT-PMP"), ("pcp", "PCP"), ("upnp", "UPnP")])
def test_a_router_mapping_makes_the_node_reachable_from_outside(mesh, mode, proto):
    home = mesh.topo.router("home", "masquerade")
    log = start_router(mesh, home, mode)
    node = mesh.add("m", behind=home)
    outside = mesh.topo.add("outside")
    r = node.up()
    assert r.returncode == 0, (r.stdout, r.stderr)

    wait_until(lambda: any(e["op"] == "map" for e in events(log)), 30, f"a {proto} mapping")
    ev = next(e for e in events(log) if e["op"] == "map")
    assert (ev["proto"], ev["client"]) == (proto, node.m.ip), ev
    assert ev["internal"] == ev["external"], ev  # the node's own port asked for first
    assert ev["lifetime"] == (3600 if mode == "upnp" else 7200), ev
    mapped = f"{home.wan_ip}:{ev['external']}"
    wait_until(lambda: node.snapshot().get("portMapping") == f"{proto}, {mapped}", 20, "the mapping in the status")
    r = node.cli("status")
    assert f"Port mapping: {proto}, {mapped}" in r.stdout.splitlines(), r.stdout
    # The mapped address is one of the endpoints the node advertises.
    wait_until(lambda: mapped in (mesh.ds.machine("m").get("endpoints") or []), 30, "the mapped endpoint advertised")
    assert node.service.proc.wait_for_line(rf"port mapping: {proto}, {re.escape(mapped)}$", timeout=1)

    # From outside, the router's port leads to the node's WireGuard port.
    node.m.ns.nft("table ip probe {\n"
                  "  chain input { type filter hook input priority -10; policy accept;\n"
                  f"    ip saddr {outside.ip} udp dport {ev['internal']} counter\n"
                  "  }\n"
                  "}\n")
    s = outside.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        def sent_and_seen():
            s.sendto(b"hello from outside", (home.wan_ip, ev["external"]))
            return counted(node.m.ns, "probe") > 0
        wait_until(sent_and_seen, 10, "a datagram from outside at the node's port", interval=0.2)
    finally:
        s.close()

    # Stopping gives it back.
    assert node.stop() == 0
    gone = [e for e in events(log) if e["op"] == "delete"]
    assert gone and gone[0]["proto"] == proto and gone[0]["external"] == ev["external"], events(log)


@pytest.mark.parametrize("mode,code,why", [
    ("pmp", 2, "NAT-PMP/PCP: refused: port mapping is turned off on the router; UPnP: no reply"),
    ("pcp", 8, "NAT-PMP/PCP: the router is out of mappings; UPnP: no reply"),
    ("pcp", 7, "NAT-PMP/PCP: error 7; UPnP: no reply"),
    ("upnp", 501, "NAT-PMP/PCP: no reply; UPnP: error 501 (scripted refusal)"),
])
def test_a_refusing_router_gives_no_mapping_and_the_reason(mesh, mode, code, why):
    home = mesh.topo.router("home", "masquerade")
    log = start_router(mesh, home, mode, result=code)
    node = mesh.add("m", behind=home)
    r = node.up()
    assert r.returncode == 0, (r.stdout, r.stderr)
    line = node.service.proc.wait_for_line(r"port mapping: none \(router .*", timeout=30).group(0)
    assert line.endswith(f"port mapping: none (router {home.lan_ip}: {why})"), line
    assert [e["op"] for e in events(log)] == ["refused"], events(log)
    assert "portMapping" not in node.snapshot()
