"""The node service's local API end to end: `vintrel daemon` in a network
namespace, driven with curl and raw sockets the way other programs of the
computer would reach it.

- the gate and the route rules: a web page's Origin or Host, missing or wrong
  tokens, unknown routes, wrong methods, bodies over a route's limit;
- the token files: fresh at every start, readable as the platform says,
  removed at SIGTERM (and the process ends within 15 s), replaced after a
  crash;
- the service log "daemon.log".

Each service gets a /run of its own (a private mount namespace with a tmpfs),
so its token files never meet another test's; the helpers here also serve
the command-line tests."""

import grp
import os
import re
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

import netrig

CURL = "/usr/bin/curl"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"
API = "127.0.0.1:41112"
TOKEN_FILE = "/run/VintrelGUI/localapi.token"
ROOT_TOKEN_FILE = "/run/VintrelGUI/localapi.root-token"

# Mounts a tmpfs over /run in a mount namespace of its own, and over
# /var/lib an overlay whose changes stay in that /run, then runs the program:
# what the service or a command in its namespace keeps in /var/lib (a state
# folder, files received while nobody is signed in) never reaches the
# machine, where other tests, and systemd-ns's view of /var/lib, would meet it.
PRIVATE_RUN = ('mount -t tmpfs -o mode=0755 vintrel-run /run && mkdir -p /run/.varlib/u /run/.varlib/w && '
               'mount -t overlay -o lowerdir=/var/lib,upperdir=/run/.varlib/u,workdir=/run/.varlib/w '
               'vintrel-varlib /var/lib && exec "$0" "$@"')


def vintrel() -> Path:
    return netrig.program("cmd", "vintrel", "vintrel")


class Service:
    """`vintrel daemon` in a namespace; with token_file None its token files
    lie in the default folder of a /run of its own."""

    def __init__(self, ns, state_dir: Path, token_file: Path | None = None, env: dict | None = None,
                 extra=(), name="vintrel-daemon", program: Path | None = None):
        self.ns, self.state_dir, self.token_file = ns, Path(state_dir), token_file
        argv = [program or vintrel(), "daemon", "--state-dir", state_dir]
        if token_file is not None:
            argv += ["--token-file", token_file]
        else:
            argv = [UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", PRIVATE_RUN, *argv]
        self.proc = ns.spawn([*argv, *extra], name=name, env=env)
        self.proc.wait_for_line(r"daemon starting \(state ", timeout=10)
        ns.wait_port(41112, "tcp", proc=self.proc)
        # The root token file is written right after the token file.
        root = self.path(self.token_path()).parent / "localapi.root-token"
        netrig.wait_until(lambda: self.path(self.token_path()).exists() and root.exists(), what="the token files",
                          timeout=10)

    def token_path(self) -> str:
        return str(self.token_file) if self.token_file is not None else TOKEN_FILE

    def path(self, p: str) -> Path:
        """A path as the service sees it."""
        if self.token_file is not None:
            return Path(p)
        return Path(f"/proc/{self.proc.pid}/root{p}")

    def token(self) -> str:
        return self.path(self.token_path()).read_text()

    def root_token(self) -> str:
        return (self.path(self.token_path()).parent / "localapi.root-token").read_text()

    def cli(self, *args, timeout=90, env=None) -> subprocess.CompletedProcess:
        """`vintrel args...` as a user of this machine runs it (same network and
        mount namespaces as the service)."""
        argv = [NSENTER, "--target", str(self.proc.pid), "--mount", "--net", "--", str(vintrel()), *map(str, args)]
        full = dict(os.environ)
        full.update(env or {})
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=full,
                              stdin=subprocess.DEVNULL)

    def snapshot(self) -> dict:
        import json
        r = self.curl("/localapi/v0/status")
        return json.loads(r["body"])

    def curl(self, path: str, *args, token: str | None = "", method: str | None = None,
             data: str | None = None) -> dict:
        """One request with curl inside the namespace: {"status", "headers", "body"}."""
        argv = [CURL, "-s", "-S", "-D", "-", "--max-time", "20"]
        if token == "":
            token = self.token()
        if token is not None:
            argv += ["-H", f"X-Vintrel-Token: {token}"]
        if method:
            argv += ["-X", method]
        if data is not None:
            argv += ["--data-binary", data, "-H", "Content-Type: application/json"]
        argv += [*args, f"http://{API}{path}"]
        r = self.ns.run(*argv, check=False, timeout=30)
        head, _, body = r.stdout.replace("\r\n", "\n").partition("\n\n")
        lines = head.splitlines()
        m = re.match(r"HTTP/1\.[01] (\d+)", lines[0] if lines else "")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        return {"status": int(m.group(1)) if m else 0, "headers": headers, "body": body, "err": r.stderr}

    def stop(self, timeout=20) -> int:
        return self.proc.stop(timeout)


@pytest.fixture
def node(rig, tmp_path):
    if not os.access(vintrel(), os.X_OK):
        pytest.skip(f"{vintrel()} is not built")
    ns = rig.namespace("a")
    ns.ip("link", "set", "lo", "up")
    return ns


def test_gate_and_route_rules(node, tmp_path):
    svc = Service(node, tmp_path / "state")
    cases = [
        # name, extra curl arguments, token ("" the right one, None none), status, body check
        ("web page origin", ["-H", "Origin: https://evil.example"], "", 403, '{"error":"forbidden"}\n'),
        ("origin null", ["-H", "Origin: null"], "", 403, '{"error":"forbidden"}\n'),
        ("foreign host", ["-H", "Host: evil.example"], "", 403, '{"error":"forbidden"}\n'),
        ("host in capitals", ["-H", "Host: LOCALHOST:41112"], "", 403, '{"error":"forbidden"}\n'),
        ("localhost", ["-H", "Host: localhost:41112"], "", 200, None),
        ("no token", [], None, 401, '{"error":"missing or wrong X-Vintrel-Token"}\n'),
        ("wrong token", [], "AAAAAAAAAAAAAAAAAAAAAAAAAA", 401, '{"error":"missing or wrong X-Vintrel-Token"}\n'),
    ]
    for name, extra, token, status, body in cases:
        r = svc.curl("/localapi/v0/status", *extra, token=token)
        assert r["status"] == status, (name, r)
        if body is not None:
            assert r["body"] == body, (name, r)
            assert r["headers"]["content-type"] == "application/json", name

    r = svc.curl("/localapi/v0/no-such-route", token="wrong")
    assert r["status"] == 401, r
    r = svc.curl("/localapi/v0/no-such-route")
    assert r["status"] == 404 and r["body"] == "404 page not found\n", r
    assert r["headers"]["content-type"].startswith("text/plain"), r

    r = svc.curl("/localapi/v0/up")
    assert r["status"] == 405 and r["headers"]["allow"] == "POST", r
    r = svc.curl("/localapi/v0/status", "--head")  # curl prints the header only
    assert r["status"] == 200 and r["body"].strip() == "" and int(r["headers"]["content-length"]) > 0, r

    r = svc.curl("/localapi/v0/up", method="POST")
    assert r["status"] == 409 and r["body"] == '{"error":"log in first"}\n', r
    r = svc.curl("/localapi/v0/login", data='{"serverUrl": "ftp://control.example"}')
    assert r["status"] == 400 and "serverUrl must be an http(s) URL" in r["body"], r

    # A body over the route's limit: 413 before the route reads it, and the
    # server closes the connection.
    big = '{"exitNode": "' + "x" * 9000 + '"}'
    r = svc.curl("/localapi/v0/routing", data=big)
    too_large = '{"error":"the request\'s body is too large: this request takes at most 8192 bytes"}\n'
    assert r["status"] == 413 and r["body"] == too_large, r
    assert r["headers"].get("connection", "").lower() == "close", r
    token = svc.token()

    def over_limit_closes():
        s = socket.create_connection(("127.0.0.1", 41112), timeout=5)
        req = (f"POST /localapi/v0/routing HTTP/1.1\r\nHost: {API}\r\nX-Vintrel-Token: {token}\r\n"
               f"Content-Length: {len(big)}\r\n\r\n{big}").encode()
        s.sendall(req)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data
    answer = node.call(over_limit_closes)  # ends only because the server closed
    assert answer.startswith(b"HTTP/1.1 413 "), answer


def token_access() -> tuple[int, int, int]:
    """The mode, owner and group the token file gets on this machine."""
    try:
        return 0o640, 0, grp.getgrnam("vintrel").gr_gid
    except KeyError:
        return 0o600, 0, 0


def test_token_files_live_while_the_service_runs(node, tmp_path):
    gui = tmp_path / "gui"
    token_file = gui / "localapi.token"
    root_file = gui / "localapi.root-token"
    svc = Service(node, tmp_path / "state", token_file=token_file)
    first = token_file.read_text()
    assert re.fullmatch(r"[A-Z2-7]{26}", first), first
    assert re.fullmatch(r"[A-Z2-7]{26}", root_file.read_text())
    st = os.stat(gui)
    assert stat.S_IMODE(st.st_mode) == 0o755 and st.st_uid == 0
    # Root and the group vintrel read the token; without the group, root only.
    st = os.stat(token_file)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == token_access(), st
    assert stat.S_IMODE(os.stat(root_file).st_mode) == 0o600
    assert svc.curl("/localapi/v0/status")["status"] == 200

    # A second service that can't get the address leaves the running one's files alone.
    second = node.spawn([vintrel(), "daemon", "--state-dir", tmp_path / "state2", "--token-file", token_file],
                        name="vintrel-daemon-again")
    assert second.wait(15) == 1
    assert "daemon stopped: " in second.output(), second.tail()
    assert token_file.read_text() == first and root_file.exists()
    assert svc.curl("/localapi/v0/status")["status"] == 200

    # SIGTERM: both files go and the process ends well within 15 s.
    started = time.monotonic()
    code = svc.stop(timeout=15)
    assert time.monotonic() - started < 15
    assert code == 0, svc.proc.tail()
    assert not token_file.exists() and not root_file.exists()
    log = (tmp_path / "state" / "daemon.log").read_text()
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d vintrel 0\.8\.23 daemon starting \(state ", log, re.M), log
    assert re.search(r"daemon stopped$", log, re.M), log

    # A crash leaves the files behind; the next start replaces them.
    svc = Service(node, tmp_path / "state", token_file=token_file, name="vintrel-daemon-2")
    crashed = token_file.read_text()
    svc.proc.signal(signal.SIGKILL)
    svc.proc.wait(10)
    assert token_file.exists() and token_file.read_text() == crashed
    # A write the kill cut short leaves its temporary; the next start clears it
    # even though this machine is signed out and never runs the control loop.
    leftover = tmp_path / "state" / f"prefs.json.{svc.proc.pid}.1.tmp"
    leftover.write_text("{")
    svc = Service(node, tmp_path / "state", token_file=token_file, name="vintrel-daemon-3")
    # The crashed run's files are still there when the new one starts to
    # listen: wait for it to write its own.
    netrig.wait_until(lambda: token_file.read_text() != crashed, what="the new token", timeout=10)
    assert not leftover.exists()
    fresh = token_file.read_text()
    assert fresh not in (first, crashed)
    assert svc.curl("/localapi/v0/status", token=crashed)["status"] == 401
    assert svc.curl("/localapi/v0/status")["status"] == 200
    svc.stop()


def test_token_folder_that_is_a_link_is_refused(node, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "localapi.token").write_text("theirs")
    (tmp_path / "gui").symlink_to(tmp_path / "elsewhere")
    p = node.spawn([vintrel(), "daemon", "--state-dir", tmp_path / "state", "--token-file",
                    tmp_path / "gui" / "localapi.token"], name="vintrel-daemon")
    assert p.wait(15) == 1
    assert "is a symbolic link" in p.output(), p.tail()
    # Nothing is written or removed through the refused link.
    assert (tmp_path / "elsewhere" / "localapi.token").read_text() == "theirs"


def test_default_token_folder_and_cli_access(node, tmp_path):
    svc = Service(node, tmp_path / "state")
    gui = svc.path("/run/VintrelGUI")
    st = os.stat(gui)
    assert stat.S_IMODE(st.st_mode) == 0o755 and st.st_uid == 0
    assert stat.S_IMODE(os.stat(svc.path(ROOT_TOKEN_FILE)).st_mode) == 0o600
    r = svc.cli("status")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"logged out  (https://control.velmora.net)\n", r.stdout
    r = svc.cli("up")  # a browser sign-in to a server that can't be reached
    assert r.returncode == 1
    assert r.stderr.startswith("vintrel: "), r.stderr
    # Direct mode never takes over the running service's interface.
    r = svc.cli("up", "--port", "41700")
    assert r.returncode == 1, r
    assert r.stderr.startswith(f"vintrel: the Velmora service is running with velmora0 and the state in "
                               f"{tmp_path / 'state'}: stop it first"), r.stderr
    assert svc.curl("/localapi/v0/status")["status"] == 200
    svc.stop()
