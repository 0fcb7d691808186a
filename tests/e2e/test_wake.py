"""Wake-on-LAN end to end: a node on a LAN (a veth to a second namespace)
reports its wakeable interface in its map requests, gets "wake:<id>" from
the development server, fetches the task and sends the magic packets, which
a packet capture on the veth's other end sees; then it reports the outcome.
And `vintrel wake` on a third machine, through its service, has the server
pick the machine on the sleeping one's LAN.

The LAN's nodes are the control loop's test driver (vintrel-loop-test)."""

import select
import socket
import struct
import time
from pathlib import Path

import pytest

import netrig
from devserver import Devserver
from test_cli_connection import skip_without_tunnel
from test_daemon_localapi import Service

TARGET_MAC = "00:11:22:33:44:55"
ETH_P_ALL = 0x0003


def card_backed(tmp_path: Path, name: str, *links: str) -> list:
    """The driver's flag that makes the test's veths read as links a network
    card backs (only those are LANs)."""
    tree = tmp_path / f"sys-net-{name}"
    for link in links:
        (tree / link / "device").mkdir(parents=True, exist_ok=True)
    return ["-sys-net", tree]


def loop_driver() -> Path:
    return netrig.program("internal", "client", "vintrel-loop-test")


class Capture:
    """Every UDP datagram seen on an interface of a namespace, as
    (destination address, destination port, payload)."""

    def __init__(self, ns, iface: str):
        self.sock = ns.call(lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL)))
        self.sock.bind((iface, 0))
        self.seen: list[tuple[str, int, bytes]] = []

    def read(self, until: float) -> None:
        while time.monotonic() < until:
            ready, _, _ = select.select([self.sock], [], [], max(until - time.monotonic(), 0))
            if not ready:
                return
            frame = self.sock.recv(65536)
            if len(frame) < 14 + 20 or struct.unpack("!H", frame[12:14])[0] != 0x0800:
                continue
            ip = frame[14:]
            ihl = (ip[0] & 0x0F) * 4
            if ip[9] != socket.IPPROTO_UDP:
                continue
            dst = socket.inet_ntoa(ip[16:20])
            port = struct.unpack("!H", ip[ihl + 2:ihl + 4])[0]
            self.seen.append((dst, port, bytes(ip[ihl + 8:])))

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def lan(topo, rig, tmp_path):
    loop_driver()  # a missing driver fails here, before any namespace exists
    server, a = topo.add("server"), topo.add("a")
    peer = rig.namespace("lanpeer")
    rig.link(a.ns, peer, "lan0", "lan0", ["192.168.77.2/24"], ["192.168.77.9/24"])
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    node = a.ns.spawn([loop_driver(), "-state", tmp_path / "state-a", "-server", ds.url,
                       "-auth-key", ds.add_auth_key(), "-hostname", "alpha", *card_backed(tmp_path, "a", "lan0")],
                       name="loop", env=ds.node_env())
    node.wait_for_line(r"^apply: version=", timeout=15)
    yield a, peer, ds, node
    ds.stop()


def test_wake_task_sends_magic_packets_on_the_lan(lan):
    a, peer, ds, node = lan
    # The node reports the LAN interface (and, once, its boot entries) in its map requests.
    req = ds.machine("alpha")["lastRequest"]
    our_mac = a.ns.ip("-j", "link", "show", "lan0")
    assert [e["name"] for e in req.get("lan", [])] == ["lan0"], req
    assert req["lan"][0]["prefix"] == "192.168.77.2/24" and req["lan"][0]["mac"] in our_mac
    polls = ds.requests(path="/machine/map")
    boots = [r["body"]["boot"] for r in polls if isinstance(r.get("body"), dict) and "boot" in r["body"]]
    assert len(boots) == 1 and isinstance(boots[0]["entries"], list) and "error" in boots[0], polls

    cap = Capture(peer, "lan0")
    try:
        since = node.mark()
        task = ds.power_task("alpha", "wake", target="nas", macs=[TARGET_MAC], networks=["192.168.77.0/24"])
        node.wait_for_line(r"woke nas: magic packet sent on 1 network\(s\)", timeout=15, since=since)
        cap.read(time.monotonic() + 1)
    finally:
        cap.close()

    magic = b"\xff" * 6 + bytes.fromhex(TARGET_MAC.replace(":", "")) * 16
    wakes = [(dst, port) for dst, port, payload in cap.seen if payload == magic]
    one_pass = [("192.168.77.255", 9), ("192.168.77.255", 7), ("255.255.255.255", 9), ("255.255.255.255", 7)]
    assert wakes == one_pass * 3, cap.seen
    netrig.wait_until(lambda: ds.power(task)["result"] == "", what="the wake's report", timeout=10)

    # The task stays in the map's features; the same loop doesn't run it again.
    ds.set_features(["something-else"])
    time.sleep(1)
    assert ds.power(task)["fetches"] == 1


def test_vintrel_wake_asks_a_machine_on_the_targets_lan(topo, rig, tmp_path):
    loop_driver()
    server, pc, nas, a = topo.add("server"), topo.add("pc"), topo.add("nas"), topo.add("a")
    rig.link(pc.ns, nas.ns, "lan0", "lan0", ["192.168.78.2/24"], ["192.168.78.9/24"])
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    try:
        nodes = {}
        for m in (pc, nas):
            nodes[m.ns.short] = m.ns.spawn([loop_driver(), "-state", tmp_path / f"state-{m.ns.short}", "-server",
                                            ds.url, "-auth-key", ds.add_auth_key(), "-hostname", m.ns.short,
                                            *card_backed(tmp_path, m.ns.short, "lan0")],
                                           name="loop", env=ds.node_env())
        for p in nodes.values():
            p.wait_for_line(r"^apply: version=", timeout=15)
        nas_mac = ds.machine("nas")["lastRequest"]["lan"][0]["mac"]

        svc = Service(a.ns, tmp_path / "state-a", env=ds.node_env())
        r = svc.cli("up", "--auth-key", ds.add_auth_key(), "--server", ds.url, "--hostname", "a")
        skip_without_tunnel(r.stderr + r.stdout + str(svc.snapshot().get("error", "")))
        assert r.returncode == 0, (r.stdout, r.stderr)

        cap = Capture(nas.ns, "lan0")
        try:
            r = svc.cli("wake", "nas")
            assert r.returncode == 0, r.stderr
            assert r.stdout == "Waking nas through pc. It's usually online within a minute; check with `vintrel status`.\n"
            nodes["pc"].wait_for_line(r"woke nas: magic packet sent on 1 network\(s\)", timeout=15)
            cap.read(time.monotonic() + 1)
        finally:
            cap.close()
        magic = b"\xff" * 6 + bytes.fromhex(nas_mac.replace(":", "")) * 16
        assert sum(1 for _, _, payload in cap.seen if payload == magic) == 12, cap.seen

        r = svc.cli("wake", "nobody")
        assert r.returncode == 1 and r.stderr == "vintrel: coordinator: you have no machine called nobody (HTTP 404)\n"
    finally:
        ds.stop()
