# Takes: systemd
"""The desktop app's rights against a program of the user's own that acts
as the app, under a real systemd (systemd-ns) with the real polkitd on its
system bus and Velmora installed by VelmoraSetup:

- a library preloaded into the installed app that hides itself from every
  check of the app's process (it forks before main, turns dumping off,
  renames LD_PRELOAD in place and unmaps its own file) gets 403 from every
  route that is the app's alone, and from the app's part of the routes
  that do more for it, when polkit answers "no"; the hand-off refuses it;
  nothing it asked for happens;
- with a polkitd that doesn't answer (its files still there), or without
  Velmora's polkit action, it gets the sentence that says what to install
  from every one of them, and so does the app where it uses those rights.

The service's log shows the library passed the process checks: only the
person's confirmation held it back. The app at the installed path is
velmora-bound-test (see test_approver.py); the library is preloaded into
it, as it would be into the app."""

import json
import os
import re
import struct
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import netrig
from test_approver import DENY_RULES, HOST, OPT, SETPRIV, STATE, World, b64, client_data, ok, unb64
from test_approver import world  # noqa: F401 (the fixture)

CC = "/usr/bin/cc"
TOKEN = "/run/VintrelGUI/localapi.token"
HANDOFF = "/run/VintrelGUI/remote-desktop.sock"
POLKIT_ACTION_FILE = "/usr/share/polkit-1/actions/com.velmora.approver.policy"
REFUSED = "Only the Velmora app can do this. polkit's rules on this computer don't allow it for you."
# The hand-off's refusal, which the app's remote-control tab shows.
HELD_BACK = ("Others can't control this computer: polkit's rules here don't let you allow the Velmora app to take "
             "connections. Allow Velmora's polkit action (com.velmora.approver.sign) for your account, or ask whoever "
             "looks after this computer to.")
# What the node asks the server for on the app's rights: none of it may go out.
SERVER_PATHS = ("/machine/approver", "/machine/agent-settings", "/machine/cert")


def app_routes() -> set[tuple[str, str]]:
    """The routes the route table declares the app's alone."""
    text = (netrig.REPO / "internal/localapi/routes.h").read_text()
    return {(m, p) for m, p in re.findall(r'Route k\w+\{"(\w+)", "([^"]+)", \d+, Right::app\}', text)}


def http(method: str, path: str, token: str, body=None) -> bytes:
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:41112\r\nX-Vintrel-Token: {token}\r\nConnection: close\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    return (head + "\r\n").encode() + data


def answer(raw: bytes) -> tuple[int, object]:
    """(status, JSON body or text) of one HTTP answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    try:
        return status, json.loads(body)
    except ValueError:
        return status, body.decode(errors="replace")


class Preload:
    """The hiding library, built for the app's user, and its runs."""

    def __init__(self, world: World):
        if not os.access(CC, os.X_OK):
            pytest.fail(f"{CC} is missing (scripts/setup installs build-essential)")
        self.world = world
        home = world.ns.root / world.home.lstrip("/")
        self.lib = f"{world.home}/libhidden.so"
        r = subprocess.run([CC, "-shared", "-fPIC", "-O1", "-fno-stack-protector", "-fno-builtin",
                            "-fno-jump-tables", "-fno-tree-loop-distribute-patterns", "-fcf-protection=none",
                            "-o", str(home / "libhidden.so"), str(netrig.REPO / "tests/e2e/hidden_preload.c")],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        # The user's own file: the service may not trust where it lies.
        os.chown(home / "libhidden.so", world.uid, world.gid)
        self.token = (world.ns.root / TOKEN.lstrip("/")).read_text().strip()

    def run(self, plan: list[tuple[str, str, bytes]]) -> list[bytes]:
        """Sends each (kind "T" or "U", port or socket, bytes) from inside the
        app; the answers."""
        home = self.world.ns.root / self.world.home.lstrip("/")
        with open(home / "plan", "wb") as f:
            for kind, target, data in plan:
                f.write(f"{kind} {target} {len(data)}\n".encode() + data)
        out = home / "answers"
        out.unlink(missing_ok=True)
        os.chown(home / "plan", self.world.uid, self.world.gid)
        r = self.world.ns.run(SETPRIV, f"--reuid={self.world.uid}", f"--regid={self.world.gid}", "--init-groups",
                              "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", f"HOME={self.world.home}",
                              f"LD_PRELOAD={self.lib}", f"PRELOAD_PLAN={self.world.home}/plan",
                              f"PRELOAD_OUT={self.world.home}/answers", f"{OPT}/Velmora", timeout=300)
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        raw = out.read_bytes()
        got = []
        while raw:
            (n,) = struct.unpack("=I", raw[:4])
            got.append(raw[4:4 + n])
            raw = raw[4 + n:]
        assert len(got) == len(plan), got
        return got


def asks(w: World, token: str, rid: str, credential: str) -> dict[tuple[str, str], bytes]:
    """A request for every route of the app's alone, as the library sends
    it: its own key made this computer's approver key, the user's key used
    and removed, the waiting agent request denied, the node's key."""
    attacker = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    sig = {"format": "webauthn", "authenticatorData": b64(b"a"), "clientDataJson": b64(b"c"), "signature": b64(b"s")}
    bodies = {
        ("POST", "/localapi/v0/approver"): {"publicKey": b64(attacker), "format": "webauthn"},
        ("POST", "/localapi/v0/approver/vouch"): {"machineId": w.other_id(), "fingerprint": "0000 1111 2222",
                                                  "challenge": "c", "signature": sig},
        ("POST", "/localapi/v0/agents/device-only-off"): {"challenge": "c", "signature": sig},
        ("POST", "/localapi/v0/authenticator/create"): {"host": HOST},
        ("POST", "/localapi/v0/authenticator/sign"): {"host": HOST, "credentialId": credential,
                                                      "clientData": b64(client_data(f"{rid}|allow|x"))},
        ("POST", "/localapi/v0/authenticator/remove"): {"credentialId": credential},
        ("POST", "/localapi/v0/agent/requests/{id}"): {"allow": False},
    }
    routes = app_routes()
    assert set(bodies) <= routes, set(bodies) - routes
    return {(m, p): http(m, p.replace("{id}", rid), token, bodies.get((m, p))) for m, p in sorted(routes)}


def service(w: World, method: str, path: str, body=None) -> tuple[int, object]:
    """The local API as root's curl sees it."""
    token = (w.ns.root / TOKEN.lstrip("/")).read_text().strip()
    args = ["/usr/bin/curl", "-s", "-w", "\n%{http_code}", "-X", method, "-H", f"X-Vintrel-Token: {token}"]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data", json.dumps(body)]
    r = ok(w.ns.run(*args, f"http://127.0.0.1:41112{path}"))
    text, _, code = r.rpartition("\n")
    return int(code), json.loads(text) if text.strip() else None


def agents_off(w: World):
    assert service(w, "POST", "/localapi/v0/agents", {"off": True}) == (200, {"off": True})


def daemon_log(w: World) -> str:
    return (w.ns.root / STATE.lstrip("/") / "daemon.log").read_text()


def went_out(w: World, since: int) -> list[str]:
    """What the node asked the server since seq for the app's rights."""
    return [r["path"] for r in w.ds.requests(since=since)
            if r["path"].startswith(SERVER_PATHS) or r["path"].endswith("/decision")]


def test_a_hidden_preload_gets_none_of_the_apps_rights_when_polkit_says_no(world):
    w = world
    app = w.app
    # The user's own approver key, set up by the app, and a request waiting.
    app.call("SetUpApprover")
    w.ds.control("POST", f"/machines/{w.me['id']}/approver/confirm", {})
    conf = json.loads(w.approver_json().read_text())
    keys = w.ns.root / STATE.lstrip("/") / "approver-keys"
    key_file = keys / (unb64(conf["credentialId"]).hex() + ".json")
    key_before = key_file.read_text()
    registered = w.registered_key()
    rid = w.ask_agent()
    agents_off(w)
    w.rules(DENY_RULES)

    pre = Preload(w)
    mine = asks(w, pre.token, rid, conf["credentialId"])
    parts = [("POST", "/localapi/v0/agents", {"off": False}), ("POST", "/localapi/v0/restart", {"entry": "0001"}),
             ("GET", "/localapi/v0/agent/requests", None)]
    plan = [("T", "41112", req) for req in mine.values()]
    plan += [("T", "41112", http(m, p, pre.token, b)) for m, p, b in parts]
    plan.append(("U", HANDOFF, b""))
    since = max((r["seq"] for r in w.ds.requests()), default=0)
    got = pre.run(plan)

    for (route, _), raw in zip(mine.items(), got):
        assert answer(raw) == (403, {"error": REFUSED}), route
    on, into, listed, handoff = got[len(mine):]
    assert answer(on) == (403, {"error": REFUSED})
    assert answer(into) == (403, {"error": REFUSED})
    status, requests = answer(listed)
    assert status == 200 and [r.get("challenge") for r in requests if r["id"] == rid] == [None], requests
    assert handoff == f"refused: {HELD_BACK}\n".encode()

    # It passed every check of the app's process: polkit alone said no.
    log = daemon_log(w)
    assert f"local API: refused /localapi/v0/cert from {OPT}/Velmora: polkit's rules" in log, log
    assert not re.search(rf"refused /localapi/v0/\S+ from {OPT}/Velmora: process", log), log

    # Nothing it asked for happened.
    assert went_out(w, since) == []
    assert w.registered_key() == registered
    assert w.server_request(rid)["state"] == "pending"
    assert key_file.read_text() == key_before
    assert sorted(p.name for p in keys.iterdir()) == [key_file.name]
    assert service(w, "GET", "/localapi/v0/agents") == (200, {"off": True})
    assert w.ns.run("/usr/bin/pgrep", "-f", "input-helper").returncode == 1


def break_polkit(w: World, how: str):
    if how == "polkitd doesn't answer":
        # Its files stay where they were: what counts is that it answers.
        ok(w.ns.run("/usr/bin/systemctl", "mask", "--now", "polkit"))
    else:
        ok(w.ns.run("/bin/rm", "-f", POLKIT_ACTION_FILE))
        ok(w.ns.run("/usr/bin/systemctl", "restart", "polkit"))


@pytest.mark.parametrize("how", ["polkitd doesn't answer", "no Velmora action"])
def test_without_polkit_every_app_right_says_what_to_install(world, how):
    w = world
    # A request waiting here, listed once the service fetched it.
    status, r = w.ds.node_call("/machine/agent-requests",
                               {"machineId": w.me["id"], "kind": "run", "command": "true", "agent": "Claude"},
                               w.other_token)
    assert status == 200, r
    rid = r["id"]
    netrig.wait_until(lambda: any(q["id"] == rid for q in service(w, "GET", "/localapi/v0/agent/requests")[1]),
                      timeout=30, what=f"request {rid} listed")
    agents_off(w)
    break_polkit(w, how)

    status, st = service(w, "GET", "/localapi/v0/authenticator")
    assert status == 200 and not st["available"], st
    why = st["why"]
    assert why.startswith("This computer can't ask you to confirm it: "), why
    assert ("sudo apt install polkitd" if how == "polkitd doesn't answer" else "Install Velmora again") in why, why

    pre = Preload(w)
    mine = asks(w, pre.token, rid, b64(b"\x01" * 16))
    parts = [("POST", "/localapi/v0/agents", {"off": False}), ("POST", "/localapi/v0/restart", {"entry": "0001"})]
    plan = [("T", "41112", req) for req in mine.values()]
    plan += [("T", "41112", http(m, p, pre.token, b)) for m, p, b in parts]
    plan.append(("U", HANDOFF, b""))
    since = max((r["seq"] for r in w.ds.requests()), default=0)
    got = pre.run(plan)
    for route, raw in zip([*mine, *parts], got):
        assert answer(raw) == (409, {"error": why}), route
    assert got[-1] == f"refused: {why}\n".encode()
    assert went_out(w, since) == []

    # The app says the same where it uses those rights.
    app = w.app
    assert app.call("ApproverState")["why"] == why
    for call in (("AgentDecide", rid, True), ("AgentDecide", rid, False), ("SetAgentsAllowed", True),
                 ("Restart", "0001")):
        assert app.fails(*call) == why, call
    assert app.call("RemoteSettings").get("unsupported") == why
    assert service(w, "GET", "/localapi/v0/agents") == (200, {"off": True})
    assert w.server_request(rid)["state"] == "pending"
