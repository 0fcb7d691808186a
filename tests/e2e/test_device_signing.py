"""Device signing on three machines with the development server:

- `vintrel lock init` on the first machine; the two that join afterwards
  are locked out until a trusted device signs them;
- a signed machine becomes a peer and traffic flows;
- removing a trusted key drops the machines that key signed;
- turning signing off with a disablement secret (read from standard input)
  brings every machine back;
- a damaged "lock.json" leaves a machine without peers, and its log names
  the file to delete."""

import re
import subprocess

from mesh import wait_until
from test_daemon_localapi import NSENTER, vintrel


def cli_ok(node, *args, input=None):
    """`vintrel args...` on the machine (standard input from `input`); its output."""
    argv = [NSENTER, "--target", str(node.pid), "--mount", "--net", "--", str(vintrel()), *args]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=90, input=input,
                       stdin=subprocess.DEVNULL if input is None else None)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


def peer_names(node) -> set:
    return {p.get("name") for p in node.snapshot().get("peers") or []}


def locked_out(node) -> list:
    return (node.snapshot().get("lock") or {}).get("lockedOut") or []


def reaches(a, b) -> bool:
    return a.ping(b, count=1, wait=1).received == 1


def test_signing_decides_who_connects(mesh):
    a = mesh.add("a")
    assert a.up().returncode == 0
    mesh.wait_connected([a], settle=0)

    out = cli_ok(a, "lock", "init", "--yes")
    assert "  a (key " in out, out
    secrets = re.findall(r"^  ([A-Z2-7]{52})$", out, re.M)
    assert len(secrets) == 2, out
    assert "Device signing is on. Signed: a." in out, out
    wait_until(lambda: (a.snapshot().get("lock") or {}).get("selfSigned"), 30, "a signed and enforcing")

    # Machines that join now are locked out until someone signs them.
    b, c = mesh.add("b"), mesh.add("c")
    for n in (b, c):
        assert n.up().returncode == 0
    wait_until(lambda: sorted(locked_out(a)) == ["b", "c"], 30, "a locking out b and c")
    wait_until(lambda: locked_out(b) == ["c"] and (b.snapshot().get("lock") or {}).get("selfSigned") is False, 30,
               "b enforcing, unsigned itself")
    assert peer_names(a) == set()
    assert "Device signing: b isn't signed yet: sign it from a trusted device (`vintrel lock sign b`)." in \
        cli_ok(a, "status")
    assert "This device isn't signed yet" in cli_ok(b, "lock", "status")
    assert not reaches(b, a)

    # Signed: a peer, and traffic flows.
    out = cli_ok(a, "lock", "sign", "--yes", "b")
    assert "  b (key " in out and "Signed: b." in out, out
    wait_until(lambda: "b" in peer_names(a) and "b" in peer_names(c), 30, "b a peer of a and c")
    wait_until(lambda: reaches(a, b) and reaches(b, a), 30, "a and b reaching each other")
    assert locked_out(a) == ["c"]

    # b's key becomes trusted and signs c; removing b's key drops c again.
    bkey = re.search(r"This device's lock key: (lk:\S+)", cli_ok(b, "lock", "status")).group(1)
    cli_ok(a, "lock", "add", bkey)

    def b_signs_c():
        r = subprocess.run([NSENTER, "--target", str(b.pid), "--mount", "--net", "--", str(vintrel()), "lock",
                            "sign", "--yes", "c"], capture_output=True, text=True, timeout=90,
                           stdin=subprocess.DEVNULL)
        # b may not have taken the new key from its map yet.
        return r.returncode == 0
    wait_until(b_signs_c, 30, "b signing c")
    wait_until(lambda: "c" in peer_names(a), 30, "c a peer of a")
    wait_until(lambda: reaches(a, c), 30, "a reaching c")

    out = cli_ok(a, "lock", "remove", bkey)
    assert "These devices were signed with it and now need signing again" in out and "lock sign c" in out, out
    wait_until(lambda: "c" not in peer_names(a) and locked_out(a) == ["c"], 30, "c dropped at a")
    assert "b" in peer_names(a)
    assert not reaches(a, c)

    # Off with a secret, from any machine: everyone connects again.
    out = cli_ok(c, "lock", "disable", "-", input=secrets[1] + "\n")
    assert secrets[1] not in out
    for n, others in ((a, {"b", "c"}), (b, {"a", "c"}), (c, {"a", "b"})):
        wait_until(lambda: peer_names(n) == others and "lock" not in n.snapshot(), 30, f"{n.name} connecting to all")
    mesh.wait_connected(settle=0)
    a.service.proc.wait_for_line(r"device signing is off$", timeout=5)
    for n in (a, b, c):
        for line in open(n.service.proc.log_path, encoding="utf-8", errors="replace"):
            assert not any(s in line for s in secrets), (n.name, line)

    # A damaged saved chain: no peers, and the log names the file to delete.
    assert b.stop() == 0
    chain = b.state_dir / "lock.json"
    chain.write_text('{"updates": [{"kind": "genesis"')
    b.start()
    b.service.proc.wait_for_line(
        r"device signing: .*; connecting to no one until it's fixed \(delete " + re.escape(str(chain)) +
        r" to take the workspace's chain again\)", timeout=30)
    wait_until(lambda: b.snapshot().get("backendState") == "Running", 30, "b running again")
    assert peer_names(b) == set()
    assert not reaches(b, a)
