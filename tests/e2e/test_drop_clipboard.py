"""File drops, clipboard copies and routing preferences between one owner's
machines, end to end over the mesh, with nothing on the machines but the
real service (Linux services take drops and copies themselves):

- `vintrel drop` sends a 1 GiB sparse file to another machine with nobody
  signed in at its screen, where it arrives in /var/lib/Velmora Drops (root's,
  for the admins) with the same SHA-256, the sender is told where it went,
  it is reported to the coordination server and shown on root's session
  bus; a repeat is
  saved as "(2)"; progress shows on a terminal (a pty) and not in a pipe; a
  link in the receive folder can't be written through; a service that
  refuses the connection is named;
- three 30 MB drops at once into 40 MB: one arrives whole, the others are
  refused before they send anything, and no part file is left;
- `echo hi | vintrel clipboard copy` on one machine is what `vintrel
  clipboard paste` prints on another (also `paste --wait`), the machine
  whose port doesn't answer is named first, and the copy lands in the
  clipboard history; a copy that looks like a secret is kept back with the
  filter's sentence, by the sender and by the receiver; a copy pasted into
  the dashboard reaches `paste`;
- a remote-desktop request to port 41115 while no app is there is answered
  with the reason;
- `vintrel set` changes the routing preferences that `vintrel status` shows.

Each receiving machine's /var/lib (nobody is signed in at it) is a folder
of the test's own, bound over it in the service's mount namespace."""

import hashlib
import json
import os
import pty
import re
import select
import socket
import subprocess
import time
from pathlib import Path

import netrig
from test_daemon_localapi import NSENTER, vintrel

CURL = "/usr/bin/curl"
MOUNT = "/usr/bin/mount"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
DBUS_MONITOR = "/usr/bin/dbus-monitor"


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


def in_service(node, *argv, check=True):
    """A program in the service's mount and network namespaces."""
    return subprocess.run([NSENTER, "--target", str(node.pid), "--mount", "--net", "--", *map(str, argv)],
                          capture_output=True, text=True, timeout=30, check=check)


def admins_folder(node, folder: Path) -> Path:
    """Binds folder over /var/lib in the node's service; its "Velmora Drops"."""
    folder.mkdir(parents=True, exist_ok=True)
    in_service(node, MOUNT, "--bind", folder, "/var/lib")
    return folder / "Velmora Drops"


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


def clipboard_history(mesh):
    return mesh.ds.control("GET", "/clipboard")


def up_all(mesh, *names):
    nodes = [mesh.add(n) for n in names]
    for n in nodes:
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr)
    mesh.wait_connected(timeout=60, settle=0)
    return nodes


def test_drops_between_own_machines(mesh, tmp_path):
    a, b, c = up_all(mesh, "a", "b", "c")
    sent = tmp_path / "send"
    sent.mkdir()
    # b's desktop session bus, watched for the notifications the service shows.
    in_service(b, "/usr/bin/mkdir", "-p", "/run/user/0")
    bus = b.m.ns.spawn([NSENTER, "--target", b.pid, "--mount", "--net", "--", DBUS_DAEMON, "--session", "--nofork",
                        "--address=unix:path=/run/user/0/bus"], name="session-bus")
    netrig.wait_until(lambda: Path(f"/proc/{b.pid}/root/run/user/0/bus").exists(), 10, "the session bus")
    monitor = b.m.ns.spawn([NSENTER, "--target", b.pid, "--mount", "--net", "--", DBUS_MONITOR, "--address",
                            "unix:path=/run/user/0/bus", "interface='org.freedesktop.Notifications'"], name="monitor")
    monitor.wait_for_line(r"NameAcquired", timeout=10)
    drops = admins_folder(b, tmp_path / "var-lib-b")

    # A large sparse file arrives whole; the receiver reports it.
    big = sent / "disk.img"
    size = 1 << 30
    sparse_file(big, size, [0, 123 << 20, size - 4096])
    t0 = time.monotonic()
    r = run_cli(a, "drop", big, "b")
    took = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(rf"Sent {re.escape(str(big))} to b \(1\.0 GB in [\d.]+m?s\)\.\n"
                        r"Nobody is signed in at b, so it's kept there for its admins \(the group vintrel\): "
                        r"/var/lib/Velmora Drops/disk\.img\n", r.stderr), r.stderr
    assert sha256(drops / "disk.img") == sha256(big)
    st = drops.stat()
    assert (st.st_uid, st.st_mode & 0o7777) in ((0, 0o2750), (0, 0o700)), oct(st.st_mode)
    assert (drops / "disk.img").stat().st_gid == st.st_gid, "files take the folder's group (vintrel where there is one)"
    reported = netrig.wait_until(lambda: clipboard_history(mesh)["drops"], 10, "the drop reported")
    assert reported == [{"machine": "b", "from": "a", "name": "disk.img", "size": size}]
    b.service.proc.wait_for_line(rf"file drop: saved /var/lib/Velmora Drops/disk\.img from a \(1\.0 GB\)",
                                 timeout=10)
    shown = monitor.wait_for_line(r'string "disk\.img from a"', timeout=10)
    assert 'string "Saved in Velmora Drops"' in monitor.output(), monitor.output()
    print(f"1 GiB sparse file over the mesh in {took:.1f} s")
    monitor.stop()
    bus.stop()

    # A repeat is numbered, never overwriting.
    notes = sent / "notes.txt"
    notes.write_text("first\n")
    assert run_cli(a, "drop", notes, "b").returncode == 0
    notes.write_text("second\n")
    assert run_cli(a, "drop", notes, "b").returncode == 0
    assert (drops / "notes.txt").read_text() == "first\n"
    assert (drops / "notes (2).txt").read_text() == "second\n"

    # A link in the receive folder is never written through.
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me\n")
    (drops / "escape.txt").symlink_to(outside)
    escape = sent / "escape.txt"
    escape.write_text("payload\n")
    assert run_cli(a, "drop", escape, "b").returncode == 0
    assert (drops / "escape (2).txt").read_text() == "payload\n"
    assert outside.read_text() == "keep me\n"
    assert (drops / "escape.txt").is_symlink()

    # Progress on a terminal: the line is rewritten in place, then cleared.
    mid = sent / "mid.bin"
    sparse_file(mid, 64 << 20, [0])
    status, screen = run_on_pty(a, "drop", mid, "b")
    assert status == 0, screen
    assert re.search(rf"\r{re.escape(str(mid))}: \d+% of 64\.0 MB", screen), repr(screen)
    assert f"\r{mid}: 100% of 64.0 MB" in screen, repr(screen)
    assert "\r\x1b[K" in screen and f"Sent {mid} to b (64.0 MB in " in screen, repr(screen)
    r = run_cli(a, "drop", mid, "b")
    assert "%" not in r.stderr and "\x1b" not in r.stderr, "no progress into a pipe"
    assert (drops / "mid (2).bin").stat().st_size == 64 << 20

    # A machine whose port refuses the connection is named for what it is.
    c.m.ns.nft("table inet e2e_refuse {\n chain input {\n  type filter hook input priority -10;\n"
               "  tcp dport 41115 reject with tcp reset\n }\n}\n")
    r = run_cli(a, "drop", notes, "c")
    assert r.returncode == 1
    assert r.stderr == (f"vintrel: {notes} to c: nothing answers on port 41115 there: update its Velmora service to "
                        "take files, or check that it's connected\n"), r.stderr


def raw_drop(ns, ip, name, size):
    """A drop from inside ns to ip:41115 that has sent its header only."""
    s = ns.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect((ip, 41115))
    s.sendall(f"POST /drop/v0 HTTP/1.1\r\nHost: {ip}\r\nConnection: close\r\nX-Drop-Name: {name}\r\n"
              f"Content-Length: {size}\r\n\r\n".encode())
    return s


def answer(s) -> str:
    """The status line and body of the answer on s."""
    got = b""
    while chunk := s.recv(65536):
        got += chunk
    s.close()
    head, _, body = got.decode(errors="replace").partition("\r\n\r\n")
    return head.split("\r\n")[0] + "|" + body


def test_drops_that_cannot_all_fit(mesh, tmp_path):
    a, b = up_all(mesh, "a", "b")
    # b's receive folder is a 40 MB file system of its own.
    admins_folder(b, tmp_path / "var-lib-b")
    in_service(b, "/usr/bin/mkdir", "-p", "/var/lib/Velmora Drops")
    in_service(b, MOUNT, "-t", "tmpfs", "-o", "size=40m", "e2e-drops", "/var/lib/Velmora Drops")
    folder = Path(f"/proc/{b.pid}/root/var/lib/Velmora Drops")
    size = 30 << 20

    first = raw_drop(a.m.ns, b.mesh_ip, "first.bin", size)
    first.sendall(b"1" * (1 << 20))
    netrig.wait_until(lambda: any(p.name.startswith(".incoming-") for p in folder.iterdir()), 10,
                      "the first drop under way")
    # The others are refused on their header: the room is the first one's.
    for name in ("second.bin", "third.bin"):
        got = answer(raw_drop(a.m.ns, b.mesh_ip, name, size))
        assert re.fullmatch(r"HTTP/1\.1 507 Insufficient Storage\|didn't save it: there isn't room for 30\.0 MB here "
                            r"\(\d+\.\d MB free\): make room on that computer, then send it again\n", got), got
    first.sendall(b"1" * (size - (1 << 20)))
    assert answer(first) == "HTTP/1.1 204 No Content|"
    assert sorted(p.name for p in folder.iterdir()) == ["first.bin"], "no part files left"
    assert (folder / "first.bin").stat().st_size == size


def test_copies_between_own_machines(mesh, tmp_path):
    a, b, c = up_all(mesh, "a", "b", "c")

    # A copy goes to every own machine that's online; one whose port doesn't
    # answer is named first.
    with c.m.ns.drop("tcp dport 41115", chains=("input",)):
        r = run_cli(a, "clipboard", "copy", input_text="hi\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == "Not sent to c: it didn't answer (is the Velmora app running there?)\nCopied to b.\n"
    r = run_cli(b, "clipboard", "paste")
    assert (r.returncode, r.stdout, r.stderr) == (0, "hi", "")
    copies = netrig.wait_until(lambda: clipboard_history(mesh)["copies"], 10, "the copy in the clipboard history")
    assert [(c["machine"], c.get("text")) for c in copies] == [("a", "hi")]
    r = run_cli(c, "clipboard", "paste")
    assert r.returncode == 1
    assert r.stderr.startswith("vintrel: nothing copied in the last hour: "), r.stderr

    # A secret stays on the machine it was copied on...
    r = run_cli(a, "clip", "copy", input_text="AKIAZ5GMHYJ6TCRX7QPW\n")
    assert r.returncode == 1
    assert r.stderr == ("vintrel: not sent: It looks like a secret (a key, a token or a password), so it stays on "
                        "this computer.\n")
    # ... and a receiver keeps one back that a sender let through.
    post = a.m.ns.run(CURL, "-s", "-w", "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                      json.dumps({"text": "AKIAZ5GMHYJ6TCRX7QPW", "at": 1}), f"http://{b.mesh_ip}:41115/clip/v0")
    assert post.stdout == "your workspace doesn't share this copy: looks like a secret\n\n403", post.stdout
    assert run_cli(b, "clipboard", "paste").stdout == "hi"
    assert [c.get("text") for c in clipboard_history(mesh)["copies"]] == ["hi"], "a secret is never reported"

    # paste --wait takes the next copy (it says so on a terminal once it
    # has seen the latest).
    master, slave = pty.openpty()
    waiting = subprocess.Popen([NSENTER, "--target", str(b.pid), "--mount", "--net", "--", str(vintrel()),
                                "clipboard", "paste", "--wait"], stdout=subprocess.PIPE, stderr=slave,
                               stdin=subprocess.DEVNULL, text=True)
    os.close(slave)
    try:
        said = b""
        end = time.monotonic() + 30
        while b"Waiting for a copy" not in said and time.monotonic() < end:
            if select.select([master], [], [], 0.5)[0]:
                said += os.read(master, 4096)
        assert b"Waiting for a copy from your other computers. Ctrl+C stops." in said, said
        assert run_cli(a, "clipboard", "copy", input_text="second\n").returncode == 0
        out, _ = waiting.communicate(timeout=60)
    finally:
        if waiting.poll() is None:
            waiting.kill()
        os.close(master)
    assert (waiting.returncode, out) == (0, "second")

    # A copy pasted into the dashboard reaches paste.
    clip = mesh.ds.control("POST", "/webclips", {"text": "from the dashboard"})
    mesh.ds.set_features([f"shared-clipboard-from-web:{clip['id']}:{clip['at']}"], machine="b")
    netrig.wait_until(lambda: run_cli(b, "clipboard", "paste").stdout == "from the dashboard", 30,
                      "the dashboard's copy in paste")

    # Remote desktop is the app's, and the app isn't there.
    got = a.m.ns.run(CURL, "-s", "-w", "\n%{http_code}", f"http://{b.mesh_ip}:41115/")
    assert got.stdout == "remote desktop isn't available: the Velmora app isn't running on b\n\n503", got.stdout


def test_routing_preferences(mesh):
    (a,) = up_all(mesh, "a")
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
