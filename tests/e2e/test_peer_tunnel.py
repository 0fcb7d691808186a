"""Our WireGuard engine over the magic socket between two NATs: ping and
iperf3 work on the relay path, on the punched direct path, and across the
switch between them."""

import base64
import json
import os
import re
import subprocess
import time

import pytest

from test_peer_paths import World, ticket, _tool

WG = "/usr/bin/wg"
PING = "/usr/bin/ping"
IPERF = "/usr/bin/iperf3"


def wg_keys():
    priv = subprocess.run([WG, "genkey"], check=True, capture_output=True, text=True).stdout.strip()
    pub = subprocess.run([WG, "pubkey"], input=priv, check=True, capture_output=True, text=True).stdout.strip()
    return base64.b64decode(priv).hex(), base64.b64decode(pub).hex()


class TunnelNode:
    def __init__(self, world, tool, machine, mesh_ip):
        self.w = world
        self.tool = tool
        self.m = machine
        self.mesh_ip = mesh_ip
        self.priv, self.pub = wg_keys()
        self.short = self.pub[:8]
        out = subprocess.run([world.tool, "genkey"], check=True, capture_output=True, text=True).stdout
        k = json.loads(out)
        self.disco, self.disco_pub = k["discoKey"], k["discoPublic"]
        self.cfg = world.dir / f"wg-{machine.name}.json"
        self.proc = None

    def status(self):
        lines = re.findall(r"^status (.*)$", self.proc.output(), re.M) if self.proc else []
        return json.loads(lines[-1]) if lines else None

    def endpoints(self):
        st = self.status()
        if st and st["endpoints"]:
            return st["endpoints"]
        return [f"{self.m.ip}:41641"]

    def config(self, peer):
        c = {
            "port": 41641, "privateKey": self.priv, "discoKey": self.disco, "tun": "vtest0",
            "peers": [{"publicKey": peer.pub, "discoKey": peer.disco_pub, "endpoints": peer.endpoints(),
                       "allowedIPs": [f"{peer.mesh_ip}/32"]}],
            "stun": self.w.stun,
            "relay": {"url": self.w.relay_url, "ticket": ticket(self.pub)},
        }
        tmp = self.cfg.with_suffix(".tmp")
        tmp.write_text(json.dumps(c))
        os.replace(tmp, self.cfg)

    def start(self):
        self.proc = self.m.ns.spawn([self.tool, str(self.cfg)], name="magicsock-wg",
                                    env={"SSL_CERT_FILE": str(self.w.ca)})
        self.proc.wait_for_line(r"^up on vtest0")
        self.m.ns.ip("addr", "add", f"{self.mesh_ip}/24", "dev", "vtest0")

    def path(self, other):
        st = self.status()
        for p in (st or {}).get("peers", []):
            if p["key"] == other.short:
                return p["path"]
        return None

    def wait_path(self, other, path, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if self.path(other) == path:
                return
            time.sleep(0.2)
        raise AssertionError(f"{self.m.name}: path never became {path!r}; last status {self.status()}")

    def ping(self, other, count=3, interval="0.2"):
        r = self.m.ns.run(PING, "-n", "-c", str(count), "-i", interval, "-W", "2", other.mesh_ip, check=False,
                          timeout=count * 3 + 10)
        m = re.search(r"(\d+) received", r.stdout)
        return int(m.group(1)) if m else 0

    def iperf(self, other, seconds=3):
        r = self.m.ns.run(IPERF, "-c", other.mesh_ip, "-t", str(seconds), "-J", check=False, timeout=seconds + 30)
        assert r.returncode == 0, r.stdout + r.stderr
        return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"]


def test_ping_and_iperf_through_relay_and_direct_paths(rig, topo, build_dir, tmp_path):
    for p in (WG, PING, IPERF):
        if not os.path.exists(p):
            pytest.skip(f"{p} is not installed")
    tool = _tool(build_dir, "vintrel-magicsock-wg", "internal", "magicsock")
    w = World(rig, topo, build_dir, tmp_path)
    ma = topo.add("a", nat="masquerade")
    mb = topo.add("b", nat="masquerade")
    a = TunnelNode(w, tool, ma, "100.64.0.1")
    b = TunnelNode(w, tool, mb, "100.64.0.2")
    a.config(b)
    b.config(a)
    a.start()
    b.start()
    iperf_server = mb.ns.spawn([IPERF, "-s", "-B", b.mesh_ip], name="iperf3")
    mb.ns.wait_port(5201, "tcp", proc=iperf_server)

    # Through the relay first: the map has only LAN addresses so far.
    a.wait_path(b, "relay", 20)
    assert a.ping(b) == 3
    bps = a.iperf(b)
    assert bps > 0
    print(f"relay path: {bps / 1e6:.0f} Mbit/s")

    # Once each learned its public endpoint, hand it over as the map would:
    # the path becomes direct, and the session carries on.
    for n in (a, b):
        end = time.time() + 15
        while time.time() < end and not any(e.startswith(n.m.public_ip + ":") for e in n.endpoints()):
            time.sleep(0.2)
    a.config(b)
    b.config(a)
    a.wait_path(b, "direct", 60)
    assert a.ping(b) == 3
    bps = a.iperf(b)
    assert bps > 0
    print(f"direct path: {bps / 1e6:.0f} Mbit/s")

    # A drop between the NATs: the relay carries on within 8 s.
    with w.topo.block(ma.router.wan_ip, mb.router.wan_ip):
        a.wait_path(b, "relay", 10)
        assert a.ping(b, count=10) >= 9
        assert a.iperf(b) > 0
    a.wait_path(b, "direct", 60)
    assert a.ping(b, count=10) >= 9
