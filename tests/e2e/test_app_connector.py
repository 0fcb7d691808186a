"""Apps end to end: a connector machine serves an app (a full domain and a
wildcard), resolves its domains through the network's nameserver (a
dnsmasq in the test's internet, named by the map) although the machine's
own lookups go to its node's resolver, which would hand app names back to
the connector, and reports them; a client gets routes and names from its
maps, asks its resolver for a name under the wildcard, which goes to the
connector's resolver and is learned there, and then gets the route to it.
The app's web server, which the client can't reach directly, answers the
client through the connector's forwarding stack and sees the connector's
address. The learned name ends after the connector's (shortened) hour
without questions, and so does its route.

The nodes run vintrel-engine-test; the connector with its pass every 2 s and
names learned for 8 s instead of a minute and an hour."""

import re

import pytest

import netrig
from devserver import Devserver
from test_engine_mesh import DIG, Node, driver, wait_until

CURL = "/usr/bin/curl"
PYTHON = "/usr/bin/python3"
DNSMASQ = "/usr/sbin/dnsmasq"

HOSTS = {
    "app.example.net": "203.0.113.20",
    "apps.example": "203.0.113.11",
    "foo.apps.example": "203.0.113.12",
    "lan.apps.example": "10.20.30.40",
}
LEARNED_FOR = 8
# The app's addresses held by its web machine.
WEB_ADDRS = ("203.0.113.20", "203.0.113.12")


class Connector(Node):
    def start(self):
        argv = [driver(), "-state", self.dir, "-engine", self.engine, "-server", self.ds.url,
                "-auth-key", self.ds.add_auth_key(), "-hostname", self.name, "-iface", self.iface,
                "-app-resolve-every", "2s", "-app-learned-for", f"{LEARNED_FOR}s"]
        self.proc = self.m.ns.spawn(argv, name=f"node-{self.name}", env=self.ds.node_env())
        return self


def dig(node, server: str, name: str) -> list[str]:
    out = node.m.ns.run(DIG, "+time=3", "+tries=1", f"@{server}", name, "A", check=False, timeout=20).stdout
    assert "status: NOERROR" in out, out
    return sorted(re.findall(r"^[^;\s]\S*[ \t]+\d+[ \t]+IN[ \t]+A[ \t]+(\S+)$", out, re.M))


def routed(node, addr: str) -> bool:
    return f"{addr} " in node.m.ns.ip("route", "show", "dev", "velmora0") + " "


def fetch(node, addr: str) -> str:
    r = node.m.ns.run(CURL, "-sS", "--max-time", "5", f"http://{addr}/", check=False, timeout=20)
    return r.stdout + r.stderr


def reported(ds, name: str) -> dict:
    return ds.machine(name).get("appAddrs", {}).get("app1", {})


@pytest.fixture
def apps(topo, tmp_path):
    driver()
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    # The app's names live on a nameserver of the internet, which the map
    # names.
    ns = topo.add("dns")
    hosts = tmp_path / "app-hosts"
    hosts.write_text("".join(f"{a} {n}\n" for n, a in HOSTS.items()))
    dnsmasq = ns.ns.spawn([DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                           f"--addn-hosts={hosts}", f"--listen-address={ns.ip}", "--bind-interfaces", "--port=53",
                           "--pid-file=", "--user=root", "--log-queries", "--log-facility=-"], name="dnsmasq")
    ns.ns.wait_port(53, "udp", proc=dnsmasq)
    ds.set_map({"dns": {"nameservers": [ns.ip]}})
    conn = Connector(topo.add("conn"), ds, tmp_path / "state-conn", "conn").start()
    client = Node(topo.add("client"), ds, tmp_path / "state-client", "client").start()
    # The app's web server: the connector reaches it, the client only
    # through the connector.
    web = topo.add("web")
    for a in WEB_ADDRS:
        web.ns.add_address("lo", f"{a}/32")
        topo.internet.ip("route", "add", f"{a}/32", "via", web.ip)
        topo.block(client.m, a)
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "index.html").write_text("hello from the app\n")
    http = web.ns.spawn([PYTHON, "-m", "http.server", "--bind", "0.0.0.0", "--directory", str(tmp_path / "www"), "80"],
                        name="http")
    web.ns.wait_port(80, proc=http)
    for n in (conn, client):
        n.wait_peers(1, timeout=30)
    # The connector machine's own lookups go to its node's resolver.
    wait_until(lambda: f"nameserver {conn.mesh_ip}\n" in conn.m.ns.resolv_conf.read_text(), timeout=20,
               what="the connector machine's resolv.conf naming its resolver")
    ds.set_apps([{"id": "app1", "name": "Apps", "domains": ["*.apps.example", "app.example.net"],
                  "connectors": ["conn"]}])
    conn.proc.wait_for_line(r"app connector: forwarding traffic for 1 app\(s\)", timeout=15)
    yield ds, conn, client, http
    ds.stop()


def test_client_resolves_app_names_through_the_connector(apps):
    ds, conn, client, http = apps
    resolver = client.mesh_ip
    wait_until(lambda: client.status().get("resolver") or None, timeout=20, what="the client's resolver")

    # The connector's pass: both domains reported, a private address never.
    want = {"app.example.net": ["203.0.113.20"], "apps.example": ["203.0.113.11"]}
    wait_until(lambda: reported(ds, "conn") == want, timeout=20, what=f"the connector reporting {want}")
    # The client routes them through the connector and answers the full
    # domain itself.
    for a in ("203.0.113.20", "203.0.113.11"):
        wait_until(lambda: routed(client, a), timeout=20, what=f"a route to {a} on the client")
    assert dig(client, resolver, "app.example.net") == ["203.0.113.20"]
    assert not any(routed(conn, a) for a in ("203.0.113.20", "203.0.113.11")), "the connector routes its own app"

    # A name under the wildcard: the client's resolver asks the connector's,
    # which learns it; the report brings the client its route.
    assert dig(client, resolver, "foo.apps.example") == ["203.0.113.12"]
    wait_until(lambda: "foo.apps.example" in reported(ds, "conn"), timeout=20, what="foo.apps.example reported")
    wait_until(lambda: routed(client, "203.0.113.12"), timeout=20, what="a route to the learned name's address")
    # The app's server answers through the connector, which it sees as the
    # client.
    since = http.mark()
    for a in ("203.0.113.12", "203.0.113.20"):
        assert "hello from the app" in fetch(client, a), a
    assert re.search(rf"^{re.escape(conn.m.ip)} - .*GET / HTTP", http.output(since), re.M), http.output(since)
    # A learned name with only a private address: answered with nothing,
    # never routed.
    assert dig(client, resolver, "lan.apps.example") == []
    wait_until(lambda: "lan.apps.example" in reported(ds, "conn"), timeout=20, what="lan.apps.example reported")
    assert reported(ds, "conn")["lan.apps.example"] is None
    assert not routed(client, "10.20.30.40")

    # No more questions: after the learned time the name leaves the report
    # and the client's routes; the resolved domains stay.
    wait_until(lambda: reported(ds, "conn") == want, timeout=LEARNED_FOR + 20,
               what="the learned names expiring on the connector")
    wait_until(lambda: not routed(client, "203.0.113.12"), timeout=20, what="the learned name's route gone")
    assert routed(client, "203.0.113.20") and routed(client, "203.0.113.11")

    # Without the app the connector stops and the routes go.
    since = conn.proc.mark()
    ds.set_apps([])
    conn.proc.wait_for_line(r"app connector: stopped", timeout=15, since=since)
    wait_until(lambda: not routed(client, "203.0.113.20"), timeout=20, what="the app's routes gone")
