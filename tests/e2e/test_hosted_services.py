"""Hosted services and listening ports end to end: two machines running the
full node against the development server.

- `vintrel serve` on "b" stores the entry through its service and b
  advertises the service; once the server approves it in b's map, a peer's
  curl to the service's virtual address reaches b's local HTTP server
  through the proxy; `serve ... off` takes it away without a new map;
- the ports b reports listening in its map request are those `ss -ltnp`
  shows on b, less the node service's own."""

import re

from mesh import Mesh, wait_until

CURL = "/usr/bin/curl"
SOCAT = "/usr/bin/socat"
SS = "/usr/bin/ss"
PYTHON = "/usr/bin/python3"
VIP = "100.100.0.7"


def curl(node, url: str, wait: float = 3) -> str:
    """The body curl gets from url on the node's machine; "" on failure."""
    r = node.m.ns.run(CURL, "-sS", "--max-time", wait, url, check=False, timeout=wait + 10)
    return r.stdout if r.returncode == 0 else ""


def ss_ports(node) -> set[int]:
    """TCP ports listening on the node's machine as ss shows them, less the service's own."""
    out = node.m.ns.run(SS, "-H", "-ltnp").stdout
    ports = set()
    for line in out.splitlines():
        cols = line.split()
        if len(cols) < 4 or f"pid={node.pid}," in line:
            continue
        ports.add(int(cols[3].rsplit(":", 1)[1]))
    return ports


def test_service_on_a_virtual_address_and_listening_ports(rig, tmp_path):
    mesh = Mesh(rig, tmp_path, map_hold=2)
    try:
        a, b = mesh.add("a"), mesh.add("b")
        site = tmp_path / "site"
        site.mkdir()
        (site / "index.html").write_text("hello from b\n")
        http = b.m.ns.spawn([PYTHON, "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", site],
                            name="http")
        b.m.ns.wait_port(8080, proc=http)
        # Listeners of every scope, there before the first report.
        for bind, port in (("0.0.0.0", 7001), ("127.0.0.2", 7002)):
            p = b.m.ns.spawn([SOCAT, f"TCP-LISTEN:{port},bind={bind},reuseaddr,fork", "PIPE"], name=f"l{port}")
            b.m.ns.wait_port(port, proc=p)

        r = b.cli("serve", "--service=svc:web", "--tcp=80", "8080")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("Serving svc:web on port 80 from 8080.\n"), r.stdout
        assert re.search(r"^svc:web\s+80\s+127\.0\.0\.1:8080$", r.stdout, re.M), r.stdout
        for n in (a, b):
            assert n.up().returncode == 0
        mesh.wait_connected(settle=5)
        ds = mesh.ds

        # b tells the server what it listens on, as ss sees it.
        def reported():
            rep = ds.machine("b").get("listening")
            return rep if rep else None
        rep = wait_until(reported, 20, "b's listening report")
        ports = {e["port"]: e for e in rep["listening"] + rep["listeningLocal"]}
        assert set(ports) == ss_ports(b), (rep, b.m.ns.run(SS, "-ltnp").stdout)
        assert ports[7001]["scope"] == "all" and ports[7001]["process"] == "socat", ports[7001]
        assert ports[7002]["scope"] == "local", ports[7002]
        assert ports[8080]["scope"] == "local" and ports[8080]["process"].startswith("python3"), ports[8080]
        assert {e["port"] for e in rep["listening"]} >= {7001}
        assert all(e["scope"] in ("all", "vintrel") for e in rep["listening"]), rep

        # b advertises the service; the server approves it and names it to a.
        wait_until(lambda: ds.machine("b")["lastRequest"].get("advertise") == ["web"], 10, "b advertising web")
        ds.set_map({"hosting": [{"name": "web", "vip": VIP, "ports": ["tcp:80"], "approved": True}]}, machine="b")
        ds.set_map({"services": [{"name": "web", "fqdn": "web.vintrel.test", "vip": VIP, "ports": ["tcp:80"],
                                  "hosts": [b.node_key()]}]})
        body = wait_until(lambda: curl(a, f"http://{VIP}/"), 20, "a reaching the service through b's proxy")
        assert body == "hello from b\n"
        # Through the filter too, with a rule for the service's address.
        ds.set_map({"filter": {"rules": [{"src": ["100.64.0.0/10"], "dst": [f"{VIP}/32"], "proto": "tcp",
                                          "ports": [[80, 80]]}]}}, machine="b")
        wait_until(lambda: ds.machine("b")["lastRequest"].get("since") == ds.machine("b")["version"], 10,
                   "b holding the map with the filter")
        assert curl(a, f"http://{VIP}/") == "hello from b\n"

        # Off: the proxy goes at once, without waiting for a new map.
        r = b.cli("serve", "--service=svc:web", "--tcp=80", "off")
        assert r.returncode == 0, r.stderr
        assert "This machine serves nothing." in r.stdout
        wait_until(lambda: curl(a, f"http://{VIP}/", wait=1) == "", 10, "the service gone")
    finally:
        mesh.stop()
