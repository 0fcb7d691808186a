"""File drops, clipboard copies and routing preferences between one owner's
machines, end to end over the mesh:

- `vintrel drop` sends a large sparse file to another machine, where it
  arrives with the same SHA-256; a repeat is saved as "(2)"; progress shows
  on a terminal (a pty) and not in a pipe; a link in the receive folder
  can't be written through;
- `vintrel clipboard copy` reaches the machine whose receiver runs and names
  the one whose doesn't, in that order, and lands in the clipboard history
  at the coordination server; a copy that looks like a secret is kept back
  with the filter's sentence and never reported;
- `vintrel set` changes the routing preferences that `vintrel status` shows.

On the receiving machines the test driver `vintrel-peer-test` stands in for
the desktop app's listener on TCP 41115."""

import hashlib
import json
import os
import pty
import re
import select
import subprocess
import time

import netrig
from test_daemon_localapi import NSENTER, vintrel


def peer_driver():
    return netrig.program("cmd", "vintrel", "vintrel-peer-test")


def run_cli(node, *args, input_text=None, timeout=120):
    """`vintrel args...` on node, with input_text piped in (else no standard input)."""
    argv = [NSENTER, "--target", str(node.pid), "--mount", "--net", "--", str(vintrel()), *map(str, args)]
    if input_text is None:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=input_text)


def run_on_pty(node, *args, timeout=120):
    """`vintrel args...` with standard error on a terminal; (status, what the terminal showed)."""
    master, slave = pty.openpty()
    argv = [NSENTER, "--target", str(node.pid), "--mount", "--net", "--", str(vintrel()), *map(str, args)]
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        elif p.poll() is not None:
            break
    os.close(master)
    return p.wait(timeout=10), seen.decode(errors="replace")


class Receiver:
    """vintrel-peer-test on a machine: its mesh address, port 41115."""

    def __init__(self, node, folder):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.proc = node.m.ns.spawn([NSENTER, "--target", node.pid, "--mount", "--net", "--", peer_driver(),
                                     "--listen", node.mesh_ip, "--dir", folder], name="peer-test")
        self.proc.wait_for_line(r'"listening"', timeout=10)
        self.seen = 1  # the "listening" line

    def next_event(self, timeout=60):
        """The next JSON line the driver printed."""
        def line():
            lines = [l for l in self.proc.log_path.read_text().splitlines() if l.startswith("{")]
            return lines[self.seen] if len(lines) > self.seen else None
        got = netrig.wait_until(line, timeout, "the receiver's next event")
        self.seen += 1
        return json.loads(got)


def sparse_file(path, size, marks):
    """A file of size bytes, zeros apart from a few random blocks."""
    with open(path, "wb") as f:
        f.truncate(size)
        for off in marks:
            f.seek(off)
            f.write(os.urandom(4096))


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def test_drops_copies_and_routing_between_own_machines(mesh, tmp_path):
    a, b, c = mesh.add("a"), mesh.add("b"), mesh.add("c")
    for n in (a, b, c):
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr)
    mesh.wait_connected(timeout=60, settle=0)
    rx = Receiver(b, tmp_path / "drops-b")
    sent = tmp_path / "send"
    sent.mkdir()

    # A large sparse file arrives whole; the sender reports it.
    big = sent / "disk.img"
    size = 1 << 30
    sparse_file(big, size, [0, 123 << 20, size - 4096])
    t0 = time.monotonic()
    r = run_cli(a, "drop", big, "b")
    took = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(rf"Sent {re.escape(str(big))} to b \(1\.0 GB in [\d.]+m?s\)\.\n", r.stderr), r.stderr
    ev = rx.next_event()
    assert ev == {"saved": str(rx.folder / "disk.img"), "from": "a", "size": size}
    assert sha256(rx.folder / "disk.img") == sha256(big)
    drops = netrig.wait_until(lambda: mesh.ds.control("GET", "/clipboard")["drops"], 10, "the drop reported")
    assert drops == [{"machine": "b", "from": "a", "name": "disk.img", "size": size}]
    print(f"1 GiB sparse file over the mesh in {took:.1f} s")

    # A repeat is numbered, never overwriting.
    notes = sent / "notes.txt"
    notes.write_text("first\n")
    assert run_cli(a, "drop", notes, "b").returncode == 0
    notes.write_text("second\n")
    assert run_cli(a, "drop", notes, "b").returncode == 0
    assert rx.next_event()["saved"] == str(rx.folder / "notes.txt")
    assert rx.next_event()["saved"] == str(rx.folder / "notes (2).txt")
    assert (rx.folder / "notes.txt").read_text() == "first\n"
    assert (rx.folder / "notes (2).txt").read_text() == "second\n"

    # A link in the receive folder is never written through.
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me\n")
    (rx.folder / "escape.txt").symlink_to(outside)
    escape = sent / "escape.txt"
    escape.write_text("payload\n")
    assert run_cli(a, "drop", escape, "b").returncode == 0
    assert rx.next_event()["saved"] == str(rx.folder / "escape (2).txt")
    assert outside.read_text() == "keep me\n"
    assert (rx.folder / "escape.txt").is_symlink()

    # Progress on a terminal: the line is rewritten in place, then cleared.
    mid = sent / "mid.bin"
    sparse_file(mid, 64 << 20, [0])
    status, screen = run_on_pty(a, "drop", mid, "b")
    assert status == 0, screen
    assert re.search(rf"\r{re.escape(str(mid))}: \d+% of 64\.0 MB", screen), repr(screen)
    assert f"\r{mid}: 100% of 64.0 MB" in screen, repr(screen)
    assert "\r\x1b[K" in screen and f"Sent {mid} to b (64.0 MB in " in screen, repr(screen)
    rx.next_event()
    r = run_cli(a, "drop", mid, "b")
    assert "%" not in r.stderr and "\x1b" not in r.stderr, "no progress into a pipe"
    rx.next_event()

    # A machine without a receiver says so: nothing listens there (on Linux
    # the service is what would take files).
    r = run_cli(a, "drop", notes, "c")
    assert r.returncode == 1
    assert r.stderr == (f"vintrel: {notes} to c: nothing answers on port 41115 there: its Velmora service doesn't "
                        "take files yet\n"), r.stderr

    # A copy goes to every own machine that's online; the one without a
    # receiver is named first.
    r = run_cli(a, "clipboard", "copy", input_text="hello from a\r\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == "Not sent to c: it didn't answer (is the Velmora app running there?)\nCopied to b.\n"
    ev = rx.next_event()
    assert (ev["clip"], ev["from"]) == ("hello from a", "a")
    copies = netrig.wait_until(lambda: mesh.ds.control("GET", "/clipboard")["copies"], 10,
                               "the copy in the clipboard history")
    assert [(c["machine"], c.get("text")) for c in copies] == [("a", "hello from a")]

    # A secret stays here.
    r = run_cli(a, "clip", "copy", input_text="AKIAZ5GMHYJ6TCRX7QPW\n")
    assert r.returncode == 1
    assert r.stderr == ("vintrel: not sent: It looks like a secret (a key, a token or a password), so it stays on "
                        "this computer.\n")
    r = run_cli(a, "clip", "copy", input_text="after the secret")
    assert r.returncode == 0, r.stderr
    assert rx.next_event()["clip"] == "after the secret", "the secret never arrived"
    copies = netrig.wait_until(lambda: len(mesh.ds.control("GET", "/clipboard")["copies"]) == 2 and
                               mesh.ds.control("GET", "/clipboard")["copies"], 10, "the second copy")
    assert [c.get("text") for c in copies] == ["hello from a", "after the secret"]

    # Routing preferences through the service, as status then shows them.
    r = run_cli(a, "set", "--advertise-routes", "192.168.77.0/24", "--accept-routes=false")
    assert r.returncode == 0, r.stderr
    assert "  advertise routes     192.168.77.0/24\n" in r.stdout
    assert r.stdout.endswith("\nApprove the routes on the Routes page in the dashboard to start using them.\n")
    st = run_cli(a, "status")
    assert "Offering: 192.168.77.0/24 (approve on the dashboard's Routes page)\n" in st.stdout, st.stdout
    assert "Not using other machines' subnet routes (--accept-routes=false)\n" in st.stdout, st.stdout
    r = run_cli(a, "set")
    assert r.stdout.startswith("Nothing to change. Current settings:\n"), r.stdout
    assert "  accept routes        false\n" in r.stdout
