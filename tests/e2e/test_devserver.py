"""The development coordination server, driven over HTTP as a node would."""

import base64
import http.client
import os
import socket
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
    try:
        server = Devserver.start(tmp_path, map_hold=1.5, login_hold=0.5)
    except DevserverError as e:
        pytest.skip(str(e))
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
