# Takes: desktop
"""The tray program end to end: the real `vintrel-tray` on a private D-Bus
session with a scripted notification-area host (this file, run as a
program, is the StatusNotifierWatcher), beside the real node service.

- no service: only the disabled line and "Exit", which quits;
- a service: the menu follows its state within a poll or two; a user
  outside the group vintrel is told how to get access;
- a connected node with an exit-node peer: an open menu is not rebuilt until
  it closes; "Disconnect" and every routing choice reach the service as
  exactly the request they stand for (the routing map the service then
  holds), and the check marks follow.

The tray runs in the service's network and mount namespaces (nsenter), so it
finds the token in /run/VintrelGUI as a user's tray does."""

from __future__ import annotations

import grp
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import netrig  # noqa: E402

NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"
SETPRIV = "/usr/bin/setpriv"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
XVFB = "/usr/bin/Xvfb"
XCLIP = "/usr/bin/xclip"
NOBODY = 65534
WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"
# The tray polls every 2 s; a rebuild follows within a poll and an answer.
FOLLOW = 10
# A session bus that its owner and root (the test, the host) may use.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
# An empty /run, as on a machine where the service never ran.
PRIVATE_RUN = 'mount -t tmpfs -o mode=0755 tray-run /run && exec "$0" "$@"'


def tray_program() -> Path:
    return netrig.program("cmd", "vintrel-tray", "vintrel-tray")


def unavailable_reason() -> str | None:
    for p in (NSENTER, UNSHARE, SETPRIV, DBUS_DAEMON, XVFB, XCLIP):
        if not os.access(p, os.X_OK):
            return f"{p} is missing (scripts/setup installs it)"
    try:
        import gi  # noqa: F401
    except ImportError:
        return "python3-gi is missing (scripts/setup installs it)"
    if not os.access(tray_program(), os.X_OK):
        return f"{tray_program()} is not built"
    return None


@pytest.fixture(autouse=True)
def _needs_tools():
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)


# -- the session: a bus, the host, a display ---------------------------------------


class Session:
    """A D-Bus session (owned by uid) with the scripted host on it."""

    def __init__(self, rig: netrig.Rig, ns: netrig.Namespace, uid: int = 0, display: bool = False,
                 host: bool = True):
        from gi.repository import Gio

        self.rig, self.ns, self.uid = rig, ns, uid
        # Under /tmp, not pytest's private folder: another user's bus lives here.
        self.dir = Path(tempfile.mkdtemp(prefix="tray-session-"))
        os.chmod(self.dir, 0o755)
        os.chown(self.dir, uid, uid)
        self.bus = self.dir / "bus"
        self.address = f"unix:path={self.bus}"
        config = self.dir / "session.conf"
        config.write_text(BUS_CONFIG.format(address=self.address))
        self.dbus = ns.spawn([*self.as_user(), DBUS_DAEMON, f"--config-file={config}", "--nofork", "--nopidfile"],
                             name=f"dbus-{uid}")
        netrig.wait_until(self.bus.exists, timeout=10, what="the D-Bus session socket")
        self.host = self.start_host() if host else None
        # Root may use any user's session bus.
        self.conn = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.display = self._start_xvfb() if display else None

    def start_host(self):
        """The notification area (again)."""
        self.host = self.ns.spawn([netrig.PYTHON, __file__, "watcher", self.address], name=f"watcher-{self.uid}")
        self.host.wait_for_line(r"^watcher ready$", timeout=10)
        return self.host

    def as_user(self) -> list:
        if self.uid == 0:
            return []
        return [SETPRIV, f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups"]

    def _start_xvfb(self) -> str:
        for n in range(300, 400):
            if Path(f"/tmp/.X{n}-lock").exists() or Path(f"/tmp/.X11-unix/X{n}").exists():
                continue
            proc = self.ns.spawn([XVFB, f":{n}", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"],
                                 name=f"xvfb-{n}")
            sock = Path(f"/tmp/.X11-unix/X{n}")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and proc.running and not sock.exists():
                time.sleep(0.05)
            if proc.running and sock.exists():
                return f":{n}"
            proc.stop()
        raise AssertionError("no free display for Xvfb")

    def close(self):
        self.conn.close_sync(None)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_tray(self, enter_pid: int | None = None, name: str = "tray", install_dir: Path | None = None) -> Tray:
        """vintrel-tray as self.uid, in the namespaces of process enter_pid
        (else in an empty /run: no service)."""
        state = self.dir / f"state-{name}"
        state.mkdir()
        os.chown(state, self.uid, self.uid)
        env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "HOME": str(state), "XDG_STATE_HOME": str(state),
               "VINTREL_TEST_INSTALL_DIR": str(install_dir or self.dir / "no-install"), "LANG": "C.UTF-8"}
        env["DISPLAY"] = self.display or ""
        if enter_pid:
            argv = [NSENTER, "--target", enter_pid, "--mount", "--net", "--"]
        else:
            argv = [UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", PRIVATE_RUN]
        mark = self.host.mark() if self.host else 0
        proc = self.ns.spawn([*argv, *self.as_user(), tray_program()], name=name, env=env)
        if not self.host:
            # A host that comes after the tray gets the icon when it comes.
            netrig.wait_until(lambda: self.item_names(), timeout=10, what="the tray's name on the bus")
            self.start_host()
        m = self.host.wait_for_line(r"^registered (\S+) ", timeout=10, since=mark)
        return Tray(self, proc, m.group(1))

    def item_names(self) -> list[str]:
        from gi.repository import GLib

        names = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ListNames", None, GLib.VariantType("(as)"), 0, 5000, None).unpack()[0]
        return [n for n in names if n.startswith("org.kde.StatusNotifierItem-")]


class Tray:
    """One running tray as its host sees it."""

    def __init__(self, session: Session, proc, name: str):
        self.s, self.proc, self.name = session, proc, name

    def call(self, path, iface, method, args, reply):
        from gi.repository import GLib

        v = self.s.conn.call_sync(self.name, path, iface, method, args, GLib.VariantType(reply),
                                  0, 5000, None)
        return v.unpack()

    def prop(self, name):
        from gi.repository import GLib

        return self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def layout(self) -> tuple[int, tuple]:
        from gi.repository import GLib

        return self.call("/MenuBar", MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

    def lines(self) -> list[str]:
        """The menu as lines: submenus indented, [x]/[ ] check boxes, (off) for disabled items."""
        out: list[str] = []

        def walk(children, indent):
            for cid, props, kids in children:
                if props.get("type") == "separator":
                    out.append(indent + "--")
                    continue
                line = indent
                if props.get("toggle-type") == "checkmark":
                    line += "[x] " if props.get("toggle-state") == 1 else "[ ] "
                line += props.get("label", "").replace("__", "_")
                if props.get("enabled") is False:
                    line += " (off)"
                out.append(line)
                walk(kids, indent + "  ")

        walk(self.layout()[1][2], "")
        return out

    def item(self, label: str) -> int:
        """The id of the item with this label, anywhere in the menu."""
        def find(children):
            for cid, props, kids in children:
                if props.get("label", "").replace("__", "_") == label:
                    return cid
                got = find(kids)
                if got is not None:
                    return got
            return None

        cid = find(self.layout()[1][2])
        assert cid is not None, f"no item {label!r} in {self.lines()}"
        return cid

    def parent(self, label: str) -> int:
        """The id of the menu that holds the item with this label (0: the root)."""
        def find(children, parent):
            for cid, props, kids in children:
                if props.get("label", "").replace("__", "_") == label:
                    return parent
                got = find(kids, cid)
                if got is not None:
                    return got
            return None

        pid = find(self.layout()[1][2], 0)
        assert pid is not None, f"no item {label!r} in {self.lines()}"
        return pid

    def event(self, cid: int, what: str):
        from gi.repository import GLib

        self.call("/MenuBar", MENU, "Event", GLib.Variant("(isvu)", (cid, what, GLib.Variant("i", 0), 0)), "()")

    def click(self, label: str):
        self.event(self.item(label), "clicked")

    def wait_lines(self, pred, what: str, timeout: float = FOLLOW) -> list[str]:
        last = []

        def ok():
            nonlocal last
            last = self.lines()
            return pred(last)

        try:
            netrig.wait_until(ok, timeout=timeout, what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}; the menu: {last}") from None
        return last


# -- the tests ------------------------------------------------------------------------


def test_without_a_service_only_the_notice_and_exit(rig):
    ns = rig.namespace("desk")
    # The session's panel comes up after the tray, as at some sign-ins.
    s = Session(rig, ns, host=False)
    try:
        tray = s.start_tray()
        lines = tray.wait_lines(lambda l: l == ["Velmora service isn't running (off)", "Exit"], "the notice and Exit")
        assert tray.prop("ToolTip")[2] == "Velmora: service not running"
        assert tray.prop("Status") == "Active"
        assert tray.prop("ItemIsMenu") is True
        # The grey cross in two sizes, ARGB32 in network byte order.
        pixmaps = tray.prop("IconPixmap")
        assert [(w, h) for w, h, _ in pixmaps] == [(32, 32), (64, 64)]
        w, h, data = pixmaps[0]
        centre = (h // 2 * w + w // 2) * 4
        assert len(data) == w * h * 4 and bytes(data[centre:centre + 4]) == bytes([255, 138, 136, 134]), lines
        assert bytes(data[0:4])[0] == 0  # a transparent corner
        tray.click("Exit")
        assert tray.proc.wait(10) == 0
    finally:
        s.close()


def test_a_service_and_a_user_outside_its_group(rig, tmp_path):
    from test_daemon_localapi import Service

    ns = rig.namespace("node")
    svc = Service(ns, tmp_path / "state")
    pid = svc.proc.pid
    # The app beside the tray: a stand-in that says how it was started.
    install = tmp_path / "opt"
    install.mkdir()
    started = tmp_path / "app-started"
    app = install / "Velmora"
    app.write_text(f'#!/bin/sh\necho "$# $DBUS_SESSION_BUS_ADDRESS" > {started}\n')
    app.chmod(0o755)
    s = Session(rig, ns)
    try:
        tray = s.start_tray(enter_pid=pid, install_dir=install)
        # This build has no release key: the menu says why it never offers
        # an update.
        tray.wait_lines(lambda l: l == ["Open Velmora", "--", "Logged out (off)", "--", "Log in…",
                                        "Updates: this build can't update itself (no (off)", "release key) (off)",
                                        "Admin console…", "--", "Exit"], "the signed-out menu")
        assert tray.prop("ToolTip")[2] == "Velmora: Logged out"
        assert tray.prop("IconName") == "network-vpn-disconnected"
        tray.click("Open Velmora")
        netrig.wait_until(lambda: started.exists() and started.read_text().endswith("\n"), timeout=FOLLOW,
                          what="the app started")
        assert started.read_text() == f"0 {s.address}\n"  # no arguments, the session's bus
    finally:
        s.close()

    # Someone outside the group: the token is there, but not for them.
    s = Session(rig, ns, uid=NOBODY)
    try:
        tray = s.start_tray(enter_pid=pid, name="tray-nobody")
        # The account's own name, and the whole advice in lines of a menu's
        # usual width (this machine's group database decides which advice).
        try:
            grp.getgrnam("vintrel")
            hint = ("This account (nobody) isn't allowed to use the Velmora service: join the group vintrel (sudo "
                    "usermod -aG vintrel nobody), then log out and back in, or use sudo")
        except KeyError:
            hint = ("This account (nobody) can't use the Velmora service: the group vintrel whose members may use it "
                    "is missing; install Velmora again, which makes it, or use sudo")

        def advice(lines):
            return lines[-1:] == ["Exit"] and all(line.endswith(" (off)") for line in lines[:-1]) and \
                " ".join(line.removesuffix(" (off)") for line in lines[:-1]) == hint
        lines = tray.wait_lines(advice, "the access hint")
        assert max(len(line.removesuffix(" (off)").encode()) for line in lines) <= 48, lines
        assert tray.prop("ToolTip")[2] == "Velmora: no access to the service"
    finally:
        s.close()


def test_connected_menu_choices_reach_the_service(rig, tmp_path):
    from mesh import Mesh

    mesh = Mesh(rig, tmp_path)
    s = None
    try:
        pc, x = mesh.add("pc"), mesh.add("x")
        for n in (pc, x):
            assert n.up().returncode == 0
        mesh.ds.set_routes("x", ["0.0.0.0/0", "10.77.0.0/24"])

        def ready():
            snap = pc.snapshot()
            peer = next((p for p in snap.get("peers") or [] if p.get("name") == "x"), {})
            return snap.get("backendState") == "Running" and peer.get("exitNode") and peer.get("routes")
        netrig.wait_until(ready, timeout=60, what="pc running with x offering an exit node")

        install = tmp_path / "opt"
        install.mkdir()
        s = Session(rig, pc.m.ns, display=True)
        tray = s.start_tray(enter_pid=pc.pid, install_dir=install)
        lines = tray.wait_lines(lambda l: "Disconnect" in l and "Exit node: none" in l, "the connected menu")
        assert lines[:4] == ["Connected (off)", "--", f"This device: pc ({pc.mesh_ip})", "Network devices"], lines
        assert "Open Velmora" not in lines  # no app installed here
        assert tray.prop("IconName") == "network-vpn"
        w, h, data = tray.prop("IconPixmap")[0]
        centre = (h // 2 * w + w // 2) * 4
        assert bytes(data[centre:centre + 4]) == bytes([255, 253, 65, 1])  # the colour cross
        assert lines[lines.index("Exit node: none") + 1:lines.index("Exit node: none") + 3] == [
            "  [x] None (use this device's internet)", "  [ ] x"], lines
        assert "[ ] Run as exit node" in lines and "[x] Use subnet routes" in lines, lines

        def routing():
            return pc.snapshot().get("routing") or {}

        # An open menu stays as it is while the state changes under it; a
        # host that reports only the root's close has closed it all.
        rev = tray.layout()[0]
        tray.event(0, "opened")
        tray.event(tray.item("Exit node: none"), "opened")
        assert pc.cli("set", "--advertise-exit-node").returncode == 0
        netrig.wait_until(lambda: routing().get("advertiseExitNode") is True, timeout=FOLLOW,
                          what="the offer in the service")
        time.sleep(5)  # two and a half polls with the menu open
        assert tray.layout()[0] == rev
        tray.event(0, "closed")
        tray.wait_lines(lambda l: "[x] Run as exit node" in l, "the rebuild after the menu closed")

        # Each routing choice posts the whole map with its one key changed.
        # Chosen as XFCE's panel does: the menus opened, a click, no close.
        steps = [
            ("x", {"advertiseExitNode": True, "exitNode": "x"}, "  [x] x"),
            ("Block internet if it's down", {"advertiseExitNode": True, "exitNode": "x", "exitNodeStrict": True},
             "  [x] Block internet if it's down"),
            ("Block internet if it's down", {"advertiseExitNode": True, "exitNode": "x"},
             "  [ ] Block internet if it's down"),
            ("Run as exit node", {"exitNode": "x"}, "[ ] Run as exit node"),
            ("Use subnet routes", {"exitNode": "x", "rejectRoutes": True}, "[ ] Use subnet routes"),
            ("None (use this device's internet)", {"rejectRoutes": True}, "  [x] None (use this device's internet)"),
        ]
        for label, want, shown in steps:
            tray.event(0, "opened")
            if (parent := tray.parent(label)) != 0:
                tray.event(parent, "opened")
            tray.click(label)
            netrig.wait_until(lambda: routing() == want, timeout=FOLLOW, what=f"{label}: routing {want}")
            tray.wait_lines(lambda l: shown in l, f"{label}: {shown!r} in the menu")

        # Copying an address.
        tray.click(f"This device: pc ({pc.mesh_ip})")
        netrig.wait_until(lambda: subprocess.run([XCLIP, "-o", "-selection", "clipboard"], capture_output=True,
                                                 text=True, env={"DISPLAY": s.display}, timeout=5).stdout == pc.mesh_ip,
                          timeout=FOLLOW, what="the address on the clipboard")

        # Disconnect, then connect again.
        tray.click("Disconnect")
        netrig.wait_until(lambda: pc.snapshot().get("wantRunning") is False, timeout=FOLLOW, what="pc stopped")
        tray.wait_lines(lambda l: "Connect" in l and "Disconnected (off)" in l, "the Connect item")
        tray.click("Connect")
        netrig.wait_until(lambda: pc.snapshot().get("backendState") == "Running", timeout=30, what="pc running again")
        tray.wait_lines(lambda l: "Disconnect" in l, "the Disconnect item again")
    finally:
        if s:
            s.close()
        mesh.stop()


# -- the scripted notification-area host -------------------------------------------

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


def run_watcher(address: str):
    """Owns the watcher's name and prints "registered NAME SENDER" per item."""
    from gi.repository import Gio, GLib

    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    items: list[str] = []

    def on_call(conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service not in items:
                items.append(service)
            print(f"registered {service} {sender}", flush=True)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        inv.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    conn.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(conn, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("watcher ready", flush=True), None)
    GLib.MainLoop().run()


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "watcher":
    run_watcher(sys.argv[2])
