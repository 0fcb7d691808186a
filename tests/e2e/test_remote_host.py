# Takes: desktop
# Timeout: 1200
"""The desktop app's remote-desktop host end to end: two machines of one
owner, the real service on each, and the real `Velmora` on "desk" under a
virtual display (Xvfb) with a D-Bus session, registered at its service's
hand-off socket. A scripted viewer (python3-websockets) on "laptop"
connects to port 41115 of desk's mesh address:

- a machine remembered with its node key is let in without asking; the
  same name with another key, or with none (an older settings file), is
  asked for and, unanswered, declined after the minute's wait;
- a second viewer while one is connected is told "busy"; remote control
  switched off is told "off"; a page of a foreign origin is refused 403;
- a machine that asked and wasn't let in is held back: its next requests
  are refused at once, without a prompt;
- plain HTTP (curl) and TLS (openssl s_client) share the port;
- a key sent right after acceptance never reaches a view-only session.

And, with this machine as its own viewer (the window driven through
WebKitWebDriver): a request allowed by the local user, and a capture
client's real H.264 (made by ffmpeg) reaching the viewer in single and
multi framing, and a viewer that stops reading losing whole frames up to a
key frame while the capture side is asked for one.

The service admits only the installed app run by the user at the screen:
in the service's mount namespace the built app is bound over the installed
path, and the seat's state file names root (who runs the app here) as the
user at seat0, as logind writes it."""

import json
import os
import pwd
import queue
import subprocess
import threading
import time
from pathlib import Path

import pytest

import desktop
import netrig
import x11probe
from desktop import DBUS_DAEMON, XVFB, velmora
from devserver import Devserver
from polkit import Polkit
from test_daemon_localapi import NSENTER
from test_desktop_app import Machine
from test_drop_clipboard import up_all

PYTHON = "/usr/bin/python3"
CURL = "/usr/bin/curl"
OPENSSL = "/usr/bin/openssl"
MOUNT = "/usr/bin/mount"
INSTALLED_APP = "/opt/Vintrel/Velmora"
SETPRIV = "/usr/bin/setpriv"
TOKEN = "/run/VintrelGUI/localapi.token"
PORT = 41115
APP_ORIGIN = "velmora://app"
ASK_WAIT = 60
KEY_W = 25  # the X keycode of KeyW (evdev 17 + 8)

# The scripted viewer: connects, prints the status of a refused upgrade or
# the first message, then holds the socket open for a while.
VIEWER = r"""
import asyncio, json, sys
import websockets

async def main(url, origin, wait, hold):
    try:
        async with websockets.connect(url, origin=origin, open_timeout=20, close_timeout=2) as ws:
            print(await asyncio.wait_for(ws.recv(), timeout=wait), flush=True)
            await asyncio.sleep(hold)
    except websockets.exceptions.InvalidStatusCode as e:
        print(json.dumps({"status": e.status_code}), flush=True)
    except websockets.exceptions.ConnectionClosed:
        pass

asyncio.run(main(sys.argv[1], sys.argv[2] or None, float(sys.argv[3]), float(sys.argv[4])))
"""


# A viewer that sends a key and a ping at once, before it even saw
# "accepted" (taken as soon as the session is, or dropped when they come
# before), then another key and ping after it, and prints every text
# message up to the second pong: by then every key before it was handled.
EAGER_VIEWER = r"""
import asyncio, json, sys
import websockets

async def main(url, origin):
    async with websockets.connect(url, origin=origin, open_timeout=20, close_timeout=2) as ws:
        await ws.send(json.dumps({"t": "key", "code": "KeyQ", "down": True}))
        await ws.send(json.dumps({"t": "ping", "n": 7}))
        first = await asyncio.wait_for(ws.recv(), timeout=20)
        print(first, flush=True)
        if json.loads(first).get("t") != "accepted":
            return
        await ws.send(json.dumps({"t": "key", "code": "KeyW", "down": True}))
        await ws.send(json.dumps({"t": "ping", "n": 8}))
        while True:
            m = await asyncio.wait_for(ws.recv(), timeout=20)
            if isinstance(m, str):
                print(m, flush=True)
                if json.loads(m) == {"t": "pong", "n": 8}:
                    return

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def unavailable_reason():
    for p in (XVFB, DBUS_DAEMON, CURL, OPENSSL):
        if not os.access(p, os.X_OK):
            return f"{p} is missing (scripts/setup installs it)"
    r = subprocess.run([PYTHON, "-c", "import websockets"], capture_output=True)
    if r.returncode != 0:
        return "python3-websockets is missing (scripts/setup installs it)"
    if not os.access(velmora(), os.X_OK):
        return f"{velmora()} is not built"
    return None


def in_service(node, *argv, check=True, **kw):
    return subprocess.run([NSENTER, "--target", str(node.pid), "--mount", "--net", "--", *map(str, argv)],
                          capture_output=True, text=True, timeout=30, check=check, **kw)


class HostApp:
    """Velmora on a machine of the mesh, in its service's namespaces, run by
    the user at the screen: root, or the account user (polkit never refuses
    root), whose folders then lie in the service's /run, where it reaches
    them."""

    def __init__(self, node, workdir: Path, size="1024x768x24", polkit="yes", user: str | None = None):
        self.node = node
        self.uid, self.gid = (pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid) if user else (0, 0)
        # Its folders as this test reaches them (here) and as the app does (there).
        here, there = workdir, str(workdir)
        if user:
            there = f"/run/velmora-{user}"
            here = Path(f"/proc/{node.pid}/root{there}")
        self.home = here / "home"
        self.config = self.home / ".config" / "Velmora"
        self.config.mkdir(parents=True, exist_ok=True)
        os.chmod(self.config, 0o700)
        runtime = here / "runtime"
        runtime.mkdir(exist_ok=True)
        os.chmod(runtime, 0o700)
        for d in (self.home, self.home / ".config", self.config, runtime):
            os.chown(d, self.uid, self.gid)
        # The installed app, and its user at the screen.
        in_service(node, MOUNT, "-t", "tmpfs", "-o", "mode=0755", "opt", "/opt")
        in_service(node, "/bin/sh", "-c", f"mkdir -p /opt/Vintrel && : > {INSTALLED_APP} && "
                                         "mkdir -p /run/systemd/seats && "
                                         f"printf 'ACTIVE=c1\\nACTIVE_UID={self.uid}\\n' > /run/systemd/seats/seat0")
        in_service(node, MOUNT, "--bind", velmora(), INSTALLED_APP)
        if user:
            # The user may read the token, as a member of the group "vintrel" would.
            in_service(node, "/bin/sh", "-c", f"chgrp {self.gid} {TOKEN} && chmod 0640 {TOKEN}")
        # The person at the screen confirms the app's rights through polkit
        # (or polkit's rules refuse them: polkit "no").
        self.polkit = Polkit(node, answer=polkit, user=user or "root")
        # Its clients reach it through the namespace's abstract socket.
        self.xvfb, self.display = desktop.start_xvfb(node.m.ns, size)
        bus = runtime / "bus" if user else workdir / "bus"
        # What the bus starts (the accessibility bus and its registry) finds
        # its sockets under this desktop's folders, not under root's home,
        # where every desktop of a parallel run would meet.
        address = f"unix:path={there}/runtime/bus" if user else f"unix:path={node.m.ns.rig.socket_address(bus)}"
        home, runtime_there = f"{there}/home", f"{there}/runtime"
        self.dbus = self._spawn([DBUS_DAEMON, "--session", "--nofork", "--nopidfile", f"--address={address}"],
                                "dbus", {"HOME": home, "XDG_RUNTIME_DIR": runtime_there,
                                         "XDG_CACHE_HOME": f"{home}/.cache"})
        desktop.wait_bus(bus, self.dbus)
        self.env = {
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": address,
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime_there,
            "XDG_CONFIG_HOME": f"{home}/.config",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            # The app runs as root here: its capture helpers' Chromium
            # starts only without its sandbox.
            "VELMORA_CHROMIUM_ARGS": "--no-sandbox",
        }
        self.proc = None

    def _spawn(self, argv, name, env):
        envs = [f"{k}={v}" for k, v in env.items()]
        user = [SETPRIV, f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups"] if self.uid else []
        return self.node.m.ns.spawn([NSENTER, "--target", str(self.node.pid), "--mount", "--net", "--", *user,
                                     "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", *envs, *map(str, argv)], name=name)

    def settings(self, off=False, allowed=(), keys=None):
        """remote.json as the app writes it: private folder and file."""
        f = self.config / "remote.json"
        doc = {"off": off, "allowed": list(allowed) or None, "clipboardOff": False, "clipboardNoSend": False,
               "clipboardNoReceive": False}
        if keys:
            doc["allowedKeys"] = keys
        tmp = f.with_suffix(".tmp")
        tmp.write_text(json.dumps(doc))
        os.chmod(tmp, 0o600)
        os.chown(tmp, self.uid, self.gid)
        os.replace(tmp, f)

    def start(self):
        self.proc = self._spawn([INSTALLED_APP], "velmora", self.env)


def viewer(node, host_ip, origin=APP_ORIGIN, wait=20.0, hold=0.0):
    """The scripted viewer on node: a Popen whose output is its first message."""
    argv = [PYTHON, "-c", VIEWER, f"ws://{host_ip}:{PORT}/remote/v0/connect", origin, str(wait), str(hold)]
    return subprocess.Popen(["/usr/bin/ip", "netns", "exec", node.m.ns.name, *argv], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def first_message(p, timeout=120) -> dict:
    out, err = p.communicate(timeout=timeout)
    lines = [l for l in out.splitlines() if l.strip()]
    assert lines, f"the viewer got nothing: {err}"
    return json.loads(lines[0])


def desk_and_laptop(mesh, workdir: Path, **host):
    """desk and laptop up in one mesh with remote desktop on, and the app
    on desk (a HostApp with host's options, not started yet): (desk,
    laptop, app)."""
    why = unavailable_reason()
    if why:
        pytest.fail(why)
    desk, laptop = up_all(mesh, "desk", "laptop")
    mesh.ds.set_features(["remote-desktop"])
    return desk, laptop, HostApp(desk, workdir, **host)


@pytest.fixture
def hosted(mesh, tmp_path):
    desk, laptop, app = desk_and_laptop(mesh, tmp_path / "desk-app")
    peer = None

    def laptop_seen():
        nonlocal peer
        peer = desk.peer(laptop)
        return bool(peer and peer.get("nodeKey") and peer.get("online"))

    netrig.wait_until(laptop_seen, timeout=60, what="laptop with its node key in desk's status")
    app.settings()
    app.start()
    ip = desk.mesh_ip

    def serving():
        r = laptop.m.ns.run(CURL, "-sS", "-m", "5", f"http://{ip}:{PORT}/remote/v0/os", check=False)
        return r.stdout == "linux"

    netrig.wait_until(serving, timeout=60, what="the app's host answering on desk's port 41115")
    yield desk, laptop, app, peer


def test_admission(hosted):
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip

    # Remembered with its node key: in without asking.
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    first = viewer(laptop, ip, hold=60)
    # Its answer comes before the second viewer starts, which then finds
    # the session running.
    assert json.loads(first.stdout.readline()) == {"t": "accepted", "viewOnly": False, "clipboard": True}
    busy = first_message(viewer(laptop, ip))
    assert busy == {"t": "closed", "reason": "busy", "message": "Someone else is connected to this machine."}
    first.kill()
    first.wait()

    # A page of another origin is refused by the upgrade.
    assert first_message(viewer(laptop, ip, origin="https://elsewhere.example")) == {"status": 403}

    # Switched off.
    app.settings(off=True, allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    off = first_message(viewer(laptop, ip))
    assert off == {"t": "closed", "reason": "off", "message": "Remote control is turned off on this machine."}

    # The remembered name under another key is asked for; nobody answers.
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: "nodekey:" + "0" * 64})
    start = time.monotonic()
    declined = first_message(viewer(laptop, ip, wait=ASK_WAIT + 30), timeout=ASK_WAIT + 60)
    assert declined == {"t": "closed", "reason": "declined", "message": "The request wasn't accepted."}
    assert time.monotonic() - start >= ASK_WAIT - 1, "declined only after the wait"


def test_a_machine_asking_again_and_again_is_held_back(hosted):
    """A machine that keeps asking (another user's, say) put a prompt in
    front of the person at desk each time. Once a request of it reached the
    person and wasn't let in (here: nobody answered it),
    its next requests are refused at once, with a sentence its viewer
    shows, until its hold ends."""
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip
    # Nobody answers the first request. A viewer that gave up after a few
    # seconds proves nothing here: on a loaded machine its request can
    # reach the host's gate after it left, and after its next request, and
    # then the prompt rightly goes to that one. Only the host's own
    # "declined" after the whole wait says the prompt was up.
    start = time.monotonic()
    first = first_message(viewer(laptop, ip, wait=ASK_WAIT + 30), timeout=ASK_WAIT + 60)
    assert first == {"t": "closed", "reason": "declined", "message": "The request wasn't accepted."}
    assert time.monotonic() - start >= ASK_WAIT - 1, "declined only after the wait"
    held = {"t": "closed", "reason": "declined",
            "message": "Your last request wasn't accepted, so this one wasn't shown to anyone. Ask again in 1 minute."}
    for i in range(10):
        start = time.monotonic()
        assert first_message(viewer(laptop, ip)) == held, f"request {i + 2}"
        assert time.monotonic() - start < ASK_WAIT / 2, "refused at once, not after a wait"


def test_plain_and_tls_on_one_port(hosted, mesh):
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip
    name = desk.snapshot()["self"]["fqdn"].rstrip(".")

    def tls_hello():
        return laptop.m.ns.run(OPENSSL, "s_client", "-connect", f"{ip}:{PORT}", "-servername", name, "-CAfile",
                               mesh.ds.ca_file, "-verify_return_error", "-brief", check=False, timeout=30, input="")

    # Until the service has the certificate, a TLS client hello is answered
    # by the TLS layer (an alert), never as HTTP; plain HTTP goes on.
    first = tls_hello()
    assert "HTTP/1.1" not in first.stdout
    r = laptop.m.ns.run(CURL, "-sS", "-m", "10", "-i", f"http://{ip}:{PORT}/remote/v0/os", check=False)
    assert r.stdout.startswith("HTTP/1.1 200") and "Content-Type: text/plain\n" in r.stdout, r.stdout + r.stderr
    assert r.stdout.endswith("\n\nlinux")

    # The same host serves TLS once the certificate came, without a restart.
    netrig.wait_until(lambda: "CONNECTION ESTABLISHED" in tls_hello().stderr, timeout=120,
                      what="a TLS handshake with the node's certificate")
    https = laptop.m.ns.run(CURL, "-sS", "-m", "10", "--cacert", mesh.ds.ca_file, "--resolve", f"{name}:{PORT}:{ip}",
                            f"https://{name}:{PORT}/remote/v0/os", check=False)
    assert https.stdout == "linux", https.stderr
    r = laptop.m.ns.run(CURL, "-sS", "-m", "10", f"http://{ip}:{PORT}/remote/v0/os", check=False)
    assert r.stdout == "linux"


def test_input_right_after_acceptance(hosted, mesh):
    desk, laptop, app, peer = hosted
    ip = desk.mesh_ip
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    rec = x11probe.Recorder(desk.m.ns, app.display)
    for view_only in (True, False):
        mesh.ds.set_features(["remote-desktop", "remote-view-only"] if view_only else ["remote-desktop"])
        seen = {}

        def session_with_the_flag():
            # Until the app's watcher has the new features a session comes
            # with the old flag (or the last one is still ending): again.
            seen["since"] = app.proc.mark()
            rec.new()
            r = laptop.m.ns.run(PYTHON, "-c", EAGER_VIEWER, f"ws://{ip}:{PORT}/remote/v0/connect", APP_ORIGIN,
                                check=False, timeout=60)
            seen["msgs"] = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
            if seen["msgs"][:1] == [{"t": "accepted", "viewOnly": view_only, "clipboard": True}]:
                return True
            if seen["msgs"][:1] == [{"t": "accepted", "viewOnly": False, "clipboard": True}]:
                # That session typed and let go of its keys as it left (W
                # last): they are taken here, not for the next try's.
                rec.wait_for(lambda e: e == {"e": "key", "k": KEY_W, "down": False},
                             what="W released by a session with the old flag")
            return False

        netrig.wait_until(session_with_the_flag, timeout=60, interval=0.5, what=f"a session with viewOnly {view_only}")
        assert seen["msgs"][-1] == {"t": "pong", "n": 8}
        assert "remote input" not in app.proc.output(seen["since"])
        if view_only:
            # Keys are pressed before the pong; an earlier session's
            # release may still come.
            assert {"e": "key", "k": KEY_W, "down": True} not in rec.new(), "a view-only session typed"
        else:
            # KeyW pressed, then released as the viewer left.
            rec.wait_for(lambda e: e == {"e": "key", "k": KEY_W, "down": False}, what="W typed and released")


# The capture side as a capture page speaks it: each H.264 access unit as
# one binary message, its first byte 1 for a key frame, else 0.
CAPTURE = r"""
import asyncio, json, sys
import websockets

async def connect(url):
    # The stream stays the previous capture's (409) until the host has read
    # everything it sent, which on a loaded machine ends after it closed.
    loop = asyncio.get_running_loop()
    end = loop.time() + 60
    while True:
        try:
            return await websockets.connect(url, open_timeout=20, close_timeout=2)
        except websockets.exceptions.InvalidStatusCode as e:
            if e.status_code != 409 or loop.time() > end:
                raise
            await asyncio.sleep(0.2)

async def main(url, path, hold):
    data = open(path, "rb").read()
    aud = b"\x00\x00\x00\x01\x09"
    units = [aud + u for u in data.split(aud) if u]
    asked = False
    ws = await connect(url)
    try:
        async def listen():
            nonlocal asked
            async for m in ws:
                if isinstance(m, str) and json.loads(m).get("t") == "keyframe":
                    asked = True
        reader = asyncio.ensure_future(listen())
        for u in units:
            key = any((u[i + 3] & 0x1f) == 5 for i in range(len(u) - 3) if u[i:i + 3] == b"\x00\x00\x01")
            await ws.send(bytes([1 if key else 0]) + u)
        await asyncio.sleep(hold)
        reader.cancel()
    finally:
        await ws.close()
    print(json.dumps({"sent": len(units), "keyframe": asked}), flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
"""

# A viewer that prints each message it gets (binary ones as their first
# byte and length), sending its own messages when told on standard input.
TALKING_VIEWER = r"""
import asyncio, json, socket, sys, time
import websockets

async def main(url, origin):
    # A small receive buffer and one queued message: a viewer that stops
    # reading holds the host back at once.
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    host, port = url.split("/")[2].split(":")
    sock.connect((host, int(port)))
    pause = 0.0
    async with websockets.connect(url, sock=sock, origin=origin, open_timeout=20, close_timeout=2, max_size=None,
                                  max_queue=1) as ws:
        loop = asyncio.get_running_loop()
        async def forward():
            nonlocal pause
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    return
                if line.startswith("pause "):
                    pause = float(line.split()[1])
                    continue
                await ws.send(line.strip())
        asyncio.ensure_future(forward())
        async for m in ws:
            if pause:
                await asyncio.sleep(pause)
                pause = 0.0
            if isinstance(m, bytes):
                print(json.dumps({"bin": m.hex()}), flush=True)
            else:
                print(m, flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""

FFMPEG = "/usr/bin/ffmpeg"


def is_key(unit: bytes) -> bool:
    """An access unit with an IDR slice (NAL type 5)."""
    return any((unit[i + 3] & 0x1f) == 5 for i in range(len(unit) - 3) if unit[i:i + 3] == b"\x00\x00\x01")


def h264(path: Path, frames=12, gop=4, source="testsrc=size=160x120:rate=10", *extra):
    """Real H.264 (Annex B, an access-unit delimiter before each frame)."""
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", str(frames), "-c:v",
                    "libx264", "-g", str(gop), "-bf", "0", *extra, "-x264-params", "aud=1", "-f", "h264", str(path)],
                   check=True, timeout=120)
    aud = b"\x00\x00\x00\x01\x09"
    return [aud + u for u in path.read_bytes().split(aud) if u]


def test_asked_then_allowed_and_frames_reach_the_viewer(tmp_path, topo):
    """This machine as its own viewer (the feature "remote-self"): the app
    listens on 127.0.0.1:41115 itself, so its window can be driven here
    (the service hands nothing to an app started for automation). The
    local user allows the request through the app's bound method; a
    capture client's real H.264 reaches the viewer in single, then multi
    framing; a viewer that stops reading loses whole frames up to a key
    frame, and the capture side is asked for one."""
    reason = desktop.unavailable_reason() or unavailable_reason()
    if reason or not os.access(FFMPEG, os.X_OK):
        pytest.fail(reason or f"{FFMPEG} is missing (scripts/setup installs it)")
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    try:
        _asked_then_allowed(tmp_path, topo, ds)
    finally:
        ds.stop()


def _asked_then_allowed(tmp_path, topo, ds):
    key = ds.add_auth_key()
    ds.set_features(["remote-desktop", "remote-self"])
    # The capture client below stands in for stream 0's helper: the helper
    # the app starts is given a source no screen has, so it never connects.
    a = Machine(topo, ds, tmp_path, "a",
                env={"VELMORA_CHROMIUM_ARGS": "--no-sandbox --auto-select-desktop-capture-source=none"})
    page = a.desk.open()
    try:
        page.wait_text("#screen-title")
        page.record_events()
        a.start_service()
        a.log_in(key)
        netrig.wait_until(lambda: a.m.ns.run(CURL, "-sS", "-m", "5", f"http://127.0.0.1:{PORT}/remote/v0/os",
                                             check=False).stdout == "linux", timeout=60,
                          what="the app's host on 127.0.0.1:41115")
        v = subprocess.Popen(["/usr/bin/ip", "netns", "exec", a.m.ns.name, PYTHON, "-c", TALKING_VIEWER,
                              f"ws://127.0.0.1:{PORT}/remote/v0/connect", APP_ORIGIN],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Reads from the viewer block: a stuck one is ended, failing the test.
        watchdog = threading.Timer(120, v.kill)
        watchdog.start()
        try:
            req = netrig.wait_until(lambda: page.events("remote:request"), timeout=30, what="remote:request")[0]
            assert req["os"] == "linux" and "auto" not in req
            call = ("const done = arguments[arguments.length - 1];"
                    "window.webkit.messageHandlers.velmora.postMessage(JSON.stringify("
                    "{call: arguments[0], args: arguments[1]})).then(done, e => done('error: ' + e));")
            page.script_async(call, "RemoteDecide", [req["id"], True, False, ""])
            assert json.loads(v.stdout.readline()) == {"t": "accepted", "viewOnly": False, "clipboard": True}
            netrig.wait_until(lambda: page.events("remote:start"), timeout=10, what="remote:start")
            units = h264(tmp_path / "screen.h264")
            url = json.loads(page.script_async(call, "RemoteCaptureURL", [req["id"]]))
            assert url.startswith("ws://127.0.0.1:") and f"&id={req['id']}" in url

            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(l) for l in v.stdout], daemon=True).start()

            def next_frame(wait=30.0):
                while True:
                    m = json.loads(lines.get(timeout=wait))
                    if "bin" in m:
                        return bytes.fromhex(m["bin"])

            def capture(path, hold="0.5"):
                cap = a.m.ns.run(PYTHON, "-c", CAPTURE, url, path, hold, check=False, timeout=120)
                assert cap.stdout.strip(), cap.stderr
                return json.loads(cap.stdout)

            assert capture(tmp_path / "screen.h264")["sent"] == len(units)

            got = [next_frame() for _ in units]
            # Single framing: the capture's messages as they were sent.
            assert got[0][0] == 1, "the first frame is a key frame"
            assert [g[1:] for g in got] == units
            assert [g[0] for g in got] == [1 if is_key(u) else 0 for u in units]
            assert sum(g[0] for g in got) >= 2, "key frames come again"

            # A viewer that stops reading: whole frames are dropped, up to a
            # key frame, and the capture side is asked for one.
            noise = h264(tmp_path / "noise.h264", 100, 10, "nullsrc=s=320x240:r=10,geq=random(1)*255:128:128",
                         "-qp", "0", "-preset", "ultrafast")
            index = {u: i for i, u in enumerate(noise)}
            v.stdin.write("pause 8\n")
            v.stdin.flush()
            sent = capture(tmp_path / "noise.h264", "3")
            assert sent == {"sent": len(noise), "keyframe": True}
            seen = []
            while True:
                try:
                    f = next_frame(wait=15)
                except queue.Empty:
                    break
                assert f[1:] in index, "only whole frames of the capture"
                assert f[0] == (1 if is_key(f[1:]) else 0)
                seen.append(index[f[1:]])
            assert seen and len(seen) < len(noise), "some frames were dropped"
            assert seen == sorted(seen)
            for before, after in zip(seen, seen[1:]):
                if after != before + 1:
                    assert is_key(noise[after]), f"after frame {before} the next one shown is {after}, not a key frame"

            # Multi framing: the stream's index after the kind byte.
            v.stdin.write(json.dumps({"t": "multi"}) + "\n")
            v.stdin.flush()
            assert capture(tmp_path / "screen.h264")["sent"] == len(units)
            multi = []
            while not multi or multi[-1][2:] != units[-1]:
                multi.append(next_frame())
                assert len(multi) <= len(units), "frames that aren't the capture's"
            assert all(m[1] == 0 for m in multi), "stream 0's index"
            assert [m[2:] for m in multi] == units[len(units) - len(multi):]

            # The local user ends the session: the viewer hears that they
            # stopped it, not that the screen couldn't be shared.
            page.script_async(call, "RemoteStop", [])
            closed = {}
            while closed.get("t") != "closed":
                closed = json.loads(lines.get(timeout=30))
            # Read at the viewer: this machine by its name, not "this computer".
            assert closed == {"t": "closed", "reason": "stopped",
                              "message": "The person at a stopped remote control."}
        finally:
            watchdog.cancel()
            v.kill()
            v.wait()
    finally:
        page.quit()
