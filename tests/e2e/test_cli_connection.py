"""The connection commands end to end, against the development coordination
server, with the real tunnels:

- through the service: `vintrel daemon` runs in each machine's namespace;
  `vintrel up --auth-key` brings the machine up, `vintrel status` shows the
  peer table, `down`, `up` and `logout` behave as the service says;
- directly: `vintrel up` with a state folder runs the node in the foreground,
  `vintrel status --state-dir` reads its files, and `vintrel run` runs it
  again from the saved state;
- without the service, `logout` says the service isn't running.

A machine whose tunnel can't be built on this host (no TUN device, no
rights) skips the parts that need it and says why."""

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import netrig
from devserver import Devserver
from netrig import wait_until
from test_daemon_localapi import PRIVATE_RUN, UNSHARE, Service, vintrel


@pytest.fixture
def world(topo, tmp_path):
    if not os.access(vintrel(), os.X_OK):
        pytest.skip(f"{vintrel()} is not built")
    server = topo.add("server")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    yield topo, ds
    ds.stop()


def skip_without_tunnel(text: str):
    """Skips when the node reports that this host can't carry its tunnel."""
    for needle in ("built without", "needs root", "/dev/net/tun", "CAP_NET_ADMIN"):
        if needle in text:
            pytest.skip(f"no tunnel on this host: {text.strip().splitlines()[-1]}")


def status_table(out: str) -> list[list[str]]:
    lines = out.splitlines()
    i = lines.index(next(l for l in lines if l.startswith("ADDRESS")))
    return [re.split(r"\s{2,}", l.strip()) for l in lines[i:] if l.strip()]


def test_connect_status_down_up_logout_through_the_service(world, tmp_path):
    topo, ds = world
    key = ds.add_auth_key()
    svcs = {}
    for name in ("a", "b"):
        m = topo.add(name)
        svcs[name] = Service(m.ns, tmp_path / f"state-{name}", env=ds.node_env())
    a, b = svcs["a"], svcs["b"]

    r = a.cli("status")
    assert r.returncode == 0 and r.stdout.startswith("logged out  ("), (r.stdout, r.stderr)

    for name, svc in svcs.items():
        r = svc.cli("up", "--auth-key", key, "--server", ds.url, "--hostname", name)
        skip_without_tunnel(r.stderr + r.stdout + str(svc.snapshot().get("error", "")))
        assert r.returncode == 0, (r.stdout, r.stderr, svc.proc.tail())
        assert re.fullmatch(rf"Connected as {name} \(100\.\d+\.\d+\.\d+\)\.\n", r.stdout), r.stdout

    # Each sees the other in its table once the maps carry both.
    def table_with_peer():
        r = a.cli("status")
        return r.stdout if r.returncode == 0 and re.search(r"^100\.\S+\s+b\s+linux\s", r.stdout, re.M) else None
    out = wait_until(table_with_peer, timeout=30, what="b in a's status table")
    first = out.splitlines()[0]
    assert re.fullmatch(rf"100\.\d+\.\d+\.\d+  a\.\S+  connected  \({re.escape(ds.url)}\)", first), out
    rows = status_table(out)
    assert rows[0] == ["ADDRESS", "NAME", "OS", "PATH", "LATENCY", "HANDSHAKE", "ROUTES"], out
    assert rows[1][1:3] == ["b", "linux"], out

    # A subnet a offers waits for an admin, then shows as approved.
    r = a.cli("set", "--advertise-routes", "10.77.0.0/24")
    assert r.returncode == 0, r.stderr
    assert "Offering: 10.77.0.0/24 (approve on the dashboard's Routes page)\n" in a.cli("status").stdout
    ds.set_routes("a", ["10.77.0.0/24"])
    wait_until(lambda: "Offering: 10.77.0.0/24 (approved)\n" in a.cli("status").stdout, timeout=30,
               what="the approved route in a's status")

    # An exit node is checked against the map at once.
    r = a.cli("set", "--exit-node", "nosuch")
    assert r.returncode == 1 and r.stderr == (
        'vintrel: there\'s no machine "nosuch" in this vintrel; no machine offers one yet (`vintrel status` shows '
        'them with "exit node" under ROUTES once an admin approves one)\n'), r
    r = a.cli("up", "--exit-node", "b")
    assert r.returncode == 1 and r.stderr.startswith("vintrel: b doesn't offer an exit node"), r
    assert a.snapshot()["routing"].get("exitNode") is None
    ds.set_routes("b", ["0.0.0.0/0"])
    wait_until(lambda: re.search(r"^100\.\S+\s+b\s+.*exit node$", a.cli("status").stdout, re.M), timeout=30,
               what="b offering an exit node in a's status")
    r = a.cli("set", "--exit-node", "b")
    assert r.returncode == 0 and "  exit node            b\n" in r.stdout, r
    r = a.cli("set", "--exit-node=", "--advertise-routes=")
    assert r.returncode == 0, r

    # down: the service stays, the tunnel goes; status says so.
    r = a.cli("down")
    assert r.returncode == 0 and r.stdout == "Disconnected. Run `vintrel up` to reconnect.\n", (r.stdout, r.stderr)
    r = a.cli("status")
    assert re.fullmatch(r"100\.\S+  a\.\S+  disconnected  \(.*\)\n", r.stdout), r.stdout
    assert a.snapshot()["wantRunning"] is False

    r = a.cli("up")
    assert r.returncode == 0 and r.stdout.startswith("Connected as a ("), (r.stdout, r.stderr)

    # An auth key while logged in is not used.
    r = a.cli("up", "--auth-key", key)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Already logged in, so the auth key wasn't used"), r.stdout

    r = a.cli("logout")
    assert r.returncode == 0 and r.stdout == "Logged out. Run `vintrel up` to log in again.\n", (r.stdout, r.stderr)
    r = a.cli("status")
    assert r.stdout.startswith("logged out  ("), r.stdout
    assert "self" not in a.snapshot()


def test_browser_login_through_the_service(world, tmp_path):
    topo, ds = world
    m = topo.add("a")
    svc = Service(m.ns, tmp_path / "state", env=ds.node_env())
    # The name goes to the service too, as with an auth key.
    argv = ["/usr/bin/nsenter", "--target", str(svc.proc.pid), "--mount", "--net", "--", str(vintrel()), "up",
            "--server", ds.url, "--hostname", "desk"]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        url = wait_until(lambda: svc.snapshot().get("authUrl"), what="the sign-in address", timeout=20)
        ds.approve_login(url)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    skip_without_tunnel(err + out + str(svc.snapshot().get("error", "")))
    assert p.returncode == 0, (out, err, svc.proc.tail())
    assert f"To add this machine to your vintrel, open:\n\n\t{url}\n\nWaiting for approval...\n" in out, out
    assert re.search(r"Connected as desk \(100\.\d+\.\d+\.\d+\)\.\n$", out), out


def test_untrusted_server_names_the_program_that_must_trust_it(world, tmp_path):
    topo, ds = world
    key = ds.add_auth_key()
    no_ca = {"SSL_CERT_FILE": ""}
    # The service lacks the server's authority; the shell that runs `up` has it,
    # which doesn't help: the service is the one that talks to the server.
    lacking = Service(topo.add("a").ns, tmp_path / "state-a", env=no_ca)
    r = lacking.cli("up", "--auth-key", key, "--server", ds.url, env=ds.node_env())
    assert r.returncode == 1 and r.stdout == "", r
    assert (f". The Velmora service doesn't trust the authority that signed the certificate of {ds.url}. The service "
            "talks to the coordination server, so it is the one to trust it: start `vintrel daemon` with "
            "SSL_CERT_FILE=/path/to/ca.pem in its environment; or trust it system-wide: copy the authority's "
            "certificate to /usr/local/share/ca-certificates/ as a file ending in .crt and run "
            "`sudo update-ca-certificates`, then start it again.\n") in r.stderr, r.stderr

    # cert talks to the server itself: now the command is the one to trust it.
    trusting = Service(topo.add("b").ns, tmp_path / "state-b", env=ds.node_env())
    r = trusting.cli("up", "--auth-key", key, "--server", ds.url, "--hostname", "b")
    skip_without_tunnel(r.stderr + r.stdout + str(trusting.snapshot().get("error", "")))
    assert r.returncode == 0, r
    r = trusting.cli("cert", env=no_ca)
    assert r.returncode == 1 and r.stdout == "", r
    assert (f". This command doesn't trust the authority that signed the certificate of {ds.url}. It talks to the "
            "coordination server itself, so it is the one to trust it: run it with SSL_CERT_FILE=/path/to/ca.pem in "
            "its environment (`sudo SSL_CERT_FILE=/path/to/ca.pem vintrel ...`); or trust it system-wide") in r.stderr, \
        r.stderr


def test_direct_mode_up_status_and_run(world, tmp_path):
    topo, ds = world
    key = ds.add_auth_key()
    peer = Service(topo.add("b").ns, tmp_path / "state-b", env=ds.node_env())
    r = peer.cli("up", "--auth-key", key, "--server", ds.url, "--hostname", "b")
    skip_without_tunnel(r.stderr + r.stdout + str(peer.snapshot().get("error", "")))
    assert r.returncode == 0, r.stderr

    m = topo.add("c")
    state = tmp_path / "state-c"
    # No service in c's namespace: up runs the node in the foreground.
    direct = [UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", PRIVATE_RUN, vintrel()]
    up = m.ns.spawn([*direct, "up", "--state-dir", state, "--auth-key", key, "--server", ds.url, "--hostname", "c"],
                    name="vintrel-up", env=ds.node_env())

    def status_out():
        r = m.ns.run(vintrel(), "status", "--state-dir", state, check=False)
        return r.stdout if r.returncode == 0 and re.search(r"^100\.\S+\s+b\s+linux\s+online", r.stdout, re.M) else None
    try:
        out = wait_until(status_out, timeout=30, what="b in c's direct status")
    except AssertionError:
        skip_without_tunnel(up.output())
        raise
    assert re.match(rf"100\.\d+\.\d+\.\d+  c\.\S+  \({re.escape(ds.url)}\)\n", out), out
    rows = status_table(out)
    assert rows[0] == ["ADDRESS", "NAME", "OS", "STATUS", "PATH", "LATENCY", "HANDSHAKE", "ROUTES"], out
    assert re.search(r"\nUpdated \d+s ago\.\n$", out), out
    assert up.stop(15) == 0, up.tail()

    # run: the same node again from the saved state.
    run = m.ns.spawn([*direct, "run", "--state-dir", state], name="vintrel-run", env=ds.node_env())
    since = time.time()
    wait_until(lambda: (state / "status.json").exists() and (state / "status.json").stat().st_mtime > since,
               timeout=30, what="a fresh status.json from run")
    assert run.stop(15) == 0, run.tail()


# A machine with nothing on it: /run and /var/lib empty, no systemd.
BARE_MACHINE = 'mount -t tmpfs -o mode=0755 vintrel-run /run && mount -t tmpfs -o mode=0755 vintrel-lib /var/lib && ' \
               'exec "$0" "$@"'


def test_commands_without_the_service(node_ns, tmp_path):
    lonely = [UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", BARE_MACHINE, vintrel()]
    r = node_ns.run(*lonely, "logout", check=False)
    assert r.returncode == 1 and r.stderr == (
        "vintrel: the Velmora service isn't running: start it with `sudo vintrel daemon`, then run `vintrel logout` "
        "again\n"), r
    r = node_ns.run(*lonely, "status", "--state-dir", tmp_path / "nothing", check=False)
    assert r.returncode == 1 and r.stderr == "vintrel: not registered: run `vintrel up --auth-key ...`\n", r
    # Without a flag, what is missing is the service, and how to start it.
    r = node_ns.run(*lonely, "status", check=False)
    assert r.returncode == 1 and r.stdout == "" and r.stderr == (
        "vintrel: the Velmora service isn't running: start it with `sudo vintrel daemon`, then run `vintrel status` "
        "again\n"), r
    # Nothing connected, nothing taken down.
    r = node_ns.run(*lonely, "down", check=False)
    assert r.returncode == 1 and r.stdout == "" and r.stderr == (
        "vintrel: the Velmora service isn't running, and there's no tunnel velmora0 here to take down\n"), r


@pytest.fixture
def node_ns(rig):
    if not os.access(vintrel(), os.X_OK):
        pytest.skip(f"{vintrel()} is not built")
    ns = rig.namespace("x")
    ns.ip("link", "set", "lo", "up")
    return ns
