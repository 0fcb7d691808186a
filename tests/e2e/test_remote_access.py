# Takes: desktop
"""Who can reach a session of the desktop app's remote-desktop host, end to
end: the real service and `Velmora` on "desk" under Xvfb, a scripted viewer
on "laptop" (a remembered machine).

- The capture helpers' command lines, which every account of the computer
  can read, hold no token; an unprivileged account (uid 65534) that has the
  token anyway is refused on the capture socket and on the failure report,
  and a second socket for stream 0 is refused while the helper holds it:
  the viewer keeps getting the helper's frames.
- A page of a name rebound to desk's mesh address, from a remembered
  machine, is refused: its Host isn't one of desk's names.
- An app that stops reading (SIGSTOP) while connections are handed to it
  doesn't wedge the port: once its socket is full the service answers 503
  at once, and the app, let go, registers again when it runs on."""

import json
import os
import queue
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import netrig
from test_capture import CHROMIUM, chromium_leaders, start_app
from test_drop_clipboard import up_all
from test_remote_host import APP_ORIGIN, NSENTER, PORT, PYTHON, HostApp, hosted, unavailable_reason  # noqa: F401

SETPRIV = "/usr/bin/setpriv"
NOBODY = "65534"
# A browser starting on a busy machine takes many seconds to its first frame.
HELPER_WAIT = 120

# One HTTP request by hand, so that Host and Origin are what the test says:
# prints the answer's status code.
RAW = r"""
import socket, sys
addr, port, method, path, host, origin, upgrade = sys.argv[1:8]
s = socket.create_connection((addr, int(port)), timeout=20)
head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n"
if origin:
    head += f"Origin: {origin}\r\n"
if upgrade == "1":
    head += ("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
if method == "POST":
    head += "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nfake"
else:
    head += "\r\n"
s.sendall(head.encode())
line = b""
while not line.endswith(b"\r\n"):
    b = s.recv(1)
    if not b:
        break
    line += b
print(line.split()[1].decode() if len(line.split()) > 1 else "none", flush=True)
"""

# The viewer: prints every text message and one line per binary frame.
VIEWER = r"""
import asyncio, json, sys
import websockets

async def main(url, origin):
    n = 0
    async with websockets.connect(url, origin=origin, open_timeout=20, close_timeout=2, max_size=None) as ws:
        async for m in ws:
            if isinstance(m, str):
                print(m, flush=True)
            else:
                n += 1
                print(json.dumps({"frames": n}), flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def raw(ns_argv, addr, port, method, path, host, origin="", upgrade=False) -> str:
    r = subprocess.run([*ns_argv, PYTHON, "-c", RAW, addr, str(port), method, path, host, origin,
                        "1" if upgrade else "0"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


class Lines:
    def __init__(self, p):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=lambda: [self.q.put(json.loads(l)) for l in p.stdout if l.strip()],
                         daemon=True).start()

    def until(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the viewer saw no {what} within {timeout} s; last: {self.seen[-3:]}")
            try:
                m = self.q.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(m)
            if pred(m):
                return m


@pytest.fixture
def remembered(mesh, tmp_path):
    why = unavailable_reason()
    if why or not Path(CHROMIUM).exists() or not Path(SETPRIV).exists():
        pytest.fail(why or f"{CHROMIUM} or {SETPRIV} is missing (scripts/setup installs them)")
    desk, laptop = up_all(mesh, "desk", "laptop")
    mesh.ds.set_features(["remote-desktop"])
    app = HostApp(desk, tmp_path / "desk-app")
    peer = {}

    def laptop_seen():
        peer.update(desk.peer(laptop) or {})
        return bool(peer.get("nodeKey") and peer.get("online"))

    netrig.wait_until(laptop_seen, timeout=60, what="laptop with its node key in desk's status")
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    start_app(desk, laptop, app)
    yield desk, laptop, app


def test_the_capture_address_is_the_apps_alone(remembered):
    desk, laptop, app = remembered
    profiles = str(app.home / ".local" / "state" / "Velmora" / "capture")
    v = subprocess.Popen(["/usr/bin/ip", "netns", "exec", laptop.m.ns.name, PYTHON, "-c", VIEWER,
                          f"ws://{desk.mesh_ip}:{PORT}/remote/v0/connect", APP_ORIGIN],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = Lines(v)
        assert lines.until(lambda m: "t" in m, 60, "first message")["t"] == "accepted"
        lines.until(lambda m: m.get("frames", 0) >= 5, HELPER_WAIT, "5 frames of the main screen's helper")

        # The helper's address with its token is in its profile only.
        helpers = chromium_leaders(profiles)
        assert len(helpers) == 1, helpers
        (line,) = helpers.values()
        profile = re.search(r"--user-data-dir=(\S+)", line).group(1)
        launch = Path(profile, "launch.html")
        assert launch.stat().st_mode & 0o777 == 0o600
        m = re.search(r"url=http://127\.0\.0\.1:(\d+)/capture\.html\?token=([0-9a-f]{32})&amp;id=([0-9a-f]{32})",
                      launch.read_text())
        assert m, launch.read_text()
        port, token, sid = int(m.group(1)), m.group(2), m.group(3)
        readable = []
        for d in Path("/proc").iterdir():
            try:
                if token.encode() in (d / "cmdline").read_bytes():
                    readable.append(d.name)
            except OSError:
                continue
        assert readable == [], f"processes whose command line holds the token: {readable}"

        # Another account with the token gets nowhere, and ends nothing.
        service = [NSENTER, "--target", str(desk.pid), "--mount", "--net", "--"]
        nobody = [*service, SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        query = f"token={token}&id={sid}"
        assert raw(nobody, "127.0.0.1", port, "GET", f"/capture?{query}&screen=0", "127.0.0.1", upgrade=True) == "403"
        assert raw(nobody, "127.0.0.1", port, "GET", f"/capture?{query}&screen=5", "127.0.0.1", upgrade=True) == "403"
        assert raw(nobody, "127.0.0.1", port, "POST", f"/capture/failed?{query}&screen=0", "127.0.0.1") == "403"
        # Even the app's own user can't take over a stream a helper holds.
        assert raw(service, "127.0.0.1", port, "GET", f"/capture?{query}&screen=0", "127.0.0.1", upgrade=True) == "409"
        seen = max(m.get("frames", 0) for m in lines.seen)
        lines.until(lambda m: m.get("frames", 0) >= seen + 5, 60, "more frames of the helper")
        assert not any(m.get("t") == "closed" for m in lines.seen), lines.seen
    finally:
        v.kill()
        v.wait()


def test_a_rebound_name_is_not_this_machine(hosted):  # noqa: F811
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    on_laptop = ["/usr/bin/ip", "netns", "exec", laptop.m.ns.name]
    rebound = f"attacker.example:{PORT}"
    assert raw(on_laptop, ip, PORT, "GET", "/", rebound) == "403", "the viewer page under a rebound name"
    assert raw(on_laptop, ip, PORT, "GET", "/remote/v0/connect", rebound, f"http://{rebound}", upgrade=True) == "403"
    # The same page under desk's own address is let in.
    assert raw(on_laptop, ip, PORT, "GET", "/", f"{ip}:{PORT}") == "200"
    assert raw(on_laptop, ip, PORT, "GET", "/remote/v0/connect", f"{ip}:{PORT}", f"http://{ip}:{PORT}", upgrade=True) == "101"


# Opens connections to the port one after the other, each sending a request
# of the app's and left unread, until one is answered: prints that answer's
# status line and how many went before it.
FLOOD = r"""
import resource, socket, sys
addr, port, most = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for n in range(most):
    s = socket.create_connection((addr, port), timeout=30)
    s.sendall(b"GET /remote/v0/os HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
    s.settimeout(0.2 if n < most - 1 else 30)
    try:
        line = s.recv(64).split(b"\r\n")[0].decode()
    except socket.timeout:
        continue
    except OSError as e:
        print(f"{n} {e}", flush=True)
        sys.exit(0)
    print(f"{n} {line}", flush=True)
    sys.exit(0)
print(f"{most} nothing", flush=True)
"""


def test_a_stopped_app_doesnt_wedge_the_port(hosted):  # noqa: F811
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip
    on_laptop = ["/usr/bin/ip", "netns", "exec", laptop.m.ns.name]
    os.kill(app.proc.pid, signal.SIGSTOP)
    try:
        r = subprocess.run([*on_laptop, PYTHON, "-c", FLOOD, ip, str(PORT), "3000"], capture_output=True, text=True,
                           timeout=600)
        assert r.returncode == 0, r.stderr
        n, answer = r.stdout.split(" ", 1)
        assert answer.strip() == "HTTP/1.1 503 Service Unavailable", f"after {n} connections: {answer}"
        # The service answers at once from then on.
        assert raw(on_laptop, ip, PORT, "GET", "/", f"{ip}:{PORT}") == "503"
    finally:
        os.kill(app.proc.pid, signal.SIGCONT)
    netrig.wait_until(lambda: laptop.m.ns.run("/usr/bin/curl", "-sS", "-m", "5", f"http://{ip}:{PORT}/remote/v0/os",
                                              check=False).stdout == "linux",
                      timeout=60, what="the app taking connections again")
