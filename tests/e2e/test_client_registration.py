"""Registration, browser sign-in and sign-out of a node against the development
coordination server, driven through the client's test driver."""

import json
import os
import re
import select
import stat
import subprocess
import time
from pathlib import Path

import pytest

import netrig
from devserver import Devserver


def driver() -> Path:
    return netrig.program("internal", "client", "vintrel-client-test")


@pytest.fixture
def ds(tmp_path):
    driver()  # a missing driver fails here
    server = Devserver.start(tmp_path / "ds", login_hold=0.5)
    yield server
    server.stop()


class Node:
    """One node's state folder and the driver's commands on it."""

    def __init__(self, ds: Devserver, folder: Path):
        self.ds = ds
        self.dir = folder
        self.env = dict(os.environ, **ds.node_env())

    def argv(self, cmd, *args):
        return [str(driver()), cmd, "-state", str(self.dir), *args]

    def run(self, cmd, *args, server=None, env=None, timeout=60):
        if cmd != "logout":
            args = ("-server", server or self.ds.url, *args)
        return subprocess.run(self.argv(cmd, *args), env=env or self.env, capture_output=True, text=True,
                              timeout=timeout)

    def register(self, key, *args):
        r = self.run("register", "-auth-key", key, *args)
        assert r.returncode == 0, r.stderr
        return r

    def start_login(self, *args):
        return subprocess.Popen(self.argv("login", "-server", self.ds.url, *args), env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @property
    def state(self) -> dict:
        return json.loads((self.dir / "state.json").read_text())


def read_link(proc, timeout=10) -> str:
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "no sign-in link printed"
    line = proc.stdout.readline()
    m = re.match(r"^link: (\S+)$", line.strip())
    assert m, line
    return m.group(1)


def mode(p: Path) -> int:
    return stat.S_IMODE(os.stat(p).st_mode)


def test_register_with_auth_key_and_again(ds, tmp_path):
    node = Node(ds, tmp_path / "state")
    key = ds.add_auth_key(user="ann@example.com")
    r = node.register(key, "-hostname", "Laptop One")

    assert mode(node.dir) == 0o700
    assert mode(node.dir / "state.json") == 0o600
    st = node.state
    assert list(st) == ["serverUrl", "interface", "listenPort", "privateKey", "publicKey", "discoKey",
                        "nodeToken", "nodeId", "name", "ipv4", "domain"]
    assert st["serverUrl"] == ds.url and st["interface"] == "velmora0" and st["listenPort"] == 41642
    assert st["nodeToken"] and st["name"] == "laptop-one" and st["domain"] == "vintrel.test"
    assert st["ipv4"].startswith("100.")
    m = ds.machine(st["nodeId"])
    assert m["nodeKey"] == st["publicKey"]
    assert f"registered as laptop-one ({st['ipv4']}, laptop-one.vintrel.test)" in r.stderr

    # Registering again sends the old token and keeps the machine's identity.
    (node.dir / "lastmap.json").write_text("{}")
    key2 = ds.add_auth_key()
    r2 = node.register(key2)
    again = node.state
    reqs = ds.requests(path="/machine/register")
    assert reqs[-1]["body"]["nodeToken"] == st["nodeToken"]
    assert reqs[-1]["body"]["authKey"] == key2
    assert again["nodeId"] == st["nodeId"] and again["ipv4"] == st["ipv4"]
    assert again["privateKey"] == st["privateKey"] and again["discoKey"] == st["discoKey"]
    assert again["nodeToken"] and again["nodeToken"] != st["nodeToken"]
    assert not (node.dir / "lastmap.json").exists()

    # Nothing secret in what the node printed.
    for out in (r.stdout + r.stderr, r2.stdout + r2.stderr):
        for secret in (key, key2, st["nodeToken"], again["nodeToken"], st["privateKey"], st["discoKey"]):
            assert secret not in out


def test_server_must_be_trusted_https(ds, tmp_path):
    node = Node(ds, tmp_path / "state")
    key = ds.add_auth_key()
    # Without the devserver's CA the certificate check fails.
    env = {k: v for k, v in node.env.items() if k != "SSL_CERT_FILE"}
    r = node.run("register", "-auth-key", key, env=env)
    assert r.returncode == 1
    assert "certificate" in r.stderr
    # Plain http is for this machine only.
    r = node.run("register", "-auth-key", key, server="http://192.0.2.1:8080")
    assert r.returncode == 1
    assert "must use https://" in r.stderr
    assert not ds.requests(path="/machine/register")


def test_browser_sign_in_approved(ds, tmp_path):
    node = Node(ds, tmp_path / "state")
    proc = node.start_login("-hostname", "desk")
    try:
        link = read_link(proc)
        assert link.startswith(ds.url)
        # A few waits pass unanswered (the server holds each 0.5 s).
        time.sleep(1.5)
        ds.approve_login(link, user="ann@example.com")
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    st = node.state
    assert st["nodeToken"] and st["name"] == "desk"
    assert f"logged in as desk ({st['ipv4']}, desk.vintrel.test)" in err
    assert ds.machine(st["nodeId"])["nodeKey"] == st["publicKey"]
    assert st["nodeToken"] not in out + err
    start = ds.requests(path="/machine/login")
    assert start[0]["body"]["authKey"] == ""
    assert len(ds.requests(path="/machine/login/wait")) >= 2


def test_browser_sign_in_link_expired(ds, tmp_path):
    node = Node(ds, tmp_path / "state")
    proc = node.start_login()
    try:
        link = read_link(proc)
        ds.expire_login(link)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 1
    assert "login link expired before it was approved; start again" in err
    assert node.state["nodeToken"] == ""
    assert ds.requests(path="/machine/login/wait")[-1]["status"] == 410


def test_sign_in_waits_answered_at_once_do_not_spin(ds, tmp_path):
    ds.configure(login_hold=0)
    node = Node(ds, tmp_path / "state")
    proc = node.start_login("-timeout", "3s")
    try:
        read_link(proc)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 1
    assert "context deadline exceeded" in err
    waits = len(ds.requests(path="/machine/login/wait"))
    assert 2 <= waits <= 5, waits


def test_logout_keeps_identity(ds, tmp_path):
    node = Node(ds, tmp_path / "state")
    node.register(ds.add_auth_key())
    before = node.state
    (node.dir / "status.json").write_text("{}")
    (node.dir / "lastmap.json").write_text("{}")
    r = node.run("logout")
    assert r.returncode == 0, r.stderr
    after = node.state
    assert after["nodeToken"] == ""
    assert {k: v for k, v in after.items() if k != "nodeToken"} == \
        {k: v for k, v in before.items() if k != "nodeToken"}
    assert not (node.dir / "status.json").exists()
    assert not (node.dir / "lastmap.json").exists()
    assert len(ds.requests(path="/machine/logout")) == 1
    # The old token no longer works at the server.
    status, _ = ds.node_call("/machine/map", {"since": 0, "endpoints": None, "clientVersion": "0.8.23",
                                              "advertise": [], "routes": [], "dockerPublic": None},
                             before["nodeToken"])
    assert status == 401


def test_refusals_read_as_coordinator_errors(ds, tmp_path):
    node = Node(ds, tmp_path / "state")
    cases = [
        ("unknown key", None, "nope", re.compile(r"register: coordinator: .+ \(HTTP 401\)$")),
        ("JSON error", {"mode": "error", "status": 403}, None,
         re.compile(r"register: coordinator: [^<]+ \(HTTP 403\)$")),
        ("HTML page", {"mode": "html"}, None,
         re.compile(r"register: coordinator: <html>.*</html> \(HTTP 502\)$", re.S)),
    ]
    for name, fault, key, want in cases:
        if fault:
            ds.fault(path="/machine/register", count=1, **fault)
        r = node.run("register", "-auth-key", key or ds.add_auth_key())
        assert r.returncode == 1, name
        msg = r.stderr.strip().split("vintrel-client-test: ", 1)[1]
        assert want.search(msg), f"{name}: {msg}"
    assert node.state["nodeToken"] == ""
