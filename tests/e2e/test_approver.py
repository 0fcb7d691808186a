# Takes: systemd
"""The device approver end to end, under a real systemd (systemd-ns) with
the real polkitd on its system bus, Velmora installed by VelmoraSetup and
the development server on the namespace's loopback:

- the service signs only once polkit allows the action for the user at the
  screen; a rule that denies it makes the decision fail and nothing signed
  reaches the server;
- every signed decision verifies with OpenSSL against the public key the
  server registered: authenticator data for the approvals host with the
  person's flags, and an ECDSA P-256 signature over it and the SHA-256 of
  the exact client data;
- the server takes them through the node for an agent request, turning
  device-only mode off and a vouch for another computer, and refuses a
  tampered one;
- the private key lives in a root-only file the user who set it up can't
  read;
- an authentication agent is shown the decision, and the prompt is
  withdrawn when the app goes away while it is up.

The app's bound methods are driven line by line by velmora-bound-test put
where the app is installed, run as the user at the screen (the seat's state
file names them, as logind writes it): the service gives an app started for
automation no approver rights, so the window can't be driven here."""

import base64
import hashlib
import json
import os
import select
import shutil
import stat
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import netrig
from devserver import Devserver
from test_devserver import reg_request
from test_service_unit import SystemdNS

OPENSSL = "/usr/bin/openssl"
SETPRIV = "/usr/bin/setpriv"
OPT = "/opt/Vintrel"
STATE = "/var/lib/VintrelService"
USER = "approver"
OWNER = "owner@example.com"
HOST = "approvals.velmora.net"
ACTION = "com.velmora.approver.sign"
RULES = "/etc/polkit-1/rules.d/50-velmora-test.rules"
ALLOW_RULES = """polkit.addRule(function(action, subject) {
  if (action.id == "%s" && subject.user == "%s") return polkit.Result.YES;
});
""" % (ACTION, USER)
DENY_RULES = """polkit.addRule(function(action, subject) {
  if (action.id == "%s") return polkit.Result.NO;
});
""" % ACTION
PROMPT_RULES = """polkit.addRule(function(action, subject) {
  if (action.id == "%s") return polkit.Result.AUTH_SELF;
});
""" % ACTION

# An authentication agent for one process that shows every prompt and
# never answers: it prints "registered", then "begin <message>" for each
# prompt and "cancel" when polkit withdraws one.
AGENT = r"""
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

IFACE = "org.freedesktop.PolicyKit1.AuthenticationAgent"
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()

class Agent(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="sssa{ss}sa(sa{sv})", out_signature="",
                         async_callbacks=("ok", "err"))
    def BeginAuthentication(self, action, message, icon, details, cookie, identities, ok, err):
        print("begin", message, flush=True)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        print("cancel", flush=True)

agent = Agent(bus, "/com/velmora/test/agent")
pid, start, uid = map(int, sys.argv[1:4])
subject = ("unix-process", {"pid": dbus.UInt32(pid), "start-time": dbus.UInt64(start), "uid": dbus.Int32(uid)})
authority = bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
authority.RegisterAuthenticationAgent(subject, "C", "/com/velmora/test/agent",
                                      dbus_interface="org.freedesktop.PolicyKit1.Authority")
print("registered", flush=True)
GLib.MainLoop().run()
"""


def ok(r: subprocess.CompletedProcess) -> str:
    assert r.returncode == 0, (r.args, r.stdout, r.stderr)
    return r.stdout


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def unb64(text: str) -> bytes:
    return base64.b64decode(text)


def client_data(message: str) -> bytes:
    """What the authenticator signs for a decision: compact, keys in order."""
    challenge = base64.urlsafe_b64encode(message.encode()).rstrip(b"=").decode()
    return ('{"type":"webauthn.get","challenge":"%s","origin":"https://%s","crossOrigin":false}'
            % (challenge, HOST)).encode()


class BoundApp:
    """velmora-bound-test at the app's installed path, run as the user."""

    def __init__(self, ns: SystemdNS, uid: int, gid: int, home: str, log: Path):
        env = ["PATH=/usr/bin:/bin", f"HOME={home}", f"XDG_CONFIG_HOME={home}/.config", "LANG=C.UTF-8"]
        self.log = open(log, "ab")
        self.p = subprocess.Popen([ns.tool, "exec", str(ns.pid), SETPRIV, f"--reuid={uid}", f"--regid={gid}",
                                   "--init-groups", "/usr/bin/env", "-i", *env, f"{OPT}/Velmora",
                                   "--approvals-host", HOST],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, bufsize=0)

    def _ask(self, msg: dict, timeout: float = 150):
        self.p.stdin.write((json.dumps(msg) + "\n").encode())
        self.p.stdin.flush()
        # Unbuffered: what select sees is all there is.
        ready, _, _ = select.select([self.p.stdout], [], [], timeout)
        assert ready, f"no answer to {msg} within {timeout}s"
        return json.loads(self.p.stdout.readline())

    def call(self, name: str, *args):
        """The bound method's result; AssertionError with its text when it fails."""
        a = self._ask({"call": name, "args": list(args)})
        assert "error" not in a, f"{name}{args}: {a['error']}"
        return a["result"]

    def fails(self, name: str, *args) -> str:
        a = self._ask({"call": name, "args": list(args)})
        assert "error" in a, f"{name}{args} succeeded: {a}"
        return a["error"]

    def local(self, method: str, path: str, body=None, answer=True) -> dict:
        """A local API call as the app makes it: {"result"} or {"error"}."""
        return self._ask({"local": [method, path, body], "answer": answer})

    def stop(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.log.close()


class World:
    """One machine of OWNER's under systemd with the app's user at its
    screen, the server, and another machine of OWNER's spoken for over HTTP."""

    def __init__(self, ns: SystemdNS, ds: Devserver, log_dir: Path):
        self.ns, self.ds = ns, ds
        ok(ns.run("/usr/sbin/useradd", "--create-home", "--shell", "/usr/sbin/nologin", USER))
        pw = next(l.split(":") for l in (ns.root / "etc/passwd").read_text().splitlines() if l.startswith(USER + ":"))
        self.uid, self.gid, self.home = int(pw[2]), int(pw[3]), pw[5]
        self.rules(ALLOW_RULES)
        shutil.copy(netrig.program("cmd", "velmora-setup", "dist", "VelmoraSetup"), ns.root / "tmp/VelmoraSetup")
        ok(ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": USER}, timeout=120))
        # The stand-in goes where the service looks for the app.
        app = ns.root / OPT.lstrip("/") / "Velmora"
        app.unlink()
        shutil.copy(netrig.program("desktop", "velmora-bound-test"), app)
        os.chmod(app, 0o755)
        ok(ns.run("/bin/sh", "-c", "mkdir -p /run/systemd/seats && "
                                   f"printf 'ACTIVE=c1\\nACTIVE_UID={self.uid}\\n' > /run/systemd/seats/seat0"))
        ok(ns.run(f"{OPT}/vintrel", "up", "--server", ds.url, "--auth-key", ds.add_auth_key(user=OWNER),
                  timeout=60))
        [self.me] = ds.machines()
        status, other = ds.node_call("/machine/register", reg_request(ds.add_auth_key(user=OWNER), "other"))
        assert status == 200, other
        self.other_token = other["token"]
        # Asked first, polkitd is started by the bus, and at load 35 that
        # took longer than the app waits for an answer (10 s). A desktop has
        # it running from boot, as here.
        ok(ns.run("/usr/bin/systemctl", "start", "polkit", timeout=120))
        self.app = BoundApp(ns, self.uid, self.gid, self.home, log_dir / "velmora-bound.log")

    def rules(self, text: str):
        """polkit's rules for the action; polkitd reads them again at once."""
        path = self.ns.root / RULES.lstrip("/")
        path.write_text(text)
        os.chmod(path, 0o644)
        if self.ns.run("/usr/bin/systemctl", "is-active", "polkit").stdout.strip() == "active":
            ok(self.ns.run("/usr/bin/systemctl", "restart", "polkit"))

    def approver_json(self) -> Path:
        """The app's approver.json, in the user's configuration folder."""
        return self.ns.root / self.home.lstrip("/") / ".config/Velmora/approver.json"

    def as_user(self, *argv) -> subprocess.CompletedProcess:
        return self.ns.run(SETPRIV, f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", *argv)

    def other_id(self) -> str:
        return self.ds.machine("other")["id"]

    def ask_agent(self) -> str:
        """An agent on the other machine asks to run a command here; the
        request's id once this machine lists it with its challenge."""
        status, r = self.ds.node_call("/machine/agent-requests",
                                      {"machineId": self.me["id"], "kind": "run", "command": "true",
                                       "agent": "Claude", "reason": "a test"}, self.other_token)
        assert status == 200, r
        self.waiting(r["id"])
        return r["id"]

    def waiting(self, rid: str) -> dict:
        def listed():
            a = self.app.local("GET", "/localapi/v0/agent/requests")
            return next((r for r in a.get("result") or [] if r["id"] == rid and r.get("challenge")), None)

        return netrig.wait_until(listed, timeout=30, what=f"request {rid} waiting here")

    def server_request(self, rid: str) -> dict:
        return next(r for r in self.ds.control("GET", "/agent-requests") if r["id"] == rid)

    def sent(self, path: str) -> list[dict]:
        """Bodies of what the node sent to path."""
        return [r["body"] for r in self.ds.requests(path)]

    def registered_key(self) -> dict:
        return next(k for k in self.ds.control("GET", "/approvers")["keys"] if k["machineId"] == self.me["id"])


@pytest.fixture
def world(rig, tmp_path):
    tool = netrig.systemd_ns_tool()
    if not tool:
        pytest.skip("systemd-ns is not on this machine (set VINTREL_SYSTEMD_NS)")
    for need in (OPENSSL, SETPRIV, "/usr/lib/polkit-1/polkitd"):
        if not os.access(need, os.X_OK):
            pytest.fail(f"{need} is missing (scripts/setup installs it)")
    ns = SystemdNS(tool, tmp_path / "systemd-ns")
    net = None
    ds = None
    w = None
    try:
        net = netrig.Namespace(rig, "sysd")
        subprocess.run(["/usr/sbin/ip", "netns", "attach", net.name, str(ns.pid)], check=True, timeout=10)
        ds = Devserver.start(tmp_path / "ds", ns=net, listen="127.0.0.1:0", plain=True)
        w = World(ns, ds, rig.log_dir)
        yield w
    finally:
        if w is not None:
            w.app.stop()
            log = ns.root / STATE.lstrip("/") / "daemon.log"
            if log.exists():
                shutil.copy(log, rig.log_dir / "service-daemon.log")
        if ds is not None:
            ds.stop()
        if net is not None:
            subprocess.run(["/usr/sbin/ip", "netns", "delete", net.name], timeout=10)
        ns.stop()


def verify(world: World, sig: dict, message: str, tmp: Path) -> int:
    """Checks a signed decision with OpenSSL against the registered key; its counter."""
    assert sig["format"] == "webauthn"
    auth, client, der = unb64(sig["authenticatorData"]), unb64(sig["clientDataJson"]), unb64(sig["signature"])
    assert client == client_data(message), client
    assert auth[:32] == hashlib.sha256(HOST.encode()).digest()
    assert auth[32] & 0x05 == 0x05, f"flags {auth[32]:#x}: the person's presence and verification"
    point = unb64(world.registered_key()["publicKey"])
    pem = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point).public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    (tmp / "key.pem").write_bytes(pem)
    (tmp / "sig.der").write_bytes(der)
    (tmp / "signed").write_bytes(auth + hashlib.sha256(client).digest())
    r = subprocess.run([OPENSSL, "dgst", "-sha256", "-verify", str(tmp / "key.pem"), "-signature",
                        str(tmp / "sig.der"), str(tmp / "signed")], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.strip() == "Verified OK", (message, r.stdout, r.stderr)
    return int.from_bytes(auth[33:37], "big")


def test_signed_decisions_reach_the_server_and_verify(world, tmp_path):
    app, ds = world.app, world.ds
    st = app.call("ApproverState")
    assert st["available"] and not st["set"], st

    st = app.call("SetUpApprover")
    key = world.registered_key()
    assert st["set"] and not st["confirmed"] and st["fingerprint"] == key["fingerprint"], (st, key)
    ds.control("POST", f"/machines/{world.me['id']}/approver/confirm", {})
    assert app.call("ApproverState")["confirmed"]

    # The app keeps which key; the public half is what the server has.
    conf = json.loads(world.approver_json().read_text())
    assert conf["publicKey"] == key["publicKey"] and conf["format"] == "webauthn"

    # An agent request, allowed here.
    rid = world.ask_agent()
    challenge = world.waiting(rid)["challenge"]
    assert app.call("AgentDecide", rid, True) is None
    assert world.server_request(rid)["state"] != "pending"
    [body] = world.sent(f"/machine/agent-requests/{rid}/decision")
    first = verify(world, body["signature"], f"{rid}|allow|{challenge}", tmp_path)

    # Another computer of the owner's waits for a vouch.
    other_key = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    status, a = ds.node_call("/machine/approver-key", {"publicKey": b64(other_key), "format": "webauthn"},
                             world.other_token)
    assert status == 200, a
    [pending] = app.call("PendingApprovers")
    assert pending["id"] == world.other_id() and pending["name"] == "other", pending
    assert app.call("AllowComputer", pending["id"], pending["name"], pending["fingerprint"]) is None
    [vouch] = world.sent("/machine/approver/vouch")
    second = verify(world, vouch["signature"],
                    f"approver-add|{pending['id']}|{pending['fingerprint']}|{vouch['challenge']}", tmp_path)
    vouched = next(k for k in ds.control("GET", "/approvers")["keys"] if k["machineId"] == pending["id"])
    assert vouched["confirmed"] and vouched.get("vouchedBy"), vouched

    # Device-only mode, turned off from here.
    ds.control("POST", "/approvers", {"deviceOnly": True})
    assert app.call("ApproverState")["deviceOnly"]
    assert not app.call("TurnOffDeviceOnly")["deviceOnly"]
    assert not ds.control("GET", "/approvers")["deviceOnly"]
    [off] = world.sent("/machine/agent-settings/device-only-off")
    third = verify(world, off["signature"], f"agents-device-only-off|{off['challenge']}", tmp_path)
    assert first < second < third, "the signature counter moves on"


def test_tampered_decisions_are_refused(world, tmp_path):
    app, ds = world.app, world.ds
    app.call("SetUpApprover")
    ds.control("POST", f"/machines/{world.me['id']}/approver/confirm", {})
    conf = json.loads(world.approver_json().read_text())
    rid = world.ask_agent()
    message = f"{rid}|allow|{world.waiting(rid)['challenge']}"

    # A genuine signature, asked of the service as the app asks for one.
    a = app.local("POST", "/localapi/v0/authenticator/sign",
                  {"host": HOST, "credentialId": conf["credentialId"], "clientData": b64(client_data(message))})
    assert "result" in a, a
    good = {"format": "webauthn", "authenticatorData": a["result"]["authenticatorData"],
            "clientDataJson": b64(client_data(message)), "signature": a["result"]["signature"]}
    verify(world, good, message, tmp_path)

    def flipped(field: str, at: int) -> dict:
        raw = bytearray(unb64(good[field]))
        raw[at] ^= 0x01
        return dict(good, **{field: b64(bytes(raw))})

    mismatch = "coordinator: the signature doesn't match the approver key (HTTP 403)"
    tampered = [  # (what, signature, what the app is told)
        ("signature", flipped("signature", -1), mismatch),
        ("counter", flipped("authenticatorData", 36), mismatch),
        ("client data", dict(good, clientDataJson=b64(client_data(message + "x"))),
         "coordinator: the signature is for another decision (HTTP 403)"),
        ("unsigned", None, "allowing takes the authenticator: allow it in the Velmora app"),
    ]
    path = f"/localapi/v0/agent/requests/{rid}"
    for name, sig, want in tampered:
        body = {"allow": True} if sig is None else {"allow": True, "signature": sig}
        assert app.local("POST", path, body, answer=False) == {"error": want}, name
        assert world.server_request(rid)["state"] == "pending", name
    assert app.local("POST", path, {"allow": True, "signature": good}, answer=False) == {"result": None}
    assert world.server_request(rid)["state"] != "pending"


def test_no_signature_without_polkit_and_a_key_only_root_reads(world):
    app, ds = world.app, world.ds
    app.call("SetUpApprover")
    ds.control("POST", f"/machines/{world.me['id']}/approver/confirm", {})
    conf = json.loads(world.approver_json().read_text())

    # The private key: root's, in a root-only folder; the user can't read it.
    keys = world.ns.root / STATE.lstrip("/") / "approver-keys"
    key_file = keys / (unb64(conf["credentialId"]).hex() + ".json")
    for path, mode in ((keys, 0o700), (key_file, 0o600)):
        st = os.lstat(path)
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (mode, 0), path
    inside = f"{STATE}/approver-keys/{key_file.name}"
    for argv in (["/bin/cat", inside], ["/bin/ls", f"{STATE}/approver-keys"]):
        r = world.as_user(*argv)
        assert r.returncode != 0 and "Permission denied" in r.stderr, (argv, r.stdout, r.stderr)

    # polkit says no: nothing is signed, nothing reaches the server.
    world.rules(DENY_RULES)
    rid = world.ask_agent()
    counter = json.loads(key_file.read_text())["counter"]
    err = app.fails("AgentDecide", rid, True)
    assert err == ("the authenticator couldn't sign (polkit's rules on this computer don't allow it for you)"), err
    assert world.server_request(rid)["state"] == "pending"
    assert world.sent(f"/machine/agent-requests/{rid}/decision") == []
    assert json.loads(key_file.read_text())["counter"] == counter
    # Denying needs no confirmation.
    assert app.call("AgentDecide", rid, False) is None
    assert world.server_request(rid)["state"] == "denied"

    # Nor is a new key made: the registered key and the app's file stay.
    before = world.approver_json().read_text()
    err = app.fails("SetUpApprover")
    assert err == "the authenticator couldn't make a key (polkit's rules on this computer don't allow it for you)", err
    assert world.approver_json().read_text() == before
    assert world.registered_key()["publicKey"] == conf["publicKey"]
    assert os.listdir(keys) == [key_file.name]

    # Stopping leaves no key behind, here or at the server.
    assert not app.call("RemoveApprover")["set"]
    assert not key_file.exists() and not world.approver_json().exists()
    assert [k for k in ds.control("GET", "/approvers")["keys"] if k["machineId"] == world.me["id"]] == []


def test_a_prompt_is_withdrawn_when_the_app_gives_up(world):
    """The person is shown the decision; an app that goes away while the
    prompt is up takes the prompt with it."""
    app, ds = world.app, world.ds
    app.call("SetUpApprover")
    ds.control("POST", f"/machines/{world.me['id']}/approver/confirm", {})
    rid = world.ask_agent()
    world.rules(PROMPT_RULES)
    [pid] = ok(world.ns.run("/usr/bin/pgrep", "-x", "Velmora")).split()
    stat_line = (world.ns.root / "proc" / pid / "stat").read_text()
    start = stat_line[stat_line.rindex(")") + 2:].split()[19]
    agent = subprocess.Popen([world.ns.tool, "exec", str(world.ns.pid), "/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                              "/usr/bin/python3", "-c", AGENT, pid, start, str(world.uid)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out = [b""]

        def line(want: str, timeout: float = 30) -> str:
            def seen():
                ready, _, _ = select.select([agent.stdout], [], [], 0.2)
                if ready:
                    out[0] += os.read(agent.stdout.fileno(), 4096)
                return next((l for l in out[0].decode().splitlines() if l.startswith(want)), None)
            try:
                return netrig.wait_until(seen, timeout=timeout, what=f"the agent's {want!r}")
            except AssertionError as e:
                # What the agent said, and the app's answer if it gave one.
                ready, _, _ = select.select([app.p.stdout], [], [], 0)
                answer = app.p.stdout.readline() if ready else b"(none yet)"
                raise AssertionError(f"{e}; the agent said {out[0]!r}; the app answered {answer!r}") from None

        line("registered")
        app.p.stdin.write((json.dumps({"call": "AgentDecide", "args": [rid, True]}) + "\n").encode())
        app.p.stdin.flush()
        assert rid in line("begin")
        ok(world.ns.run("/bin/kill", "-KILL", pid))
        line("cancel")
        assert world.server_request(rid)["state"] == "pending"
    finally:
        agent.kill()
        agent.wait()
