# Takes: desktop
"""The shared clipboard of desktop sessions on Linux, end to end: two
machines, each with an X server of its own (Xvfb) and the bare `vintrel
clipboard` running in it beside the real service. A copy made with xclip on
one is in the other's CLIPBOARD (text, and a PNG picture large enough to
move in pieces), a copy that looks like a secret stays where it was made,
with the filter's sentence, and a copy that came from the other machine
isn't sent back when another program (the desktop app) puts it on the
clipboard."""

import concurrent.futures
import io
import random
import subprocess
import time
from pathlib import Path

import pytest

import netrig
from test_daemon_localapi import NSENTER, vintrel
from test_drop_clipboard import clipboard_history, run_cli, up_all

UNSHARE = "/usr/bin/unshare"
ENV = "/usr/bin/env"
XVFB = "/usr/bin/Xvfb"
# Each X server gets a /tmp of its own, so every one of them takes display 0;
# its clients in the machine's network namespace reach it through the
# namespace's abstract socket. The keymap compiler writes
# /var/lib/xkb/server-<display>.xkm for the server to read back: X servers of
# parallel tests, all on display 0, would overwrite each other's file there
# and die at start, or at a reset once their display was announced, so that
# folder is private too.
PRIVATE_X = ('mount -t tmpfs -o mode=1777 x-tmp /tmp && { [ ! -d /var/lib/xkb ] || '
             'mount -t tmpfs -o mode=0755 x-xkb /var/lib/xkb; } && exec "$0" "$@"')
XCLIP = "/usr/bin/xclip"
XWININFO = "/usr/bin/xwininfo"


def start_x(spawn, run):
    """Xvfb started through spawn(argv, name) -> Proc, with a /tmp and keymap
    folder of its own; (its Proc, ":N") once run(display, *argv) ->
    CompletedProcess, in the namespaces of its clients, finds it accepting
    them."""
    x = spawn([UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", PRIVATE_X, XVFB, "-displayfd", "1",
               "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"], "xvfb")
    display = ":" + x.wait_for_line(r"^(\d+)$", timeout=20).group(1)
    deadline = time.monotonic() + 20
    while run(display, XWININFO, "-root").returncode != 0:
        if not x.running or time.monotonic() > deadline:
            raise AssertionError(f"X display {display} of {x.name} takes no clients; its log:\n{x.tail()}")
        time.sleep(0.1)
    return x, display


class Desktop:
    """An X server in a machine's namespaces, and `vintrel clipboard` in it."""

    def __init__(self, node, tmp_path: Path, *flags):
        self.node = node
        self.tmp = tmp_path
        self.x, self.display = start_x(self.spawn, self.run_on)
        self.loop = self.spawn([vintrel(), "clipboard", *flags], "clipboard")
        netrig.wait_until(lambda: "vintrel clipboard" in self.run(XWININFO, "-root", "-children").stdout, 20,
                          f"the clipboard loop on {node.name}'s display")

    def spawn(self, argv, name):
        return self.node.m.ns.spawn([NSENTER, "--target", self.node.pid, "--mount", "--net", "--", "/usr/bin/env",
                                     f"DISPLAY={getattr(self, 'display', '')}", *map(str, argv)],
                                    name=name)

    def run(self, *argv):
        return self.run_on(self.display, *argv)

    def run_on(self, display, *argv):
        return subprocess.run([NSENTER, "--target", str(self.node.pid), "--mount", "--net", "--", ENV,
                               f"DISPLAY={display}", *map(str, argv)], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)

    def copy(self, data, target="UTF8_STRING", *flags):
        """xclip owns this display's CLIPBOARD with data, until the next copy."""
        f = self.tmp / f"copy-{self.node.name}-{random.randrange(1 << 30)}"
        f.write_bytes(data if isinstance(data, bytes) else data.encode())
        return self.spawn([XCLIP, "-selection", "clipboard", "-quiet", *flags, "-t", target, "-i", f], "xclip")

    def clipboard(self, target="UTF8_STRING") -> bytes:
        r = subprocess.run([NSENTER, "--target", str(self.node.pid), "--mount", "--net", "--", "/usr/bin/env",
                            f"DISPLAY={self.display}", XCLIP, "-o", "-selection", "clipboard", "-t", target],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        return r.stdout if r.returncode == 0 else b""


def arrives(src, dst, data, what, target="UTF8_STRING"):
    """src's desktop copies data; it is on dst's CLIPBOARD."""
    src.copy(data, target)
    want = data if isinstance(data, bytes) else data.encode()
    netrig.wait_until(lambda: dst.clipboard(target) == want, 30,
                      f"{what} on {dst.node.name}'s clipboard (it holds {dst.clipboard(target)[:40]!r})")


def texts(mesh):
    """The dashboard's clipboard history: (machine, text) of each text."""
    return {(c["machine"], c["text"]) for c in clipboard_history(mesh)["copies"] if "text" in c}


def noise_png(width, height) -> bytes:
    from PIL import Image

    img = Image.frombytes("RGB", (width, height), random.randbytes(width * height * 3))
    out = io.BytesIO()
    img.save(out, "PNG")
    return out.getvalue()


def test_x_servers_started_together_take_clients(rig):
    """X servers of many machines started at once, as parallel test runs
    start them, each take clients, also after others have come and gone."""
    spaces = [rig.namespace(f"xs{i}") for i in range(12)]

    def start(ns):
        return start_x(lambda argv, name: ns.spawn(argv, name=name),
                       lambda display, *argv: ns.run(ENV, f"DISPLAY={display}", *argv, check=False))

    def clients(ns, server):
        x, display = server
        for _ in range(5):
            r = ns.run(ENV, f"DISPLAY={display}", XWININFO, "-root", check=False)
            assert r.returncode == 0, f"{r.stderr}\n{x.tail()}"

    with concurrent.futures.ThreadPoolExecutor(len(spaces)) as pool:
        servers = list(pool.map(start, spaces))
        list(pool.map(clients, spaces, servers))


def test_copies_between_desktop_sessions(mesh, tmp_path):
    for prog in (XVFB, XCLIP, XWININFO):
        if not Path(prog).exists():
            pytest.fail(f"{prog} is missing: run scripts/setup as root")
    a, b = up_all(mesh, "a", "b")
    da, db = Desktop(a, tmp_path), Desktop(b, tmp_path)

    # A text copied on a arrives in b's CLIPBOARD.
    t0 = time.monotonic()
    da.copy("copied on a \u2713")
    netrig.wait_until(lambda: db.clipboard() == "copied on a \u2713".encode(), 20, "a's copy on b's clipboard")
    print(f"a copy on a was on b's clipboard after {time.monotonic() - t0:.2f} s")

    # A picture copied on b arrives in a's, whole.
    png = noise_png(700, 700)
    assert len(png) > 1 << 20
    db.copy(png, "image/png")
    netrig.wait_until(lambda: da.clipboard("image/png") == png, 30, "b's picture on a's clipboard")

    # A secret stays on a; b keeps what it had.
    da.copy("AKIAZ5GMHYJ6TCRX7QPW")
    da.loop.wait_for_line(r"Not shared\. It looks like a secret \(a key, a token or a password\), so it stays on "
                          r"this computer\.", timeout=20)
    assert db.clipboard("image/png") == png
    copies = clipboard_history(mesh)["copies"]
    assert [(c["machine"], c.get("text")) for c in copies if "text" in c] == [("a", "copied on a \u2713")]


def test_copies_from_the_other_machine_stay_there(mesh, tmp_path):
    a, b = up_all(mesh, "a", "b")
    # b only sends: a copy from a reaches b's service but not b's clipboard,
    # as when the app there is what pastes it.
    da, db = Desktop(a, tmp_path), Desktop(b, tmp_path, "--send-only")
    da.copy("copied on a")
    netrig.wait_until(lambda: run_cli(b, "clipboard", "paste").stdout == "copied on a", 20, "a's copy on b's service")

    # Another program on b puts it on b's clipboard, and goes once the loop
    # has read the text (xclip counts that, not the list of types); the loop
    # handles the next copy after it.
    put = db.copy("copied on a", "UTF8_STRING", "-loops", "1")
    assert put.wait(timeout=20) == 0, put.tail()
    db.copy("copied on b")
    netrig.wait_until(lambda: da.clipboard() == b"copied on b", 20, "b's own copy on a's clipboard")
    netrig.wait_until(lambda: ("b", "copied on b") in texts(mesh), 20, "b's copy in the history")
    assert texts(mesh) == {("a", "copied on a"), ("b", "copied on b")}


def test_every_copy_arrives_between_desktop_sessions(mesh, tmp_path):
    """The same text copied again arrives: after the other machine's copy,
    and after a picture."""
    a, b = up_all(mesh, "a", "b")
    da, db = Desktop(a, tmp_path), Desktop(b, tmp_path)
    arrives(da, db, "foo", "a's foo")
    arrives(db, da, "bar", "b's bar")
    arrives(da, db, "foo", "a's foo copied again")
    arrives(da, db, "text first", "a's text")
    arrives(da, db, noise_png(64, 64), "a's picture", "image/png")
    arrives(da, db, "text first", "a's text copied again after the picture")
