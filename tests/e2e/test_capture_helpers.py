# Takes: desktop
"""The capture helpers as the person at the host meets them, end to end: the
real service and `Velmora` on "desk" under Xvfb with a real window manager
(openbox) on a German desktop (LANG=de_DE.UTF-8, Debian's chromium-l10n
installed), and a scripted viewer on "laptop":

- the main screen reaches the viewer although the browser's own interface
  is German (its capture sources are named in English for it);
- no window of a helper is ever shown on the host's screen (nor its taskbar,
  nor the "… is sharing your screen" bar), and the user's window keeps the
  focus;
- the helpers look up no name and open no socket to anything but 127.0.0.1:
  each helper's browser runs with /etc/resolv.conf naming a resolver of the
  test's own, which records every question, and the sockets of the helpers'
  processes are read throughout.

The de_DE locale needn't be generated: Chromium picks its interface language
from the variables alone (without chromium-l10n it has only English)."""

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import netrig
import x11probe
from test_capture import (CHROMIUM, HEIGHT, HELPER_WAIT, RED, WIDTH, Viewer, chromium_leaders, colours, groups_alive,
                          mostly, x_tool)
from test_drop_clipboard import up_all
from test_remote_host import (FFMPEG, MOUNT, PORT, PYTHON, HostApp, first_message, in_service, unavailable_reason,
                              viewer)

OPENBOX = "/usr/bin/openbox"
XDOTOOL = "/usr/bin/xdotool"
XPROP = "/usr/bin/xprop"
GERMAN_PAK = "/usr/lib/chromium/locales/de.pak"
# A loopback address of desk's namespace for the recording resolver.
RESOLVER = "127.77.0.53"
# From a helper's launch to its first pictures on a quiet machine, with room
# to spare; a browser still starting (using the processor) is waited for.
FIRST_PICTURES = 30

# Answers nothing, records every question's name, one per line.
RESOLVER_SCRIPT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(4096)
    q, i = [], 12
    while i < len(data) and data[i]:
        q.append(data[i + 1:i + 1 + data[i]].decode(errors="replace"))
        i += data[i] + 1
    print("query " + ".".join(q), flush=True)
"""

# Takes the place of /usr/bin/chromium for the app: in a mount namespace of
# its own, lifts itself off /usr/bin/chromium (the browser's own launcher
# shows again) and puts the recording resolver in /etc/resolv.conf, then
# runs that launcher with the helper's arguments.
LAUNCHER = """#!/usr/bin/python3
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
def check(r, what):
    if r != 0:
        e = ctypes.get_errno()
        raise OSError(e, what + ": " + os.strerror(e))
check(libc.unshare(0x00020000), "unshare")
check(libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None), "make / private")
check(libc.umount2(b"/usr/bin/chromium", 2), "lift the launcher")
check(libc.mount({resolv!r}.encode(), b"/etc/resolv.conf", None, 0x1000, None), "bind resolv.conf")
os.execv("/usr/bin/chromium", ["/usr/bin/chromium", *sys.argv[1:]])
"""


def helper_sockets(pgids) -> set[str]:
    """The peers of the TCP and UDP sockets that processes of the groups
    pgids hold, other than 127.0.0.1 and unconnected ones."""
    inodes, tables = set(), set()
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            if int((d / "stat").read_text().rsplit(")", 1)[1].split()[2]) not in pgids:
                continue
            for fd in (d / "fd").iterdir():
                link = os.readlink(fd)
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
            tables.add(d)
        except (OSError, IndexError, ValueError):
            continue
    peers = set()
    for d in tables:
        for name in ("tcp", "tcp6", "udp", "udp6"):
            try:
                rows = (d / "net" / name).read_text().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                f = row.split()
                if len(f) < 10 or f[9] not in inodes:
                    continue
                addr, port = f[2].split(":")
                if int(port, 16) == 0 and set(addr) == {"0"}:
                    continue
                if addr in ("0100007F", "0000000000000000FFFF00000100007F", "00000000000000000000000001000000"):
                    continue
                peers.add(f"{name} {addr}:{int(port, 16)}")
    return peers


def helper_windows(app, pids) -> list[str]:
    """Windows on the host's screen that processes pids own (_NET_WM_PID),
    and the sharing bar by its title."""
    found = []
    for pid in pids:
        out = subprocess.run(["/usr/bin/ip", "netns", "exec", app.node.m.ns.name, XDOTOOL, "search", "--onlyvisible",
                              "--pid", str(pid)], capture_output=True, text=True, timeout=30,
                             env={"DISPLAY": app.display}).stdout.split()
        found += [f"{w} of {pid}" for w in out]
    bar = subprocess.run(["/usr/bin/ip", "netns", "exec", app.node.m.ns.name, XDOTOOL, "search", "--onlyvisible",
                          "--name", "sharing your screen|teilt Ihren Bildschirm"], capture_output=True, text=True,
                         timeout=30, env={"DISPLAY": app.display}).stdout.split()
    return found + [f"{w}: a sharing bar" for w in bar]


def taskbar(app) -> list[int]:
    """The windows the window manager lists (its taskbar's entries)."""
    out = x_tool(app, XPROP, "-root", "_NET_CLIENT_LIST")
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]


@pytest.fixture
def german_desk(mesh, tmp_path):
    why = unavailable_reason()
    if why or not os.access(FFMPEG, os.X_OK) or not os.access(CHROMIUM, os.X_OK) or not os.access(OPENBOX, os.X_OK):
        pytest.fail(why or f"{FFMPEG}, {CHROMIUM} or {OPENBOX} is missing (scripts/setup installs them)")
    if not os.path.exists(GERMAN_PAK):
        pytest.fail(f"{GERMAN_PAK} is missing: scripts/setup installs chromium-l10n")
    desk, laptop = up_all(mesh, "desk", "laptop")
    mesh.ds.set_features(["remote-desktop"])
    app = HostApp(desk, tmp_path / "desk-app", size=f"{WIDTH}x{HEIGHT}x24")
    app.env.update({"LANG": "de_DE.UTF-8", "LANGUAGE": "de", "LC_MESSAGES": "de_DE.UTF-8"})
    x_tool(app, "/usr/bin/xsetroot", "-solid", "red")
    ns = desk.m.ns
    wm = ns.spawn([x11probe.ENV, f"DISPLAY={app.display}", f"HOME={app.home}", OPENBOX, "--sm-disable"], name="openbox")
    netrig.wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in x_tool(app, XPROP, "-root"), timeout=30,
                      what="openbox managing the display")
    resolver = ns.spawn([PYTHON, "-u", "-c", RESOLVER_SCRIPT, RESOLVER], name="resolver")
    resolver.wait_for_line("ready", timeout=20)
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {RESOLVER}\n")
    launcher = tmp_path / "chromium"
    launcher.write_text(LAUNCHER.format(resolv=str(resolv)))
    launcher.chmod(0o755)
    in_service(desk, MOUNT, "--bind", launcher, CHROMIUM)
    peer = {}

    def laptop_seen():
        peer.update(desk.peer(laptop) or {})
        return bool(peer.get("nodeKey") and peer.get("online"))

    netrig.wait_until(laptop_seen, timeout=60, what="laptop with its node key in desk's status")
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    yield desk, laptop, app, resolver
    wm.stop()


def test_german_desktop_helpers_unseen_and_silent(german_desk, tmp_path):
    desk, laptop, app, resolver = german_desk
    ns = desk.m.ns
    app.start()
    ip = desk.mesh_ip
    netrig.wait_until(lambda: laptop.m.ns.run("/usr/bin/curl", "-sS", "-m", "5", f"http://{ip}:{PORT}/remote/v0/os",
                                              check=False).stdout == "linux",
                      timeout=60, what="the app's host answering on desk's port 41115")
    win, wid = x11probe.window(ns, app.display, "notes")
    x_tool(app, XDOTOOL, "windowfocus", "--sync", wid)
    win.wait_for_line(r'"focus":true', timeout=20)
    listed = set(taskbar(app))  # the app's window and the user's
    since = win.mark()
    profiles = str(app.home / ".local" / "state" / "Velmora" / "capture")
    v = Viewer(laptop, ip, tmp_path / "viewer")
    seen_peers, seen_windows = set(), []
    try:
        assert v.next(60) == {"t": "accepted", "viewOnly": False, "clipboard": True}

        def watch():
            leaders = set(chromium_leaders(profiles))
            seen_peers.update(helper_sockets(leaders))
            if leaders:
                seen_windows.extend(helper_windows(app, groups_alive(leaders)))
            return leaders

        # The main screen's helper (the app's page asks for it) streams the
        # red screen, its picker answered in English.
        netrig.wait_until(watch, timeout=HELPER_WAIT, interval=0.2, what="stream 0's helper")
        netrig.wait_until(lambda: watch() and v.frames.get(0, 0) >= 10, timeout=FIRST_PICTURES, interval=0.2,
                          what="10 pictures of stream 0 from the helper on a German desktop",
                          progress=netrig.cpu_progress(lambda: chromium_leaders(profiles), "stream 0's helper"))
        assert mostly(colours(v.out / "stream-0.h264"), RED)
        # A while of streaming, watched throughout.
        end = time.monotonic() + 10
        while time.monotonic() < end:
            watch()
            time.sleep(0.2)
        leaders = set(chromium_leaders(profiles))
        assert leaders, "the helper went"
        assert seen_windows == [], f"helper windows on the host's screen: {seen_windows}"
        extra = [w for w in taskbar(app) if w not in listed]
        assert extra == [], f"new taskbar entries during the session: {[hex(w) for w in extra]}"
        assert seen_peers == set(), f"helper sockets to others than 127.0.0.1: {seen_peers}"
        questions = [l for l in resolver.output().splitlines() if l.startswith("query ")]
        assert questions == [], f"the helpers looked names up: {questions}"
        # The user's window kept the focus all along.
        assert not re.search(r'"focus":false', win.output(since)), win.output(since)[-500:]
        assert x_tool(app, XDOTOOL, "getwindowfocus").strip() == str(wid)
    finally:
        v.close()
        win.stop()


def test_a_wayland_session_is_refused_with_its_reason(mesh, tmp_path):
    """On a Wayland session (Debian 12's default GNOME) the X screen and
    XTest reach only XWayland's windows: a viewer is refused and told why,
    and no helper starts."""
    why = unavailable_reason()
    if why:
        pytest.fail(why)
    desk, laptop = up_all(mesh, "desk", "laptop")
    mesh.ds.set_features(["remote-desktop"])
    app = HostApp(desk, tmp_path / "desk-app")
    app.env.update({"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-0"})
    peer = {}

    def laptop_seen():
        peer.update(desk.peer(laptop) or {})
        return bool(peer.get("nodeKey") and peer.get("online"))

    netrig.wait_until(laptop_seen, timeout=60, what="laptop with its node key in desk's status")
    # Remembered, so nobody would even be asked.
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    app.start()
    ip = desk.mesh_ip
    netrig.wait_until(lambda: laptop.m.ns.run("/usr/bin/curl", "-sS", "-m", "5", f"http://{ip}:{PORT}/remote/v0/os",
                                              check=False).stdout == "linux",
                      timeout=60, what="the app's host answering on desk's port 41115")
    m = first_message(viewer(laptop, ip))
    assert m["t"] == "closed" and m["reason"] == "unsupported", m
    # Read on laptop: desk by its name, and who there can change it.
    assert m["message"] == ("Remote control needs an X11 session. desk runs a Wayland session: the person there can "
                            "sign out and choose an Xorg session (such as \"GNOME on Xorg\") at the login screen to "
                            "allow it."), m
    profiles = str(app.home / ".local" / "state" / "Velmora" / "capture")
    assert chromium_leaders(profiles) == {}, "a capture helper started"
