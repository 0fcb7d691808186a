"""Peer paths between namespaces: STUN, the relay, hole punching through NATs.

Each node runs vintrel-magicsock-test (one magic socket that sends numbered
datagrams to its peers) and the server runs vintrel-devrelay (relay over TLS
with a test authority, and STUN on two addresses).
"""

import hashlib
import hmac
import json
import os
import re
import subprocess
import time

import pytest

import netrig

SECRET = "e2e relay secret"


def _tool(build, name, *sub):
    p = build.joinpath(*sub, name)
    if not p.exists():
        pytest.skip(f"{p} is not built")
    return str(p)


def ticket(node_key_hex):
    mac = hmac.new(SECRET.encode(), bytes.fromhex(node_key_hex), hashlib.sha256).hexdigest()
    return f"{node_key_hex}.{mac}"


def make_ca(d, server_ip):
    """A test authority and a certificate for the relay's IP address."""
    d.mkdir(parents=True, exist_ok=True)
    ca_key, ca, key, csr, cert = (d / n for n in ("ca.key", "ca.pem", "relay.key", "relay.csr", "relay.pem"))
    ext = d / "ext.cnf"
    ext.write_text(f"subjectAltName=IP:{server_ip}\n")
    run = lambda *a: subprocess.run(["/usr/bin/openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(ca_key),
        "-out", str(ca), "-subj", "/CN=vintrel e2e test authority", "-days", "2")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key),
        "-out", str(csr), "-subj", "/CN=relay")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
        "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return ca, cert, key


class Node:
    """One magic socket in a machine's namespace."""

    def __init__(self, world, machine, key_byte):
        self.world = world
        self.m = machine
        self.key = bytes([key_byte]) * 32
        self.hex = self.key.hex()
        self.short = self.hex[:8]
        out = subprocess.run([world.tool, "genkey"], check=True, capture_output=True, text=True).stdout
        k = json.loads(out)
        self.disco, self.disco_pub = k["discoKey"], k["discoPublic"]
        self.port = 41641
        self.cfg = world.dir / f"{machine.name}.json"
        self.proc = None

    def config(self, peers, relay=True, stun=None):
        c = {
            "port": self.port,
            "nodeKey": self.hex,
            "discoKey": self.disco,
            "peers": [{"nodeKey": p.hex, "discoKey": p.disco_pub, "endpoints": p.endpoints()} for p in peers],
            "stun": self.world.stun if stun is None else stun,
            "sendEvery": 100,
        }
        if relay:
            c["relay"] = {"url": self.world.relay_url, "ticket": ticket(self.hex)}
        tmp = self.cfg.with_suffix(".tmp")
        tmp.write_text(json.dumps(c))
        os.replace(tmp, self.cfg)

    def endpoints(self):
        # What the map would carry: the endpoints the node advertised, or
        # before it advertised any, its own LAN address.
        st = self.status() if self.proc else None
        if st and st["endpoints"]:
            return st["endpoints"]
        return [f"{self.m.ip}:{self.port}"]

    def wait_public(self, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            st = self.status()
            if st and any(e.startswith(self.m.public_ip + ":") for e in st["endpoints"]):
                return
            time.sleep(0.2)
        raise AssertionError(f"{self.m.name} never advertised {self.m.public_ip}; last status {self.status()}")

    def start(self):
        env = {"SSL_CERT_FILE": str(self.world.ca)}
        self.proc = self.m.ns.spawn([self.world.tool, "run", str(self.cfg)], name="magicsock", env=env)
        self.proc.wait_for_line(r"listening on port")

    def status(self, since=0):
        """The last status line printed after `since`."""
        lines = re.findall(r"^status (.*)$", self.proc.output(since), re.M)
        return json.loads(lines[-1]) if lines else None

    def peer(self, other, since=0):
        st = self.status(since)
        if not st:
            return None
        for p in st["peers"]:
            if p["key"] == other.short:
                return p
        return None

    def wait_path(self, other, path, timeout):
        end = time.time() + timeout
        mark = self.proc.mark()
        while time.time() < end:
            p = self.peer(other, mark)
            if p and p["path"] == path:
                return p
            time.sleep(0.2)
        raise AssertionError(f"{self.m.name}: path to {other.m.name} never became {path!r}; "
                             f"last status {self.status()}")

    def received(self, other):
        p = self.peer(other)
        return p["received"] if p else 0


class World:
    def __init__(self, rig, topo, build, tmp_path, relay_faults=None):
        self.tool = _tool(build, "vintrel-magicsock-test", "internal", "magicsock")
        devrelay = _tool(build, "vintrel-devrelay", "devserver", "relay-lib")
        self.dir = tmp_path / "cfg"
        self.dir.mkdir()
        self.topo = topo
        self.server = topo.add("server")
        n = self.server.ip.split(".")[2]
        self.stun_ip2 = f"198.18.{n}.3"
        self.server.ns.add_address("eth0", f"{self.stun_ip2}/24")
        self.ca, cert, key = make_ca(tmp_path / "pki", self.server.ip)
        self.relay_url = f"https://{self.server.ip}:8443"
        self.stun = [f"{self.server.ip}:3478", f"{self.stun_ip2}:3478"]
        argv = [devrelay, "--listen", f"{self.server.ip}:8443", "--cert", str(cert), "--key", str(key),
                "--secret", SECRET, "--stun", ",".join(self.stun)]
        if relay_faults:
            argv += ["--fault", relay_faults]
        self.relay = self.server.ns.spawn(argv, name="devrelay")
        self.relay.wait_for_line(r"relay listening on")

    def pair(self, a_machine, b_machine, relay=True):
        a, b = Node(self, a_machine, 1), Node(self, b_machine, 2)
        a.config([b], relay)
        b.config([a], relay)
        a.start()
        b.start()
        # Like the coordination server, hand each node the other's advertised
        # endpoints once STUN has found them.
        if self.stun:
            for n in (a, b):
                if not n.m.ns:
                    continue
                try:
                    n.wait_public()
                except AssertionError:
                    pass
        a.config([b], relay)
        b.config([a], relay)
        return a, b


@pytest.fixture
def build(build_dir):
    return build_dir


def test_path_goes_none_relay_direct_and_survives_a_drop_between_nats(rig, topo, build, tmp_path):
    w = World(rig, topo, build, tmp_path)
    ma = topo.add("a", nat="masquerade")
    mb = topo.add("b", nat="masquerade")
    a, b = w.pair(ma, mb)

    # Relay first, then a punched direct path between the two NATs. The
    # punch can win the race with the relay's connection (a TLS handshake
    # on a busy machine), so the NATs see nothing of each other until the
    # relay carries the path.
    with topo.block(ma.router.wan_ip, mb.router.wan_ip):
        a.wait_path(b, "relay", 15)
    p = a.wait_path(b, "direct", 60)
    assert p["endpoint"].startswith(mb.public_ip + ":"), p
    b.wait_path(a, "direct", 15)
    st = a.status()
    assert any(e.startswith(ma.public_ip + ":") for e in st["endpoints"]), st
    a.proc.wait_for_line(rf"STUN {re.escape(w.stun[1])}: public address {re.escape(ma.public_ip)}:")

    # Drop everything between the NATs: the relay takes over within 8 s,
    # and datagrams keep arriving.
    with topo.block(ma.router.wan_ip, mb.router.wan_ip):
        t0 = time.time()
        a.wait_path(b, "relay", 10)
        # 8 s after the last pong at the latest, plus the tool's 1 s status period.
        assert time.time() - t0 <= 9
        a.proc.wait_for_line(rf"peer {b.short}: direct path .* stopped answering; using the relay", timeout=10)
        before = a.received(b)
        time.sleep(3)
        assert a.received(b) > before + 10, "datagrams stopped while the relay carried them"
    # Lifting the drop brings the direct path back.
    a.wait_path(b, "direct", 60)
    # Ten datagrams a second, counted in a status line a second: waits for
    # the count rather than reading it once after a fixed sleep.
    before = b.received(a)
    netrig.wait_until(lambda: b.received(a) > before + 10, 5, "datagrams on the direct path again")


def test_udp_blocked_machine_uses_the_relay_stream(rig, topo, build, tmp_path):
    w = World(rig, topo, build, tmp_path)
    ma = topo.add("a", nat="masquerade")
    mb = topo.add("b", nat="masquerade", block_udp=True)
    a, b = w.pair(ma, mb)
    a.wait_path(b, "relay", 20)
    b.wait_path(a, "relay", 20)
    time.sleep(6)
    assert a.peer(b)["path"] == "relay" and b.peer(a)["path"] == "relay"
    # The blocked machine has no side path; its peer may use one.
    assert b.status()["relay"]["udp"] is False
    assert a.status()["relay"]["udp"] is True
    before = (a.received(b), b.received(a))
    time.sleep(3)
    after = (a.received(b), b.received(a))
    assert after[0] > before[0] + 10 and after[1] > before[1] + 10, (before, after)


def test_new_address_is_a_network_change(rig, topo, build, tmp_path):
    w = World(rig, topo, build, tmp_path)
    ma = topo.add("a", nat="masquerade")
    mb = topo.add("b")
    a, b = w.pair(ma, mb)
    a.wait_path(b, "direct", 60)
    mark = a.proc.mark()
    ma.ns.add_address("eth0", "10.77.0.5/24")
    a.proc.wait_for_line(r"network changed; re-discovering paths", timeout=10, since=mark)
    a.proc.wait_for_line(r"relay .*: disconnected", timeout=10, since=mark)
    a.proc.wait_for_line(r"relay .*: connected", timeout=15, since=mark)
    a.wait_path(b, "direct", 30)


def test_relay_that_hangs_up_after_welcome_is_not_redialled_in_a_loop(rig, topo, build, tmp_path):
    w = World(rig, topo, build, tmp_path, relay_faults="drop-after-welcome")
    ma = topo.add("a")
    mb = topo.add("b")
    a, b = w.pair(ma, mb)
    time.sleep(8)
    dials = len(re.findall(r"relay .*: connected", a.proc.output()))
    # Back-off 1, 2, 4 s: a handful of dials, not hundreds.
    assert 2 <= dials <= 5, a.proc.output()


def test_stun_against_coturn_and_devserver(rig, topo, build, tmp_path):
    if not os.path.exists("/usr/bin/turnserver"):
        pytest.skip("coturn is not installed")
    w = World(rig, topo, build, tmp_path)
    coturn = w.server.ns.spawn(["/usr/bin/turnserver", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                "-L", w.stun_ip2, "-p", "3479", "--log-file", "stdout", "--simple-log"],
                               name="coturn")
    w.server.ns.wait_port(3479, "udp", proc=coturn)
    ma = topo.add("a", nat="masquerade")
    a = Node(w, ma, 1)
    a.config([], relay=False, stun=[f"{w.stun_ip2}:3479", f"{w.server.ip}:3478"])
    a.start()
    a.proc.wait_for_line(rf"STUN {re.escape(w.stun_ip2)}:3479: public address {re.escape(ma.public_ip)}:\d+",
                         timeout=10)
    a.proc.wait_for_line(rf"STUN {re.escape(w.server.ip)}:3478: public address {re.escape(ma.public_ip)}:\d+",
                         timeout=10)
