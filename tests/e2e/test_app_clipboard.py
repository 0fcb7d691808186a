# Takes: desktop
"""The desktop app's shared clipboard and file drops end to end.

Two machines of one owner, the real service on each, and the real
`Velmora` on each under an X server of its own (Xvfb) with a D-Bus session,
in the service's namespaces as the user at the screen runs it. A copy made
with xclip on one is on the other's CLIPBOARD (text, and a PNG picture that
arrives byte for byte), a copy that looks like a secret stays where it was
made with the notice, and a copy that arrived is never sent back.

And a file sent from the app's window (driven through WebKitWebDriver)
arrives with the same hash and its progress reaches the page; the receiving
app shows the notice with Show in folder and the one notification, and its
service shows the notification only once no app is there."""

import json
import os
import random
import re
import subprocess
import time
from pathlib import Path

import netrig
from test_clipboard_desktop import XCLIP, arrives, noise_png, texts
from test_daemon_localapi import NSENTER
from test_desktop_app import Machine, world  # noqa: F401 (the fixture)
from test_drop_clipboard import DBUS_DAEMON, DBUS_MONITOR, MOUNT, clipboard_history, run_cli, sha256, up_all
from test_remote_host import HostApp, unavailable_reason

SECRET_NOTICE = ("shared clipboard: Not shared. It looks like a secret (a key, a token or a password), so it stays "
                 "on this computer.")


class ClipApp(HostApp):
    """Velmora on a machine, and xclip on its display."""

    def __init__(self, node, workdir):
        super().__init__(node, workdir)
        self.tmp = workdir

    def copy(self, data, target="UTF8_STRING"):
        """xclip owns this display's CLIPBOARD with data, until the next copy."""
        f = self.tmp / f"copy-{random.randrange(1 << 30)}"
        f.write_bytes(data if isinstance(data, bytes) else data.encode())
        return self._spawn([XCLIP, "-selection", "clipboard", "-quiet", "-t", target, "-i", f], "xclip",
                           {"DISPLAY": self.display})

    def clipboard(self, target="UTF8_STRING") -> bytes:
        r = subprocess.run([NSENTER, "--target", str(self.node.pid), "--mount", "--net", "--", "/usr/bin/env", "-i",
                            f"DISPLAY={self.display}", XCLIP, "-o", "-selection", "clipboard", "-t", target],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        return r.stdout if r.returncode == 0 else b""

    def switches(self, **on):
        """The user's clipboard switches in remote.json, the rest kept."""
        f = self.config / "remote.json"
        doc = json.loads(f.read_text())
        doc.update(on)
        tmp = f.with_suffix(".tmp")
        tmp.write_text(json.dumps(doc))
        os.chmod(tmp, 0o600)
        os.replace(tmp, f)


def two_apps(mesh, tmp_path):
    """Velmora on a and on b, each following its service: a copy on a has
    reached b's clipboard."""
    why = unavailable_reason()
    if why:
        raise AssertionError(why)
    a, b = up_all(mesh, "a", "b")
    da, db = ClipApp(a, tmp_path / "a-app"), ClipApp(b, tmp_path / "b-app")
    for d in (da, db):
        d.settings()
        d.start()
    probe = {"n": 0}

    def probe_arrives():
        probe["n"] += 1
        want = f"probe {probe['n']}"
        da.copy(want)
        end = time.monotonic() + 3
        while time.monotonic() < end:
            if db.clipboard() == want.encode():
                return True
            time.sleep(0.05)
        return False

    netrig.wait_until(probe_arrives, timeout=90, what="a copy on a on b's clipboard through both apps")
    return a, b, da, db


def test_copies_between_the_apps(mesh, tmp_path):
    a, b, da, db = two_apps(mesh, tmp_path)

    # A text copied on a is in b's CLIPBOARD.
    t0 = time.monotonic()
    da.copy("copied on a \u2713")
    netrig.wait_until(lambda: db.clipboard() == "copied on a \u2713".encode(), 20, "a's copy on b's clipboard")
    print(f"a copy on a was on b's clipboard after {time.monotonic() - t0:.2f} s")

    # A picture copied on b arrives on a's, byte for byte.
    png = noise_png(300, 300)
    db.copy(png, "image/png")
    netrig.wait_until(lambda: da.clipboard("image/png") == png, 30, "b's picture on a's clipboard")

    # A secret stays on a, with the notice; b keeps the picture.
    since = da.proc.mark()
    da.copy("AKIAZ5GMHYJ6TCRX7QPW")
    da.proc.wait_for_line(re.escape(SECRET_NOTICE), timeout=20, since=since)
    assert db.clipboard("image/png") == png
    history = texts(mesh)
    assert ("a", "AKIAZ5GMHYJ6TCRX7QPW") not in history
    # What arrived was never sent back: b sent no text, only its picture.
    assert ("a", "copied on a \u2713") in history
    assert not [t for m, t in history if m == "b"], history
    assert [c for c in clipboard_history(mesh)["copies"] if c["machine"] == "b" and "image" in c]


def test_every_copy_arrives_and_refusals_reach_the_sender(mesh, tmp_path):
    """The same text copied again arrives, also after the other machine's
    copy and after a picture; a copy the receiving user's switches refuse
    is answered with the refusal and not kept there."""
    a, b, da, db = two_apps(mesh, tmp_path)

    # a copies foo, b copies bar, a copies foo again.
    arrives(da, db, "foo", "a's foo")
    arrives(db, da, "bar", "b's bar")
    arrives(da, db, "foo", "a's foo copied again")

    # A text, a picture, the same text again.
    arrives(da, db, "text first", "a's text")
    arrives(da, db, noise_png(64, 64), "a's picture", "image/png")
    arrives(da, db, "text first", "a's text copied again after the picture")

    # b's user pastes nothing from the others: a hears so, and b keeps
    # nothing of it.
    db.switches(clipboardNoReceive=True)
    r = run_cli(a, "clipboard", "copy", input_text="not for b\n")
    assert "Not sent to b: this machine doesn't paste copies from your others" in r.stderr, r.stderr
    assert r.returncode == 1 and "no computer took it" in r.stderr, (r.returncode, r.stderr)
    assert b"not for b" not in run_cli(b, "clipboard", "paste").stdout.encode()
    assert db.clipboard() == b"text first"
    db.switches(clipboardNoReceive=False)
    r = run_cli(a, "clipboard", "copy", input_text="for b\n")
    assert r.returncode == 0, r.stderr
    netrig.wait_until(lambda: db.clipboard() == b"for b", 30, "a's copy on b's clipboard once b pastes again")


# Calls a bound method through the page's bridge, as the page's buttons do.
CALL = """
const [method, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({call: method, args}))
  .then((r) => done({ok: r}), (e) => done({error: String(e && e.message || e)}));
"""


FAKE_DESKTOP = netrig.program("desktop", "velmora-fake-desktop-test")


def private_run_user(svc_pid: str) -> None:
    """/run/user of the service's own, where the test's session bus goes: the
    host's /run is shared with every test running beside this one, and
    another's bus at the same path would take this one's calls."""
    subprocess.run([NSENTER, "--target", svc_pid, "--mount", "--", "/bin/sh", "-c",
                    "mkdir -p /run/user && mount -t tmpfs -o mode=0755 e2e-run-user /run/user && "
                    "mkdir -p /run/user/0"], check=True)


def test_files_sent_from_the_window(world, tmp_path):
    """a's window sends a file to b: b's service saves it byte for byte; a's
    page shows the progress and the row's line; the same machine twice at
    once is refused. b's app tells its page (the notice with the file's name
    and Show in folder, which asks the file manager to show the file) and
    shows the one notification; once b's app is gone, b's service shows it."""
    topo, ds = world
    key = ds.add_auth_key()
    b = Machine(topo, ds, tmp_path, "b")
    b.start_service()
    b.log_in(key)
    # Where b's service keeps files while nobody is signed in at its screen
    # (/var/lib), and root's desktop session bus, in its service's namespace.
    svc = str(b.svc.proc.pid)
    home = tmp_path / "var-lib-b"
    home.mkdir()
    subprocess.run([NSENTER, "--target", svc, "--mount", "--", MOUNT, "--bind", str(home), "/var/lib"], check=True)
    private_run_user(svc)
    bus = b.m.ns.spawn([NSENTER, "--target", svc, "--mount", "--", DBUS_DAEMON, "--session", "--nofork",
                        "--address=unix:path=/run/user/0/bus"], name="session-bus")
    netrig.wait_until(lambda: Path(f"/proc/{svc}/root/run/user/0/bus").exists(), 10, "b's session bus")
    monitor = b.m.ns.spawn([NSENTER, "--target", svc, "--mount", "--", DBUS_MONITOR, "--address",
                            "unix:path=/run/user/0/bus", "interface='org.freedesktop.Notifications'"], name="monitor")
    monitor.wait_for_line(r"NameLost", timeout=10)
    # b's app's desktop: the notification service and a file manager.
    fake = b.m.ns.spawn([FAKE_DESKTOP], name="fake-desktop", env=b.desk.env)
    fake.wait_for_line(r"^ready$", timeout=10)

    a = Machine(topo, ds, tmp_path, "a")
    a.start_service()
    a.log_in(key)
    page = a.desk.open()
    b_page = b.desk.open()
    try:
        assert page.wait_text("#devices .device .name", "b", timeout=30) == "b"
        assert b_page.wait_text("#devices .device .name", "a", timeout=30) == "a"
        b_ip = b.svc.snapshot()["self"]["ipv4"]
        b_page.record_events()

        # Once b's app follows its service, a small file reaches b's page.
        page.record_events()
        probe = {"n": 0, "taken": 0}

        def ends(events):
            return [e for e in events if e["state"] != "sending"]

        def probe_arrives():
            probe["n"] += 1
            f = tmp_path / f"probe-{probe['n']}.txt"
            f.write_text("probe")
            if page.script_async(CALL, "SendFiles", [b_ip, [str(f)]]) == {"ok": "null"}:
                probe["taken"] += 1
            end = time.monotonic() + 5
            while time.monotonic() < end:
                if any(e["name"] == f.name for e in b_page.events("drop:received")):
                    return True
                time.sleep(0.1)
            return False

        netrig.wait_until(probe_arrives, timeout=90, what="a probe file on b's page")
        # b's page can hear of a probe before a's page hears that it ended,
        # and an earlier try's probe may still be on its way: every probe a
        # took has ended before the transfer below, so that no probe's end
        # is taken for the transfer's.
        netrig.wait_until(lambda: len(ends(page.events("drop:progress"))) >= probe["taken"], 60,
                          f"the end of the {probe['taken']} probes a sent")
        probes = len(page.events("drop:progress"))

        sent = tmp_path / "photo.bin"
        sent.write_bytes(random.randbytes(48 << 20))
        r = page.script_async(CALL, "SendFiles", [b_ip, [str(sent)]])
        assert r == {"ok": "null"}, r
        again = page.script_async(CALL, "SendFiles", [b_ip, [str(sent)]])
        done = netrig.wait_until(lambda: ends(page.events("drop:progress")[probes:]), 60, "the transfer's end")
        events = page.events("drop:progress")[probes:]
        assert done[0] == {"ip": b_ip, "device": "b", "state": "done", "file": 1, "files": 1,
                                       "sent": len(sent.read_bytes()), "total": len(sent.read_bytes())}, events
        assert events[0] == {"ip": b_ip, "device": "b", "state": "sending", "name": "photo.bin", "file": 1,
                             "files": 1, "sent": 0, "total": 48 << 20}
        assert any(0 < e["sent"] < e["total"] for e in events if e["state"] == "sending"), events
        # Unless the first had ended already, the second was refused.
        assert again in ({"ok": "null"}, {"error": "already sending files to b: wait for them, or cancel"}), again
        assert page.wait_text("#devices .transfer span", "Sent photo.bin", timeout=10) == "Sent photo.bin"
        page.screenshot("sent")
        saved = home / "Velmora Drops" / "photo.bin"
        assert sha256(saved) == sha256(sent)

        # b's page has the notice; Show in folder asks b's file manager to
        # show the file; b's app showed the notification.
        received = netrig.wait_until(
            lambda: [e for e in b_page.events("drop:received") if e["name"] == "photo.bin"], 20,
            "photo.bin on b's page")
        assert received == [{"name": "photo.bin", "from": "a", "path": "/var/lib/Velmora Drops/photo.bin",
                              "size": 48 << 20}]
        assert b_page.wait_text("#toast button", "Show in folder", timeout=10) == "Show in folder"
        assert b_page.text("#toast").startswith("photo.bin from a, saved in Velmora Drops"), b_page.text("#toast")
        b_page.screenshot("received")
        b_page.click("#toast button")
        fake.wait_for_line(r"^ShowItems file:///var/lib/Velmora%20Drops/photo\.bin$", timeout=20)
        fake.wait_for_line(r"^Notify Velmora \| photo\.bin from a \| Saved in Velmora Drops$", timeout=20)

        # Without b's app, b's service shows the notification itself; it had
        # shown none for photo.bin, which b's app took.
        b_page.quit()
        last = tmp_path / "last.txt"
        last.write_text("after the app")
        assert page.script_async(CALL, "SendFiles", [b_ip, [str(last)]]) == {"ok": "null"}
        monitor.wait_for_line(r'string "last\.txt from a"', timeout=30)
        assert not re.search(r'string "photo\.bin from a"', monitor.output()), monitor.output()
        assert len(re.findall(r"photo\.bin from a", fake.output())) == 1, fake.output()

        # Another owner's machine and an empty list.
        assert page.script_async(CALL, "SendFiles", ["100.64.0.99", [str(sent)]]) == {
            "error": "files go to your own devices while they're online"}
    finally:
        for p in (b_page, page):
            try:
                p.quit()
            except Exception:  # noqa: BLE001 (already gone)
                pass
        monitor.stop()
        bus.stop()
        fake.stop()
