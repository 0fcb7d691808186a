"""The development server's guide run as a user would run it: every shell
block of "Dashboard steps" in devserver/README.md goes through bash and curl
against a running server, as written there, with only the variables the
guide asks for filled in; machines that speak the node's protocol then
check that each step did what the guide says. A step of the guide without a
check here fails, so the guide cannot drift from the server."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import shlex
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import urllib.parse
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import netrig
from devserver import Devserver, binary

README = Path(__file__).resolve().parents[2] / "devserver" / "README.md"
PERSON = "ann@example.com"
OTHER = "bob@example.com"
OFFERED = ["10.77.0.0/24", "0.0.0.0/0"]
BASH = "/bin/bash"


def guide() -> tuple[str, dict[str, str]]:
    """The setup block and {heading: shell block} of the guide's steps, in order."""
    text = README.read_text()
    section = text.split("\n## Dashboard steps\n", 1)[1].split("\n## ", 1)[0]
    setup, steps, title = None, {}, None
    for m in re.finditer(r"^### ([^\n]+)$|^```sh\n(.*?)^```$", section, re.M | re.S):
        if m.group(1):
            title = m.group(1)
        elif title is None:
            assert setup is None, "one shell block before the first step: the setup"
            setup = m.group(2)
        else:
            assert title not in steps, f"one shell block per step: {title!r} has more"
            steps[title] = m.group(2)
    assert setup and steps, "the guide's section \"Dashboard steps\" with a setup block and steps"
    assert text.count("```sh\n") == len(steps) + 1, "every shell block of the README is a step of the guide"
    return setup, steps


SETUP, STEPS = guide()


def node_key() -> str:
    return base64.b64encode(os.urandom(32)).decode()


def run_step(ds: Devserver, title: str, stdin: str | None = None, **variables) -> subprocess.CompletedProcess:
    """The step's block in bash after the setup block, as a user pastes
    them, with the setup's values and the step's variables filled in; in
    the server's namespace when it runs in one."""
    setup = SETUP
    for var, value in (("CONTROL", ds.control_url), ("TOKEN", ds.token), ("CA", ds.ca_file)):
        setup, n = re.subn(rf"^{var}=\S*", f"{var}={shlex.quote(value)}", setup, flags=re.M)
        assert n == 1, f"the setup block sets {var}"
    filled = {"PATH": f"{binary().parent}:/usr/sbin:/usr/bin:/sbin:/bin", "PERSON": PERSON, **variables}
    script = "set -euo pipefail\n" + "".join(f"{k}={shlex.quote(v)}\n" for k, v in filled.items()) + setup
    argv = [BASH, "-c", script + STEPS[title]]
    if ds.ns is not None:
        argv = [netrig.IP, "netns", "exec", ds.ns.name, *argv]
    return subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=90)


class Machine:
    """A registered machine speaking the node's protocol to the server."""

    def __init__(self, ds: Devserver, hostname: str, key: str, routes=()):
        self.ds, self.name, self.routes = ds, hostname, list(routes)
        status, a = ds.node_call("/machine/register", {"authKey": key, "nodeKey": node_key(), "hostname": hostname,
                                                        "os": "linux", "clientVersion": "0.8.23", "endpoints": None})
        assert status == 200, a
        self.token, self.node = a["token"], a["node"]
        self.map()

    def map(self) -> dict:
        status, m = self.ds.node_call("/machine/map", {"since": 0, "endpoints": [], "clientVersion": "0.8.23",
                                                       "advertise": [], "routes": self.routes}, self.token)
        assert status == 200, m
        return m

    def features(self) -> list[str]:
        return self.map().get("features", [])

    def peer(self, name: str) -> dict:
        return next(p for p in self.map()["peers"] if p["name"] == name)

    def call(self, method: str, path: str, body=None):
        headers = {"Authorization": f"Bearer {self.token}"}
        status, answer, _ = self.ds.request(method, path, body, headers)
        return status, answer


class World:
    """A server with two machines of PERSON (laptop offers routes) and one of OTHER."""

    def __init__(self, ds: Devserver):
        self.ds = ds
        self.key = ds.add_auth_key(user=PERSON)
        self.laptop = Machine(ds, "laptop", self.key, OFFERED)
        self.desktop = Machine(ds, "desktop", self.key)
        self.server = Machine(ds, "server", ds.add_auth_key(user=OTHER))

    def run(self, title: str, stdin: str | None = None, **variables) -> subprocess.CompletedProcess:
        return run_step(self.ds, title, stdin, **variables)

    def ok(self, title: str, **variables) -> str:
        r = self.run(title, **variables)
        assert r.returncode == 0, f"{title}: exit {r.returncode}\n{r.stdout}\n{r.stderr}"
        return r.stdout

    def agent_request(self) -> str:
        """laptop's agent asks to run a command on desktop: a pending request's id."""
        status, a = self.laptop.call("POST", "/machine/agent-requests",
                                     {"machineId": self.desktop.node["id"], "kind": "run", "command": "uptime",
                                      "agent": "Claude", "reason": "load"})
        assert status == 200 and a["state"] == "pending", a
        return a["id"]


def rows(table: str) -> list[list[str]]:
    """A text table's rows (header included), cells split at runs of blanks."""
    return [re.split(r"\s{2,}", line.strip()) for line in table.splitlines() if line.strip()]


def row(table: str, first: str) -> dict[str, str]:
    """The row whose first cell is first, by the header's column names."""
    lines = rows(table)
    header = next(r for r in lines if r[0] in ("NAME", "ID"))
    found = [r for r in lines if r[0] == first]
    assert len(found) == 1, f"one row {first!r} in\n{table}"
    return dict(zip(header, found[0]))


# -- the steps, each checked for what the guide says it does ------------------------


def see_machines(w: World):
    r = row(w.ok("See the machines"), "laptop")
    assert r["USER"] == PERSON and r["STATE"] == "online" and r["ADDRESS"] == w.laptop.node["ipv4"], r
    assert (r["ROUTES"], r["WAITING"]) == ("-", ", ".join(OFFERED)), r
    w.ds.set_routes("laptop", OFFERED[:1])
    r = row(w.ok("See the machines"), "laptop")
    assert (r["ROUTES"], r["WAITING"]) == (OFFERED[0], OFFERED[1]), r


def see_person(w: World):
    status, start = w.ds.node_call("/machine/login", {"nodeKey": node_key(), "hostname": "tablet", "os": "linux"})
    assert status == 200, start
    login = start["authUrl"].rsplit("/", 1)[1]
    w.ds.approve_login(login, user=PERSON)
    out = w.ok("See a person's machines and sign-ins")
    machines, signins = out.split(f"Sign-ins of {PERSON}:\n")
    assert machines.startswith(f"Machines of {PERSON}:\n"), out
    assert {r[0] for r in rows(machines)[2:]} == {"laptop", "desktop", "tablet"}, out
    r = row(signins, login)
    assert (r["STATE"], r["USER"], r["MACHINE"]) == ("approved", PERSON, "tablet"), out


def make_key(w: World):
    key = json.loads(w.ok("Make an auth key"))["key"]
    assert Machine(w.ds, "phone", key).node["user"] == PERSON


def approve_sign_in(w: World):
    status, start = w.ds.node_call("/machine/login", {"nodeKey": node_key(), "hostname": "tablet", "os": "linux"})
    assert status == 200, start
    login = start["authUrl"].rsplit("/", 1)[1]
    out = w.ok("Approve a browser sign-in", LOGIN=login)
    listed, approved = out.split("\n{", 1)
    assert row(listed, login)["STATE"] == "waiting", out
    assert json.loads("{" + approved)["machine"]["name"] == "tablet", out
    status, got = w.ds.node_call("/machine/login/wait", {"pollToken": start["pollToken"]})
    assert status == 200 and got["token"] and got["node"]["user"] == PERSON, got


def approve_machine(w: World):
    kiosk = Machine(w.ds, "kiosk", w.ds.add_auth_key(user=PERSON, approved=False))
    assert kiosk.map()["self"].get("pending") is True
    w.ok("Approve a machine that waits for approval", MACHINE="kiosk")
    assert "pending" not in kiosk.map()["self"]
    assert w.laptop.peer("kiosk")


def approve_routes(w: World):
    w.ok("Approve routes and exit nodes", MACHINE="laptop")
    assert w.desktop.peer("laptop")["routes"] == OFFERED


def host_service(w: World):
    answer = json.loads(w.ok("Host a service", MACHINE="desktop"))
    vip = answer["services"][0]["vip"]
    assert vip.startswith("100.100."), answer
    assert w.desktop.map()["hosting"] == [{"name": "web", "vip": vip, "ports": ["tcp:80"], "approved": True}]
    m = w.laptop.map()
    assert m["services"] == [{"name": "web", "fqdn": "web.vintrel.test", "vip": vip, "ports": ["tcp:80"],
                              "hosts": [w.desktop.node["nodeKey"]]}], m
    assert "hosting" not in m


def split_dns(w: World):
    w.ok("Split DNS")
    assert w.laptop.map()["dns"] == {"routes": {"corp.example.com": ["10.77.0.53"]},
                                     "searchDomains": ["corp.example.com"]}


def features(w: World):
    w.ok("Switch features on", MACHINE="desktop")
    assert w.desktop.features() == ["remote-desktop", "update-now"]
    assert w.laptop.features() == ["remote-desktop"]


def publish_release(w: World):
    """What the node's updater fetches: the manifest naming the file, signed
    with the key of the server's start line, and the file."""
    folder = Path(tempfile.mkdtemp(prefix="release-"))
    try:
        installer = folder / "VelmoraSetup"
        installer.write_bytes(os.urandom(3000) + b"\n\r\0")
        answer = json.loads(w.ok("Publish a release", VERSION="0.9.0", FILE=str(installer)))
        status, manifest, _ = w.ds.request("GET", "/download/latest/manifest.json")
        assert status == 200 and manifest["version"] == "0.9.0", manifest
        data = installer.read_bytes()
        assert manifest["files"]["linux-amd64"] == {"name": "VelmoraSetup", "size": len(data),
                                                    "sha256": hashlib.sha256(data).hexdigest()}, manifest
        status, sig, _ = w.ds.request("GET", "/download/latest/manifest.json.sig")
        assert status == 200 and sig.strip() == answer["signature"], sig
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(w.ds.info["releaseKey"]))
        raw = w.ds.request("GET", "/download/latest/manifest.json", raw=True)[1]
        key.verify(base64.b64decode(answer["signature"]), raw)
        status, got, _ = w.ds.request("GET", "/download/0.9.0/VelmoraSetup", raw=True)
        assert status == 200 and got == data
    finally:
        shutil.rmtree(folder)


def agent_level(w: World):
    w.ok("Set the workspace's agent level")
    assert w.laptop.features() == ["remote-desktop", "agent-level:ask"]


def agent_audit(w: World):
    ask = w.agent_request()
    status, job = w.ds.request("POST", "/control/agent-jobs", {"machine": "laptop", "kind": "info"},
                               {"Authorization": f"Bearer {w.ds.token}"})[:2]
    assert status == 200, job
    out = w.ok("See the agent requests")
    r = row(out, ask)
    assert (r["MACHINE"], r["ASKED BY"], r["KIND"], r["WHAT"], r["STATE"]) == \
        ("desktop", f"Claude on laptop ({PERSON})", "run", "uptime", "pending"), out
    r = row(out, job["id"])
    assert (r["MACHINE"], r["ASKED BY"], r["STATE"], r["DECIDED BY"]) == \
        ("laptop", "dashboard", "approved", "dashboard"), out


def decide_request(w: World):
    ask = w.agent_request()
    w.ok("Allow or deny an agent request", REQUEST=ask)
    assert w.ds.control("GET", f"/agent-requests/{ask}")["state"] == "approved"
    status, job = w.desktop.call("GET", f"/machine/jobs/{ask}?from={w.laptop.node['ipv4']}")
    assert status == 200 and job["command"] == "uptime", job


def agent_job(w: World):
    job = json.loads(w.ok("Run an agent job from the dashboard", MACHINE="desktop"))["id"]
    assert f"agent-job:{job}" in w.desktop.features()
    status, got = w.desktop.call("GET", f"/machine/jobs/{job}")
    assert status == 200 and (got["kind"], got["command"]) == ("run", "uptime"), got


def terminal(w: World):
    shell = FakeShell(w.ds, w.laptop)
    shell.start()
    r = w.run("Open a terminal session", stdin="echo hi\n", MACHINE="laptop")
    shell.join()
    assert shell.error is None, shell.error
    assert r.returncode == 3, (r.returncode, r.stdout, r.stderr)
    assert r.stdout == "$ bye\n", r.stdout  # text mode reads "\r\n" as "\n"
    assert shell.opened == {"user": "owner@example.com", "cols": 80, "rows": 24}
    assert shell.typed == b"echo hi\nexit\n"
    sid = shell.sid
    netrig.wait_until(lambda: f"terminal:{sid}" not in w.laptop.features(), 15,
                      "the session gone from the machine's map")
    # A machine that isn't there: the command says so and fails.
    r = w.run("Open a terminal session", stdin="", MACHINE="nosuch")
    assert r.returncode == 1 and "no machine nosuch" in r.stderr, (r.returncode, r.stderr)


def restart(w: World):
    task = json.loads(w.ok("Restart a machine", MACHINE="laptop"))["id"]
    assert f"restart:{task}" in w.laptop.features()
    status, got = w.laptop.call("GET", f"/machine/power/{task}")
    assert status == 200 and got["kind"] == "restart", got


def remove(w: World):
    w.ok("Remove a machine", MACHINE="desktop")
    status, _ = w.desktop.call("POST", "/machine/map", {"since": 0, "endpoints": []})
    assert status == 401
    assert "desktop" not in {m["name"] for m in w.ds.machines()}


CHECKS = {
    "See the machines": see_machines,
    "See a person's machines and sign-ins": see_person,
    "Make an auth key": make_key,
    "Approve a browser sign-in": approve_sign_in,
    "Approve a machine that waits for approval": approve_machine,
    "Approve routes and exit nodes": approve_routes,
    "Host a service": host_service,
    "Split DNS": split_dns,
    "Switch features on": features,
    "Publish a release": publish_release,
    "Set the workspace's agent level": agent_level,
    "See the agent requests": agent_audit,
    "Allow or deny an agent request": decide_request,
    "Run an agent job from the dashboard": agent_job,
    "Open a terminal session": terminal,
    "Restart a machine": restart,
    "Remove a machine": remove,
}


class FakeShell(threading.Thread):
    """The machine's side of a terminal session, as the node plays it: it
    waits for the session in its map, dials /machine/terminal/{id} with its
    node token, takes the start frame, prompts, gathers what is typed up to
    "exit", answers and exits with code 3."""

    START, DATA, EXIT = 1, 2, 4

    def __init__(self, ds: Devserver, machine: Machine):
        super().__init__(daemon=True)
        self.ds, self.machine = ds, machine
        self.sid = ""
        self.opened = None
        self.typed = b""
        self.error: Exception | None = None
        self.buf = b""

    def run(self):
        try:
            self.play()
        except Exception as e:  # reported by the test
            self.error = e

    def play(self):
        self.sid = netrig.wait_until(
            lambda: next((f.split(":", 1)[1] for f in self.machine.features() if f.startswith("terminal:")), ""),
            30, "the session announced in the machine's map")
        u = urllib.parse.urlsplit(self.ds.url)
        raw = socket.create_connection((u.hostname, u.port), timeout=30)
        self.sock = ssl.create_default_context(cafile=self.ds.ca_file).wrap_socket(raw, server_hostname=u.hostname)
        self.sock.sendall((f"GET /machine/terminal/{self.sid} HTTP/1.1\r\nHost: {u.netloc}\r\n"
                           f"Authorization: Bearer {self.machine.token}\r\n"
                           "Upgrade: velmora-terminal\r\nConnection: Upgrade\r\n\r\n").encode())
        head = self.read_until(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head
        kind, payload = self.frame()
        assert kind == self.START, (kind, payload)
        self.opened = json.loads(payload)
        self.send(self.DATA, b"$ ")
        while not self.typed.endswith(b"exit\n"):
            kind, payload = self.frame()
            if kind == self.DATA:
                self.typed += payload
        self.send(self.DATA, b"bye\r\n")
        self.send(self.EXIT, json.dumps({"code": 3}).encode())
        self.sock.close()

    def send(self, kind: int, payload: bytes):
        self.sock.sendall(struct.pack(">BI", kind, len(payload)) + payload)

    def read_until(self, sep: bytes) -> bytes:
        while sep not in self.buf:
            chunk = self.sock.recv(65536)
            assert chunk, "the connection ended"
            self.buf += chunk
        head, _, self.buf = self.buf.partition(sep)
        return head

    def frame(self) -> tuple[int, bytes]:
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">I", self.buf[1:5])[0]:
            chunk = self.sock.recv(65536)
            assert chunk, "the connection ended"
            self.buf += chunk
        kind, n = struct.unpack(">BI", self.buf[:5])
        payload, self.buf = self.buf[5:5 + n], self.buf[5 + n:]
        return kind, payload


@pytest.fixture
def world(tmp_path):
    ds = Devserver.start(tmp_path, map_hold=1, login_hold=0.5)
    try:
        yield World(ds)
    finally:
        ds.stop()


@pytest.mark.parametrize("title", list(STEPS))
def test_guide_step(world, title):
    check = CHECKS.get(title)
    assert check, f"the guide's step {title!r} has no check here: add one to CHECKS"
    check(world)


def test_terminal_step_on_a_real_machine(mesh):
    """The terminal step against a real node's shell: the piped commands
    run, and the shell's exit code becomes the command's."""
    node = mesh.add("a")
    assert node.up().returncode == 0
    netrig.wait_until(lambda: node.snapshot().get("backendState") == "Running", 30, "the node running")
    assert node.cli("terminal", "on").returncode == 0
    r = run_step(mesh.ds, "Open a terminal session", stdin="echo hi-$((40 + 2)); (exit 3)\n", MACHINE="a")
    assert r.returncode == 3, (r.returncode, r.stdout, r.stderr)
    assert re.search(r"^hi-42\r?$", r.stdout, re.M), r.stdout


def test_every_check_has_its_step():
    assert set(CHECKS) <= set(STEPS), f"checks of steps the guide no longer has: {set(CHECKS) - set(STEPS)}"
