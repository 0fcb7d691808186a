"""The network's packet filter end to end: two machines running the full
node against the development server, the filter and flow logs switched on
for one of them ("b") in its map.

- with a rule allowing TCP 22 (and ICMP), the other machine connects to 22
  and not to 80 (socat listeners, nc clients), and ping follows the ICMP
  rule;
- b's flow reports reach the server and name the refused connection;
- a new map's rules take effect on the running tunnel: 80 opens, 22 and
  ping close;
- under a filter with no rules, a connection b opens itself works, while
  nothing gets in;
- a fragmented UDP answer to a datagram b sent arrives whole;
- a quiet connection b opened itself still hears from its server after a
  peer allowed to a few ports opened over 100,000 connections that b
  answered."""

import re
import socket
import struct
import threading
import time

from mesh import Mesh, wait_until

NC = "/usr/bin/nc"
SOCAT = "/usr/bin/socat"
MESH_NET = "100.64.0.0/10"


def rule(proto: str, lo: int, hi: int) -> dict:
    return {"src": [MESH_NET], "dst": [MESH_NET], "proto": proto, "ports": [[lo, hi]]}


def echo_server(node, port: int, bind: str):
    """A socat echo server on bind:port in the node's machine."""
    p = node.m.ns.spawn([SOCAT, f"TCP-LISTEN:{port},bind={bind},reuseaddr,fork", "PIPE"], name=f"echo-{port}")
    node.m.ns.wait_port(port, proc=p)
    return p


def talk(node, ip: str, port: int, text: str = "hello", wait: float = 2) -> str:
    """What an echo server at ip:port sends back to nc; "" when it can't be reached."""
    r = node.m.ns.run(NC, "-N", "-w", wait, ip, port, input=text, check=False, timeout=wait + 10)
    return r.stdout if r.returncode == 0 else ""


def test_rules_replies_flows_and_rule_changes(rig, tmp_path):
    mesh = Mesh(rig, tmp_path, map_hold=2)
    try:
        a, b = mesh.add("a"), mesh.add("b")
        for n in (a, b):
            assert n.up().returncode == 0
        mesh.wait_connected(settle=5)
        ds = mesh.ds
        for port in (22, 80):
            echo_server(b, port, b.mesh_ip)
        echo_server(a, 8080, a.mesh_ip)
        assert talk(a, b.mesh_ip, 80) == "hello", "without a filter everything gets in"

        # TCP 22 and ICMP only.
        ds.set_map({"filter": {"rules": [rule("tcp", 22, 22), rule("icmp", 0, 65535)]}, "flowLogs": True},
                   machine="b")
        wait_until(lambda: talk(a, b.mesh_ip, 80, wait=1) == "", 15, "b refusing port 80")
        assert talk(a, b.mesh_ip, 22) == "hello"
        assert a.ping(b, count=2).received == 2

        # The server hears of the refused connection in b's flow report.
        def refused_80():
            for report in ds.machine("b").get("flows") or []:
                for c in report.get("conns") or []:
                    if (c.get("proto") == "tcp" and c.get("src") == f"{b.mesh_ip}:80"
                            and c.get("dst", "").startswith(f"{a.mesh_ip}:") and c.get("blocked", 0) >= 1
                            and c.get("rxPkts") == 0):
                        return report
            return None
        report = wait_until(refused_80, 20, "b's flow report naming the refused connection to port 80")
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", report["start"]), report
        # The allowed connection came after the refused one: it may be in a
        # later report.
        def allowed_22():
            return [c for r in ds.machine("b").get("flows") or [] for c in r.get("conns") or []
                    if c.get("src") == f"{b.mesh_ip}:22"]
        allowed = wait_until(allowed_22, 20, "b's flow report naming the allowed connection to port 22")
        assert all(c["rxPkts"] > 0 and c["txPkts"] > 0 and "blocked" not in c for c in allowed), allowed

        # A new map's rules take effect on the running tunnel.
        ds.set_map({"filter": {"rules": [rule("tcp", 80, 80)]}}, machine="b")
        wait_until(lambda: talk(a, b.mesh_ip, 80, wait=1) == "hello", 15, "b letting port 80 in")
        assert talk(a, b.mesh_ip, 22) == ""
        assert a.ping(b, count=2, wait=1).received == 0
        assert len(re.findall(r"tunnel: userspace WireGuard", b.service.proc.output())) == 1, "the tunnel was rebuilt"

        # No rules: only what b opened itself gets answers in.
        ds.set_map({"filter": {"rules": []}}, machine="b")
        wait_until(lambda: talk(a, b.mesh_ip, 80, wait=1) == "", 15, "b refusing everything")
        assert talk(b, a.mesh_ip, 8080, "from b") == "from b"
        assert b.ping(a, count=2).received == 2

        # No filter: everything again.
        ds.set_map({"filter": None}, machine="b")
        wait_until(lambda: talk(a, b.mesh_ip, 22, wait=1) == "hello", 15, "b without a filter")
    finally:
        mesh.stop()


def counter(node, group: str, name: str) -> int:
    """A counter of /proc/net/snmp in the node's machine (such as Tcp OutRsts)."""
    rows = [l.split() for l in node.m.ns.run("/usr/bin/cat", "/proc/net/snmp").stdout.splitlines()
            if l.startswith(group + ":")]
    return int(rows[1][rows[0].index(name)])


def checksum(b: bytes) -> int:
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def syn(src: str, dst: str, sport: int, dport: int) -> bytes:
    """A TCP SYN (header only, with its checksum) for a raw socket."""
    hdr = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, 0x02, 65535, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(hdr))
    return hdr[:16] + struct.pack("!H", checksum(pseudo + hdr)) + hdr[18:]


def sized_answers(node, port: int):
    """A UDP server on the node's mesh address that answers "N" with N bytes;
    returns a function that stops it."""
    s = node.m.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((node.mesh_ip, port))
    s.settimeout(0.2)
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                data, peer = s.recvfrom(64)
            except socket.timeout:
                continue
            s.sendto(b"x" * int(data), peer)

    t = threading.Thread(target=serve, daemon=True)
    t.start()

    def stop():
        done.set()
        t.join()
        s.close()
    return stop


def test_fragmented_answers_and_a_peers_flood(rig, tmp_path):
    mesh = Mesh(rig, tmp_path, map_hold=2)
    stops = []
    try:
        a, b = mesh.add("a"), mesh.add("b")
        for n in (a, b):
            assert n.up().returncode == 0
        mesh.wait_connected(settle=5)
        aip, bip = a.mesh_ip, b.mesh_ip
        # a may reach TCP 20000-20007 on b, where nothing listens: b answers
        # each SYN with a reset.
        echo_server(b, 22, bip)
        mesh.ds.set_map({"filter": {"rules": [rule("tcp", 20000, 20007)]}}, machine="b")
        wait_until(lambda: talk(a, bip, 22, wait=1) == "", 15, "b refusing port 22")

        # Answers to b's own datagrams come in whole, fragmented or not (the
        # tunnel's MTU is 1280).
        stops.append(sized_answers(a, 5353))
        for size in (1000, 3000, 8000):
            got = b.m.ns.udp_request((aip, 5353), str(size).encode(), timeout=8)
            assert got is not None and len(got) == size, f"the {size}-byte answer did not arrive"

        # A quiet connection b opened to a.
        server = a.m.ns.socket(socket.AF_INET, socket.SOCK_STREAM)
        stops.append(server.close)
        server.settimeout(20)
        server.bind((aip, 8081))
        server.listen()
        client = b.m.ns.socket(socket.AF_INET, socket.SOCK_STREAM)
        stops.append(client.close)
        client.settimeout(20)
        client.connect((aip, 8081))
        conn, _ = server.accept()
        stops.append(conn.close)
        conn.settimeout(20)
        client.sendall(b"hello")
        assert conn.recv(16) == b"hello"

        # a opens connection after connection to the allowed ports, each one
        # new, until b has answered over 100,000 of them: three times as many
        # as b's reply table has slots, one of which held b's connection.
        raw = a.m.ns.call(lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP))
        stops.append(raw.close)
        resets = counter(b, "Tcp", "OutRsts")
        keys = ((dport, sport) for dport in range(20000, 20008) for sport in range(1024, 65536))
        deadline = time.monotonic() + 120
        while counter(b, "Tcp", "OutRsts") - resets < 100_000:
            assert time.monotonic() < deadline, "b answered too few of a's connections"
            for _ in range(5000):
                dport, sport = next(keys)
                raw.sendto(syn(aip, bip, sport, dport), (bip, 0))
            time.sleep(0.2)

        # a's server speaks first: its data reaches b.
        conn.sendall(b"still there")
        assert client.recv(16) == b"still there"
    finally:
        for stop in reversed(stops):
            stop()
        mesh.stop()
