"""The development coordination server, driven over HTTP as a node would."""

import base64
import hashlib
import hmac
import http.client
import os
import socket
import ssl
import struct
import subprocess
import time
import urllib.error

import pytest

from devserver import Devserver, DevserverError, binary


def node_key() -> str:
    return base64.b64encode(os.urandom(32)).decode()


def reg_request(key: str, hostname: str = "laptop", **extra) -> dict:
    body = {"authKey": key, "nodeKey": node_key(), "hostname": hostname, "os": "linux",
            "clientVersion": "0.8.23", "endpoints": None}
    body.update(extra)
    return body


def map_request(since: int = 0, endpoints=None, disco: str = "") -> dict:
    req = {"since": since, "endpoints": endpoints or [], "clientVersion": "0.8.23", "advertise": [], "routes": [],
           "dockerPublic": None}
    if disco:
        req["discoKey"] = disco
    return req


@pytest.fixture
def ds(tmp_path):
    server = Devserver.start(tmp_path, map_hold=1.5, login_hold=0.5)
    yield server
    server.stop()


def register(ds, hostname="laptop", key=None, **extra):
    key = key or ds.add_auth_key()
    status, answer = ds.node_call("/machine/register", reg_request(key, hostname, **extra))
    assert status == 200, answer
    return answer


def test_register_assigns_identity_and_keeps_it(ds):
    key = ds.add_auth_key(user="ann@example.com")
    status, a = ds.node_call("/machine/register", reg_request(key, "My Laptop"))
    assert status == 200, a
    node = a["node"]
    assert a["domain"] == "vintrel.test"
    assert node["name"] == "my-laptop" and node["fqdn"] == "my-laptop.vintrel.test"
    assert node["ipv4"].startswith("100.") and node["user"] == "ann@example.com"
    assert a["token"]

    # Same host name: a unique name and another address.
    b = register(ds, "My Laptop", key)["node"]
    assert b["name"] == "my-laptop-1" and b["ipv4"] != node["ipv4"] and b["id"] != node["id"]

    # The old node token keeps the identity, even with a new node key; the old
    # token stops working.
    again = register(ds, "renamed", key, nodeToken=a["token"])
    assert (again["node"]["id"], again["node"]["name"], again["node"]["ipv4"]) == \
        (node["id"], node["name"], node["ipv4"])
    assert ds.node_call("/machine/map", map_request(), a["token"])[0] == 401
    assert ds.node_call("/machine/map", map_request(), again["token"])[0] == 200

    cases = [
        ("unknown key", reg_request("nope"), 401),
        ("no key", reg_request(""), 400),
        ("bad node key", reg_request(key, nodeKey="short"), 400),
    ]
    for name, body, want in cases:
        status, answer = ds.node_call("/machine/register", body)
        assert status == want, name
        assert answer["error"], name

    single = ds.add_auth_key(reusable=False)
    assert ds.node_call("/machine/register", reg_request(single))[0] == 200
    status, answer = ds.node_call("/machine/register", reg_request(single))
    assert (status, answer["error"]) == (401, "auth key already used")
    expired = ds.add_auth_key(expires_in=0)
    assert ds.node_call("/machine/register", reg_request(expired))[1]["error"] == "auth key expired"


def test_browser_sign_in(ds):
    status, start = ds.node_call("/machine/login", reg_request(""))
    assert status == 200 and start["authUrl"].startswith(ds.url + "/login/")
    # Not approved yet: an answer without a token after the hold.
    t0 = time.monotonic()
    status, w = ds.node_call("/machine/login/wait", {"pollToken": start["pollToken"]})
    assert status == 200 and not w.get("token")
    assert time.monotonic() - t0 >= 0.4
    # Approval wakes a held wait.
    ds.configure(login_hold=10)
    import threading
    threading.Timer(0.3, ds.approve_login, args=(start["authUrl"],)).start()
    t0 = time.monotonic()
    status, w = ds.node_call("/machine/login/wait", {"pollToken": start["pollToken"]})
    assert status == 200 and w["token"], w
    assert time.monotonic() - t0 < 5
    assert w["node"]["ipv4"] and w["domain"] == "vintrel.test"
    assert ds.node_call("/machine/map", map_request(), w["token"])[0] == 200

    # An expired link answers 410, and so does an unknown poll token.
    status, other = ds.node_call("/machine/login", reg_request("", "other"))
    ds.expire_login(other["authUrl"])
    assert ds.node_call("/machine/login/wait", {"pollToken": other["pollToken"]})[0] == 410
    assert ds.node_call("/machine/login/wait", {"pollToken": "nope"})[0] == 410
    with pytest.raises(DevserverError, match="410"):
        ds.approve_login(other["authUrl"])


def test_sign_in_link_times_out(tmp_path):
    with Devserver.start(tmp_path, login_ttl=0.3, login_hold=5) as ds:
        status, start = ds.node_call("/machine/login", reg_request(""))
        t0 = time.monotonic()
        status, answer = ds.node_call("/machine/login/wait", {"pollToken": start["pollToken"]})
        assert status == 410 and "expired" in answer["error"]
        assert time.monotonic() - t0 < 4


def test_map_long_poll(ds):
    a = register(ds, "alpha")
    disco_a = node_key()
    t0 = time.monotonic()
    status, m = ds.node_call("/machine/map", map_request(0, ["192.0.2.1:41642"], disco_a), a["token"])
    assert status == 200 and time.monotonic() - t0 < 1
    assert list(m)[:4] == ["version", "domain", "self", "peers"]
    assert m["self"]["endpoints"] == ["192.0.2.1:41642"] and m["self"]["discoKey"] == disco_a
    assert m["self"]["online"] is True and m["peers"] == []
    version = m["version"]

    # Nothing changed: held for the hold time, then the same map again.
    t0 = time.monotonic()
    status, same = ds.node_call("/machine/map", map_request(version, ["192.0.2.1:41642"], disco_a), a["token"])
    assert status == 200 and same["version"] == version
    assert 1.2 < time.monotonic() - t0 < 5

    # Another machine appears while alpha waits: the poll ends early with it.
    ds.configure(map_hold=20)
    b = register(ds, "beta")
    import threading
    def poll_b():
        time.sleep(0.3)
        ds.node_call("/machine/map", map_request(0, ["198.51.100.7:1234"], node_key()), b["token"])
    threading.Thread(target=poll_b).start()
    t0 = time.monotonic()
    status, m = ds.node_call("/machine/map", map_request(version, ["192.0.2.1:41642"], disco_a), a["token"])
    assert status == 200 and m["version"] > version and time.monotonic() - t0 < 10
    if not m["peers"] or not m["peers"][0]["endpoints"]:
        status, m = ds.node_call("/machine/map", map_request(m["version"], ["192.0.2.1:41642"], disco_a),
                                 a["token"])
    peer = m["peers"][0]
    assert peer["name"] == "beta" and peer["endpoints"] == ["198.51.100.7:1234"]
    assert peer["online"] is True and peer["lastSeen"] != "0001-01-01T00:00:00Z"

    # Network settings reach every map; the machine's own features add up.
    ds.set_features(["remote-desktop"])
    ds.set_features(["wake:42"], machine="alpha")
    ds.set_routes("beta", ["10.1.0.0/16"])
    ds.set_relay("https://relay.example:443", "ticket-1")
    ds.set_stun(["198.18.0.1:3478"])
    ds.set_map({"dns": {"resolvers": ["1.1.1.1"]}, "flowLogs": True})
    status, m = ds.node_call("/machine/map", map_request(0), a["token"])
    assert m["features"] == ["remote-desktop", "wake:42"]
    assert m["relay"] == {"url": "https://relay.example:443", "ticket": "ticket-1"}
    assert m["stun"] == ["198.18.0.1:3478"] and m["flowLogs"] is True and m["dns"]["resolvers"] == ["1.1.1.1"]
    assert m["peers"][0]["routes"] == ["10.1.0.0/16"]
    ds.set_relay("https://relay.example:443", secret="s3cret")
    relay = ds.node_call("/machine/map", map_request(0), a["token"])[1]["relay"]
    key_hex = base64.b64decode(ds.machine("alpha")["nodeKey"]).hex()
    assert set(relay) == {"url", "ticket"} and relay["ticket"].startswith(key_hex + ".")
    ds.set_map({"flowLogs": None})
    assert "flowLogs" not in ds.node_call("/machine/map", map_request(0), a["token"])[1]


def test_pending_removed_expired_and_signed_out(ds):
    a = register(ds, "alpha")
    held_key = ds.add_auth_key(approved=False)
    p = register(ds, "newbie", held_key)
    status, m = ds.node_call("/machine/map", map_request(), p["token"])
    assert m["self"]["pending"] is True and m["peers"] == []
    assert ds.node_call("/machine/map", map_request(), a["token"])[1]["peers"] == []
    ds.approve("newbie")
    status, m = ds.node_call("/machine/map", map_request(), p["token"])
    assert "pending" not in m["self"] and [x["name"] for x in m["peers"]] == ["alpha"]

    ds.expire("newbie")
    status, answer = ds.node_call("/machine/map", map_request(), p["token"])
    assert (status, answer) == (403, {"error": "key expired"})
    # Logging in again with the old token brings the machine back.
    again = register(ds, "newbie", nodeToken=p["token"])
    assert again["node"]["id"] == m["self"]["id"]
    assert ds.node_call("/machine/map", map_request(), again["token"])[0] == 200

    # A removal also ends a poll that is being held.
    ds.configure(map_hold=20)
    status, m = ds.node_call("/machine/map", map_request(), again["token"])
    import threading
    threading.Timer(0.3, ds.remove, args=("newbie",)).start()
    t0 = time.monotonic()
    status, _ = ds.node_call("/machine/map", map_request(m["version"]), again["token"])
    assert status == 401 and time.monotonic() - t0 < 5

    assert ds.node_call("/machine/logout", {}, a["token"])[0] == 200
    assert ds.node_call("/machine/map", map_request(), a["token"])[0] == 401
    assert ds.machine("alpha")["signedOut"] is True


def test_faults(ds):
    a = register(ds, "alpha")
    path = "/machine/map"

    ds.fault("error", path=path, count=1)
    status, answer = ds.node_call(path, map_request(), a["token"])
    assert status == 500 and answer["error"]
    assert ds.node_call(path, map_request(), a["token"])[0] == 200, "count=1 fault stayed"

    ds.fault("html", path=path, count=1)
    status, answer, headers = ds.request("POST", path, map_request(), {"Authorization": "Bearer " + a["token"]})
    assert status == 502 and answer.startswith("<html>") and headers["Content-Type"] == "text/html"

    ds.fault("error", path="/machine/*", status=503, count=1)
    assert ds.node_call(path, map_request(), a["token"])[0] == 503

    ds.fault("drop", path=path, count=1)
    with pytest.raises((ConnectionError, http.client.HTTPException, urllib.error.URLError)):
        ds.node_call(path, map_request(), a["token"])

    ds.fault("slow", path=path, delay=0.5, count=1)
    t0 = time.monotonic()
    assert ds.node_call(path, map_request(), a["token"])[0] == 200
    assert time.monotonic() - t0 >= 0.45

    ds.fault("silent", path=path)
    t0 = time.monotonic()
    with pytest.raises((TimeoutError, socket.timeout, urllib.error.URLError)):
        ds.node_call(path, map_request(), a["token"], timeout=0.7)
    assert time.monotonic() - t0 < 5
    ds.clear_faults()
    assert ds.node_call(path, map_request(), a["token"])[0] == 200

    log = ds.requests(path=path)
    assert [e["fault"] for e in log[:6]] == ["error", "", "html", "error", "drop", "slow"]
    auth = [v for k, v in log[0]["headers"] if k.lower() == "authorization"][0]
    assert auth.startswith("Bearer vnt-") and a["token"] not in auth and auth.endswith("…")
    assert log[0]["body"]["since"] == 0 and log[1]["status"] == 200

    with pytest.raises(DevserverError, match="mode must be"):
        ds.fault("sideways")


def test_control_api_needs_the_token(ds):
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Bearer " + ds.token + "x"}):
        status, answer, _ = ds.request("GET", "/control/state", headers=headers)
        assert status == 401 and "control token" in answer["error"]
    assert ds.request("GET", "/control/state", headers={"Authorization": "Bearer " + ds.token})[0] == 200


def test_state_file_keeps_machines(tmp_path):
    state = tmp_path / "state.json"
    with Devserver.start(tmp_path / "one", state=state, tls_dir=tmp_path / "tls") as ds:
        a = register(ds, "alpha")
        first = ds.node_call("/machine/map", map_request(), a["token"])[1]
        ca = open(ds.ca_file).read()
    text = state.read_text()
    assert a["token"] not in text, "node token stored in the clear"
    with Devserver.start(tmp_path / "two", state=state, tls_dir=tmp_path / "tls") as ds:
        assert open(ds.ca_file).read() == ca, "the test CA changed across restarts"
        status, m = ds.node_call("/machine/map", map_request(first["version"]), a["token"])
        assert status == 200 and m["self"]["id"] == first["self"]["id"]
        assert m["version"] > first["version"]


def test_state_file_keeps_the_published_release(tmp_path):
    """A machine that checks after the server's restart finds the release."""
    state = tmp_path / "state.json"
    setup = os.urandom(5000)
    with Devserver.start(tmp_path / "one", state=state, plain=True) as ds:
        signed = ds.control("POST", "/release", {
            "manifest": {"version": "0.8.24"},
            "files": {"0.8.24/VelmoraSetup": base64.b64encode(setup).decode()}})["signature"]
    with Devserver.start(tmp_path / "two", state=state, plain=True) as ds:
        assert ds.request("GET", "/download/latest/manifest.json")[:2] == (200, {"version": "0.8.24"})
        assert ds.request("GET", "/download/latest/manifest.json.sig", raw=True)[:2] == (200, (signed + "\n").encode())
        assert ds.request("GET", "/download/0.8.24/VelmoraSetup", raw=True)[:2] == (200, setup)


def test_plain_http_only_on_loopback(tmp_path):
    with Devserver.start(tmp_path / "lo", plain=True) as ds:
        assert ds.url.startswith("http://127.0.0.1:") and ds.ca_file == ""
        assert ds.node_call("/machine/map", map_request(), "nope")[0] == 401
    res = subprocess.run([str(binary()), "--plain", "--listen", "0.0.0.0:0"], capture_output=True, text=True,
                         timeout=10)
    assert res.returncode != 0 and "loopback" in res.stderr


def test_in_a_namespace(topo, tmp_path):
    server = topo.add("server")
    node = topo.add("node")
    ds = Devserver.start(tmp_path, ns=server.ns, listen=f"{server.ip}:0")
    assert ds.url.startswith(f"https://{server.ip}:")
    key = ds.add_auth_key()
    # A node in another namespace reaches it over HTTPS, trusting its CA.
    import ssl
    import urllib.request
    import json as jsonlib

    def call():
        req = urllib.request.Request(ds.url + "/machine/register", method="POST",
                                     data=jsonlib.dumps(reg_request(key, "far")).encode(),
                                     headers={"Content-Type": "application/json"})
        ctx = ssl.create_default_context(cafile=ds.ca_file)
        with urllib.request.urlopen(req, timeout=10, context=ctx) as r:
            return r.status, jsonlib.loads(r.read())

    status, answer = node.ns.call(call)
    assert status == 200 and answer["node"]["name"] == "far"
    assert ds.requests(path="/machine/register")[0]["remote"].startswith(node.ip + ":")
    assert ds.stop() == 0


# -- the relay and STUN servers run in the same process ---------------------------

STUN_COOKIE = 0x2112A442


def stun_binding(ns, server: str, bind: tuple[str, int]) -> tuple[str, int]:
    """One binding request from ns; the address the server saw (XOR-MAPPED-ADDRESS)."""
    txid = os.urandom(12)
    reply = ns.udp_request(split_host_port(server), struct.pack("!HHI", 1, 0, STUN_COOKIE) + txid, bind=bind)
    assert reply is not None, f"no STUN answer from {server}"
    kind, length, cookie = struct.unpack("!HHI", reply[:8])
    assert (kind, cookie, reply[8:20]) == (0x0101, STUN_COOKIE, txid)
    attrs = reply[20:20 + length]
    while attrs:
        atype, alen = struct.unpack("!HH", attrs[:4])
        value = attrs[4:4 + alen]
        if atype == 0x0020 and value[1] == 1:
            port = struct.unpack("!H", value[2:4])[0] ^ (STUN_COOKIE >> 16)
            ip = bytes(x ^ y for x, y in zip(value[4:8], struct.pack("!I", STUN_COOKIE)))
            return socket.inet_ntoa(ip), port
        attrs = attrs[4 + ((alen + 3) & ~3):]
    raise AssertionError(f"STUN answer without an IPv4 XOR-MAPPED-ADDRESS: {reply.hex()}")


def split_host_port(text: str) -> tuple[str, int]:
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


class RelayClient:
    """The node's side of the relay protocol, enough to test the server: an
    HTTP upgrade on /relay, then frames of a type byte, a 32-bit big-endian
    length and the payload."""

    HELLO, WELCOME, ERROR, SEND, RECV = 1, 2, 3, 4, 5

    def __init__(self, ns, url: str, ca_file: str, ticket: str, timeout: float = 10):
        tls = url.startswith("https://")
        host, port = split_host_port(url.split("://", 1)[1])
        connect = lambda: socket.create_connection((host, port), timeout=timeout)
        sock = ns.call(connect) if ns is not None else connect()
        if tls:
            sock = ssl.create_default_context(cafile=ca_file).wrap_socket(sock, server_hostname=host)
        self.sock = sock
        sock.sendall(f"GET /relay HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: Upgrade\r\n"
                     f"Upgrade: vintrel-relay\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            assert chunk, f"relay closed during the upgrade: {head!r}"
            head += chunk
        self.status = int(head.split(b" ", 2)[1])
        if self.status == 101:
            self.send_frame(self.HELLO, ticket.encode())

    def _read(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(f"relay closed the stream after {len(out)} of {n} bytes")
            out += chunk
        return out

    def send_frame(self, kind: int, payload: bytes) -> None:
        self.sock.sendall(struct.pack("!BI", kind, len(payload)) + payload)

    def read_frame(self) -> tuple[int, bytes]:
        kind, length = struct.unpack("!BI", self._read(5))
        return kind, self._read(length)

    def close(self):
        self.sock.close()


def registered_map(ds, hostname: str) -> tuple[bytes, dict]:
    """Registers a machine and takes its first map: (node key, map)."""
    req = reg_request(ds.add_auth_key(), hostname)
    status, answer = ds.node_call("/machine/register", req)
    assert status == 200, answer
    status, m = ds.node_call("/machine/map", map_request(), answer["token"])
    assert status == 200, m
    return base64.b64decode(req["nodeKey"]), m


def test_in_process_relay_and_stun_are_in_every_map(topo, tmp_path):
    server = topo.add("server")
    second = f"198.18.{server.ip.split('.')[2]}.3"
    server.ns.add_address("eth0", f"{second}/24")
    a = topo.add("a", nat="masquerade")
    b = topo.add("b")
    ds = Devserver.start(tmp_path, ns=server.ns, listen=f"{server.ip}:0", relay_listen=f"{server.ip}:0",
                         stun=[f"{server.ip}:3478", f"{second}:0"])
    relay_port = split_host_port(ds.relay_url.split("://")[1])[1]
    assert ds.relay_url == f"https://{server.ip}:{relay_port}" and relay_port != split_host_port(ds.info["listen"])[1]
    assert ds.stun_servers[0] == f"{server.ip}:3478" and split_host_port(ds.stun_servers[1])[0] == second

    # A machine's very first map names them; the ticket is made for its own key.
    key_a, map_a = registered_map(ds, "alpha")
    key_b, map_b = registered_map(ds, "beta")
    for key, m in ((key_a, map_a), (key_b, map_b)):
        assert m["relay"]["url"] == ds.relay_url and set(m["relay"]) == {"url", "ticket"}
        assert m["relay"]["ticket"].startswith(key.hex() + ".")
        assert m["stun"] == ds.stun_servers

    # STUN answers on every address with the address the sender was seen from.
    for server_addr in ds.stun_servers:
        assert stun_binding(a.ns, server_addr, (a.ip, 40000)) == (a.public_ip, 40000)
        assert stun_binding(b.ns, server_addr, (b.ip, 40001)) == (b.ip, 40001)

    # The relay welcomes both with the tickets from their maps, offers its UDP
    # side path, and carries a packet from one to the other.
    ra = RelayClient(a.ns, map_a["relay"]["url"], ds.ca_file, map_a["relay"]["ticket"])
    rb = RelayClient(b.ns, map_b["relay"]["url"], ds.ca_file, map_b["relay"]["ticket"])
    try:
        for r in (ra, rb):
            assert r.status == 101
            kind, welcome = r.read_frame()
            assert kind == RelayClient.WELCOME and len(welcome) == 19 and welcome[0] == 1, (kind, welcome)
            assert struct.unpack("!H", welcome[1:3])[0] == relay_port
        ra.send_frame(RelayClient.SEND, key_b + b"hello over the relay")
        assert rb.read_frame() == (RelayClient.RECV, key_a + b"hello over the relay")
    finally:
        ra.close()
        rb.close()

    # A ticket it did not make is refused.
    forged = map_a["relay"]["ticket"][:65] + "0" * 64
    bad = RelayClient(a.ns, ds.relay_url, ds.ca_file, forged)
    try:
        kind, msg = bad.read_frame()
        assert kind == RelayClient.ERROR and b"ticket refused" in msg
    finally:
        bad.close()


def test_in_process_servers_on_loopback_and_bad_flags(tmp_path):
    secret = "loopback relay secret"
    with Devserver.start(tmp_path / "lo", plain=True, relay_listen="127.0.0.1:0", relay_secret=secret,
                         stun=["127.0.0.1:0"]) as ds:
        assert ds.relay_url.startswith("http://127.0.0.1:") and ds.stun_servers[0].startswith("127.0.0.1:")
        key, m = registered_map(ds, "alpha")
        # The secret given is the one tickets are made with.
        assert m["relay"]["ticket"] == key.hex() + "." + hmac.new(secret.encode(), key, hashlib.sha256).hexdigest()
        r = RelayClient(None, m["relay"]["url"], "", m["relay"]["ticket"])
        try:
            assert r.status == 101 and r.read_frame()[0] == RelayClient.WELCOME
        finally:
            r.close()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.bind(("127.0.0.1", 0))
            s.sendto(struct.pack("!HHI", 1, 0, STUN_COOKIE) + os.urandom(12), split_host_port(ds.stun_servers[0]))
            assert s.recv(100)[:2] == b"\x01\x01"

    cases = [
        ("plain relay off loopback", ["--plain", "--relay-listen", "0.0.0.0:0"], "loopback"),
        ("secret without relay", ["--plain", "--relay-secret", "x"], "--relay-listen"),
        ("relay without port", ["--plain", "--relay-listen", "127.0.0.1"], "--relay-listen"),
        ("bad STUN address", ["--plain", "--stun", "nowhere:3478"], "STUN"),
    ]
    for name, args, want in cases:
        res = subprocess.run([str(binary()), "--listen", "127.0.0.1:0", *args], capture_output=True, text=True,
                             timeout=10)
        assert res.returncode != 0 and want in res.stderr, (name, res.stderr)
