"""Exit node and subnet router end to end: a client ("c"), a node ("x") that
offers itself as an exit node and serves a LAN subnet, and a web machine
whose address 198.51.100.10 only x may reach (the client's direct path to
it is cut in the internet), with an HTTP server, an echo of a half-closed
stream, dnsmasq and iperf3 on it.

Through x: curl works; a closed port is refused at once; a half-closed
transfer completes; UDP DNS answers; ping replies; iperf3 runs both ways;
idle connections cost x no thread each.
A host on x's LAN is reached by its own address and sees x's LAN address.
Before x offers itself, a map naming it an exit node carries nothing.

With the system engine on x (kernel WireGuard), the kernel carries the
client's traffic while x offers it, and IPv4 forwarding is put back off
when x stops offering."""

import errno
import os
import re
import socket
import time

import pytest

import netrig
from devserver import Devserver
from mesh import Mesh, wait_until
from test_engine_mesh import Node as EngineNode

CURL = "/usr/bin/curl"
SOCAT = "/usr/bin/socat"
NC = "/usr/bin/nc"
DIG = "/usr/bin/dig"
DNSMASQ = "/usr/sbin/dnsmasq"
IPERF3 = "/usr/bin/iperf3"
PING = "/usr/bin/ping"
PYTHON = "/usr/bin/python3"
WG = "/usr/bin/wg"

WEB = "198.51.100.10"
LAN_NET = "10.77.0.0/24"
LAN_X, LAN_HOST = "10.77.0.1", "10.77.0.2"
IDLE_CONNS = 64


def threads(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def curl(node, url: str, timeout: float = 5):
    return node.m.ns.run(CURL, "-sS", "--max-time", timeout, url, check=False, timeout=timeout + 10)


def serve_web(topo, client, tmp_path):
    """The web machine holding WEB, which client may reach only through a tunnel; its HTTP server."""
    web = topo.add("web")
    web.ns.add_address("lo", f"{WEB}/32")
    topo.internet.ip("route", "add", f"{WEB}/32", "via", web.ip)
    topo.block(client, WEB)
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "index.html").write_text("hello from the web\n")
    http = web.ns.spawn([PYTHON, "-m", "http.server", "--bind", WEB, "--directory", str(tmp_path / "www"), "80"],
                        name="http")
    web.ns.wait_port(80, proc=http)
    return web, http


def test_exit_node_and_subnet_route(rig, tmp_path):
    mesh = Mesh(rig, tmp_path, map_hold=2)
    try:
        x, c = mesh.add("x"), mesh.add("c")
        for n in (x, c):
            assert n.up().returncode == 0
        mesh.wait_connected(settle=5)

        # The "internet" host, reached only through x.
        web, http = serve_web(mesh.topo, c.m, tmp_path)
        web.ns.spawn([SOCAT, f"TCP-LISTEN:9000,bind={WEB},reuseaddr,fork", "EXEC:/usr/bin/wc -c"], name="wc")
        web.ns.spawn([DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      f"--listen-address={WEB}", "--bind-interfaces", "--user=root",
                      f"--pid-file={tmp_path}/dnsmasq.pid", "--address=/example.test/192.0.2.55"], name="dnsmasq")
        web.ns.spawn([IPERF3, "-s", "-B", WEB], name="iperf3")
        for port in (9000, 5201):
            web.ns.wait_port(port)

        # A host on x's LAN that knows no route to the mesh.
        lan = rig.namespace("lanhost")
        rig.link(x.m.ns, lan, "lan0", "eth0", [f"{LAN_X}/24"], [f"{LAN_HOST}/24"])
        lan.spawn([SOCAT, "TCP-LISTEN:8080,reuseaddr,fork", "SYSTEM:echo $SOCAT_PEERADDR"], name="whoami")
        lan.wait_port(8080)

        # The map names x an exit node before its owner offered it: nothing
        # goes through.
        mesh.ds.set_routes("x", ["0.0.0.0/0", LAN_NET])
        # c can choose x once the map that names it has reached c.
        wait_until(lambda: c.cli("set", "--exit-node", "x").returncode == 0, timeout=30,
                   what="c choosing x as its exit node once its map names x")
        c.service.proc.wait_for_line(r"routes: sending internet traffic through exit node x", timeout=20)
        r = curl(c, f"http://{WEB}/", timeout=3)
        assert r.returncode != 0, r.stdout

        assert x.cli("set", "--advertise-exit-node", "--advertise-routes", LAN_NET).returncode == 0
        x.service.proc.wait_for_line(r"routes: forwarding traffic for 0\.0\.0\.0/0, 10\.77\.0\.0/24", timeout=20)

        # HTTP through the exit node.
        wait_until(lambda: curl(c, f"http://{WEB}/", timeout=3).stdout == "hello from the web\n", 20,
                   "curl through the exit node")

        # A closed port is refused at once, with a reset.
        sock = c.m.ns.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(8)
        t0 = time.monotonic()
        err = sock.connect_ex((WEB, 81))
        took = time.monotonic() - t0
        sock.close()
        assert err == errno.ECONNREFUSED, os.strerror(err)
        assert took < 3, f"refusal took {took:.1f}s"

        # A half-close reaches the server, whose answer still comes back.
        r = c.m.ns.run(SOCAT, "-t", "5", "-", f"TCP:{WEB}:9000", input="x" * 100000, check=False, timeout=20)
        assert r.returncode == 0 and r.stdout.strip() == "100000", (r.returncode, r.stdout, r.stderr)

        # UDP: DNS to dnsmasq.
        r = c.m.ns.run(DIG, "+short", "+time=2", "+tries=2", f"@{WEB}", "example.test", check=False, timeout=15)
        assert r.stdout.strip() == "192.0.2.55", r.stdout + r.stderr

        # ICMP echo, answered after x pinged the host itself.
        r = c.m.ns.run(PING, "-n", "-c", "3", "-i", "0.2", "-W", "2", WEB, check=False, timeout=20)
        assert re.search(r"3 packets transmitted, 3 received", r.stdout), r.stdout
        assert "ttl=64" in r.stdout, r.stdout
        # No reply from an address that doesn't answer.
        r = c.m.ns.run(PING, "-n", "-c", "1", "-W", "6", "198.51.100.99", check=False, timeout=20)
        assert " 0 received" in r.stdout, r.stdout

        # iperf3 both ways.
        for extra in ([], ["-R"]):
            r = c.m.ns.run(IPERF3, "-c", WEB, "-t", "2", "-J", *extra, check=False, timeout=40)
            assert r.returncode == 0, r.stdout[-2000:] + r.stderr
            bps = float(re.search(r'"sum_received":\s*{[^}]*"bits_per_second":\s*([\d.e+]+)', r.stdout).group(1))
            assert bps > 1e6, f"iperf3 {extra}: {bps} bit/s"

        # Idle connections through x, each carried both ways, add no thread
        # each to it.
        listener = web.ns.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((WEB, 9100))
        listener.listen(IDLE_CONNS)
        listener.settimeout(10)
        before = threads(x.pid)
        pairs = []
        try:
            for _ in range(IDLE_CONNS):
                a = c.m.ns.socket(socket.AF_INET, socket.SOCK_STREAM)
                a.settimeout(10)
                a.connect((WEB, 9100))
                b, _ = listener.accept()
                b.settimeout(10)
                pairs.append((a, b))
                a.sendall(b"x")
                assert b.recv(1) == b"x"
                b.sendall(b"y")
                assert a.recv(1) == b"y"
            assert threads(x.pid) < before + IDLE_CONNS // 4, (before, threads(x.pid))
        finally:
            for a, b in pairs:
                a.close()
                b.close()
            listener.close()

        # The web host saw x's own address.
        assert re.search(rf"^{re.escape(x.m.ip)} - .*\"GET / HTTP", http.output(), re.M), http.output()[-500:]

        # The subnet route: the LAN host by its own address, seeing x's LAN address.
        wait_until(lambda: c.m.ns.run(NC, "-w", "3", LAN_HOST, 8080, check=False, timeout=10).stdout.strip() == LAN_X,
                   20, "the LAN host through the subnet route")
    finally:
        mesh.stop()


@pytest.fixture
def ds(topo, tmp_path):
    """The development server on its own machine of the topology."""
    server = topo.add("server")
    d = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    yield d
    d.stop()


def test_system_engine_exit_node(topo, ds, tmp_path):
    if not os.access(WG, os.X_OK):
        pytest.skip("wireguard-tools is not installed")
    # wireguard-go's control sockets share one folder across namespaces.
    iface = f"vs{os.getpid() % 10000}x"
    x = EngineNode(topo.add("x"), ds, tmp_path / "state-x", "x", engine="system", iface=iface).start()
    c = EngineNode(topo.add("c"), ds, tmp_path / "state-c", "c").start()
    forwarding = lambda: x.m.ns.run("/usr/sbin/sysctl", "-n", "net.ipv4.ip_forward").stdout.strip()
    try:
        for n in (x, c):
            n.wait_peers(1)
        c.wait_ping(x)
        serve_web(topo, c.m, tmp_path)
        assert forwarding() == "0"
        ds.set_routes("x", ["0.0.0.0/0"])
        x.set_prefs({"advertiseExitNode": True}, r"routes: forwarding traffic for 0\.0\.0\.0/0")
        c.set_prefs({"exitNode": "x"}, r"routes: sending internet traffic through exit node x")
        wait_until(lambda: curl(c, f"http://{WEB}/", timeout=3).stdout == "hello from the web\n", 20,
                   "curl through the system engine's exit node")
        assert forwarding() == "1"

        (x.dir / "routing.json").write_text("{}")

        def stopped():
            ds.set_features([f"nudge-{time.monotonic_ns()}"])  # a new map takes the preferences
            return forwarding() == "0"
        wait_until(stopped, 30, "forwarding put back off", interval=2.5)
        assert curl(c, f"http://{WEB}/", timeout=3).returncode != 0
    finally:
        for n in (x, c):
            if n.proc and n.proc.running:
                n.proc.stop()
        x.m.ns.run(netrig.IP, "link", "del", iface, check=False)
