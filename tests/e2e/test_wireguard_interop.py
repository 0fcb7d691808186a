"""Our WireGuard engine (vintrel-wg) against Debian's wireguard-go, each in its
own namespace joined by a veth, both configured and read with Debian's wg."""

import json
import re
import secrets
import subprocess
import time
from pathlib import Path

import pytest

import netrig

WG = "/usr/bin/wg"
WIREGUARD_GO = "/usr/bin/wireguard-go"
IPERF = "/usr/bin/iperf3"
PING = "/usr/bin/ping"
SOCKDIR = Path("/var/run/wireguard")


def need(*paths):
    for p in paths:
        if not Path(p).exists():
            pytest.skip(f"{p} is missing: install wireguard-go, wireguard-tools and iperf3")


class Side:
    """One end of the tunnel: a namespace, its engine and its keys."""

    def __init__(self, rig, short, underlay, overlay, engine):
        self.ns = rig.namespace(short)
        self.underlay = underlay
        self.overlay = overlay
        self.engine = engine
        # The control socket's folder is shared by all namespaces: unique names.
        self.iface = f"wg{short[:3]}{secrets.token_hex(3)}"
        self.key = subprocess.run([WG, "genkey"], capture_output=True, text=True, check=True).stdout.strip()
        self.pub = subprocess.run([WG, "pubkey"], input=self.key, capture_output=True, text=True,
                                  check=True).stdout.strip()
        self.keyfile = rig.workdir / f"{self.iface}.key"
        self.keyfile.write_text(self.key + "\n")
        self.keyfile.chmod(0o600)

    def start(self):
        if self.engine == "ours":
            self.proc = self.ns.spawn([netrig.program("internal", "wireguard", "tool", "vintrel-wg"), self.iface],
                                      name="vintrel-wg")
            self.proc.wait_for_line(r"is running", timeout=10)
        else:
            self.proc = self.ns.spawn([WIREGUARD_GO, "--foreground", self.iface], name="wireguard-go")
        sock = SOCKDIR / f"{self.iface}.sock"
        deadline = time.monotonic() + 10
        while not sock.exists():
            assert time.monotonic() < deadline, f"{self.engine} made no control socket {sock}"
            time.sleep(0.05)

    def wg(self, *args):
        return self.ns.run(WG, *args).stdout

    def configure(self, peer, endpoint=True):
        args = ["set", self.iface, "private-key", self.keyfile, "listen-port", "51820",
                "peer", peer.pub, "allowed-ips", f"{peer.overlay}/32"]
        if endpoint:
            args += ["endpoint", f"{peer.underlay}:51820"]
        self.wg(*args)
        self.ns.ip("addr", "add", f"{self.overlay}/24", "dev", self.iface)
        self.ns.ip("link", "set", self.iface, "mtu", "1420", "up")

    def peer_dump(self):
        """The one peer's line of `wg show dump` as a dict."""
        lines = self.wg("show", self.iface, "dump").strip().splitlines()
        assert len(lines) == 2, lines
        f = lines[1].split("\t")
        return {"endpoint": f[2], "handshake": int(f[4]), "rx": int(f[5]), "tx": int(f[6])}

    def ping(self, addr, count=3):
        return self.ns.run(PING, "-c", count, "-i", "0.2", "-W", "3", addr, check=False)


@pytest.fixture
def pair(rig):
    need(WG, WIREGUARD_GO, IPERF)
    ours = Side(rig, "ours", "192.168.70.1", "10.70.0.1", "ours")
    ref = Side(rig, "ref", "192.168.70.2", "10.70.0.2", "wireguard-go")
    rig.link(ours.ns, ref.ns, "veth0", "veth0", a_addrs=["192.168.70.1/24"], b_addrs=["192.168.70.2/24"])
    ours.start()
    ref.start()
    return ours, ref


def agree(a, b, timeout=20):
    """Waits until both sides' counters match (no packet in flight) and returns
    both dumps."""
    deadline = time.monotonic() + timeout
    while True:
        da, db = a.peer_dump(), b.peer_dump()
        if da["tx"] == db["rx"] and da["rx"] == db["tx"]:
            return da, db
        assert time.monotonic() < deadline, f"counters never agreed: {a.engine} {da}, {b.engine} {db}"
        time.sleep(0.3)


@pytest.mark.parametrize("initiator", ["ours", "wireguard-go"])
def test_handshake_ping_and_show_agree(pair, initiator):
    ours, ref = pair
    first, second = (ours, ref) if initiator == "ours" else (ref, ours)
    # Only the initiator knows where the other is: the responder learns it.
    first.configure(second, endpoint=True)
    second.configure(first, endpoint=False)

    res = first.ping(second.overlay)
    assert res.returncode == 0, res.stdout + res.stderr
    res = second.ping(first.overlay)
    assert res.returncode == 0, res.stdout + res.stderr

    da, db = agree(first, second)
    assert da["handshake"] > 0 and db["handshake"] > 0
    assert abs(da["handshake"] - db["handshake"]) <= 1
    assert db["endpoint"] == f"{first.underlay}:51820"
    assert da["tx"] > 0 and da["rx"] > 0


def iperf(client, server, seconds=3):
    srv = server.ns.spawn([IPERF, "-s", "-1", "-p", "5201"], name="iperf3-server")
    server.ns.wait_port(5201)
    res = client.ns.run(IPERF, "-c", server.overlay, "-p", "5201", "-t", seconds, "-J", timeout=seconds + 30)
    srv.wait(10)
    return json.loads(res.stdout)["end"]["sum_received"]["bits_per_second"]


def test_iperf_both_ways(pair):
    ours, ref = pair
    ours.configure(ref)
    ref.configure(ours)
    assert ours.ping(ref.overlay).returncode == 0
    up = iperf(ours, ref)
    down = iperf(ref, ours)
    assert up > 10e6 and down > 10e6, (up, down)
    # Under a full load a receiver may drop datagrams, so each side has
    # received at most what the other sent; once quiet, they count in step.
    da, db = ours.peer_dump(), ref.peer_dump()
    assert da["rx"] <= db["tx"] and db["rx"] <= da["tx"], (da, db)
    time.sleep(1)
    before_a, before_b = ours.peer_dump(), ref.peer_dump()
    assert ours.ping(ref.overlay, count=5).returncode == 0
    deadline = time.monotonic() + 20
    while True:
        da, db = ours.peer_dump(), ref.peer_dump()
        sent_a, got_b = da["tx"] - before_a["tx"], db["rx"] - before_b["rx"]
        sent_b, got_a = db["tx"] - before_b["tx"], da["rx"] - before_a["rx"]
        if sent_a == got_b and sent_b == got_a and sent_a > 0:
            break
        assert time.monotonic() < deadline, (before_a, da, before_b, db)
        time.sleep(0.3)


def test_ipv6_underlay_and_overlay(rig):
    """The tunnel over IPv6, carrying IPv6, with ours initiating."""
    need(WG, WIREGUARD_GO)
    ours = Side(rig, "ours", "fd70::1", "fd71::1", "ours")
    ref = Side(rig, "ref", "fd70::2", "fd71::2", "wireguard-go")
    rig.link(ours.ns, ref.ns, "veth0", "veth0", a_addrs=["fd70::1/64"], b_addrs=["fd70::2/64"])
    ours.start()
    ref.start()
    for me, peer, endpoint in ((ours, ref, True), (ref, ours, False)):
        args = ["set", me.iface, "private-key", me.keyfile, "listen-port", "51820",
                "peer", peer.pub, "allowed-ips", f"{peer.overlay}/128"]
        if endpoint:
            args += ["endpoint", f"[{peer.underlay}]:51820"]
        me.wg(*args)
        me.ns.add_address(me.iface, f"{me.overlay}/64")
        me.ns.ip("link", "set", me.iface, "mtu", "1400", "up")
    res = ours.ns.run(PING, "-6", "-c", "3", "-i", "0.2", "-W", "3", ref.overlay, check=False)
    assert res.returncode == 0, res.stdout + res.stderr
    da, db = agree(ours, ref)
    assert db["endpoint"] == "[fd70::1]:51820"
    assert da["handshake"] > 0


def test_session_survives_rekey(pair):
    """A conversation longer than two minutes crosses the 120 s rekey: a new
    handshake happens and pings keep getting through."""
    ours, ref = pair
    ours.configure(ref)
    ref.configure(ours)
    assert ours.ping(ref.overlay).returncode == 0
    first = ours.peer_dump()["handshake"]
    # 135 s of pings, one every half second, from our side.
    res = ours.ns.run(PING, "-q", "-c", "270", "-i", "0.5", "-W", "2", ref.overlay, timeout=200, check=False)
    m = re.search(r"(\d+) packets transmitted, (\d+) received", res.stdout)
    assert m, res.stdout
    sent, got = int(m.group(1)), int(m.group(2))
    assert got >= sent - 2, res.stdout
    da, db = agree(ours, ref)
    assert da["handshake"] >= first + 110, (first, da)
    assert abs(da["handshake"] - db["handshake"]) <= 1
