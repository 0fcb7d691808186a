# Takes: systemd
"""The machine's own lookups and the node's resolver, end to end.

Without systemd-resolved or resolvconf (Debian 12's default) the node keeps
/etc/resolv.conf aside in its state folder and replaces it; each test
namespace has a resolv.conf of its own (bind-mounted by `ip netns exec`,
see netrig), which the node must write in place. Programs of the machine
then reach mesh names (`ping beta`) and, through the nameservers the file
named before (a dnsmasq in the test's internet), outside names (`getent
hosts www.example.com`). The file comes back byte for byte when the
service stops, and after kill -9 at the next start.

With systemd-resolved (Debian's, under a real systemd in systemd-ns) and
/etc/resolv.conf its stub, the tunnel link gets the resolver and the
domains, and `resolvectl query` and `getent` answer mesh names; the link
loses them when the service stops. Where resolved runs but the file is
another program's, glibc asks the nameservers that file names, so the node
replaces the file as it does without resolved. Either way the mesh's
names and reverse names never reach the network's nameserver (a dnsmasq
that logs what it is asked). The service started by systemd lifts its
descriptor limit from systemd's 1024."""

import os
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

import netrig
from mesh import wait_until
from test_daemon_localapi import vintrel
from test_dns_names import DOMAIN, start_dnsmasq
from test_service_unit import SystemdNS

GETENT = "/usr/bin/getent"
PING = "/usr/bin/ping"


SYSTEMD_NS = netrig.systemd_ns_tool()
MARK = "# Written by vintrel"


def ours(path: Path, mesh_ip: str) -> bool:
    try:
        text = path.read_text()
    except FileNotFoundError:
        return False
    return text.startswith(MARK) and f"\nnameserver {mesh_ip}\n" in text


def test_resolv_conf_is_replaced_and_put_back(mesh, tmp_path):
    upstream, _ = start_dnsmasq(mesh, tmp_path)
    alpha, beta = mesh.add("alpha"), mesh.add("beta")
    resolv = alpha.m.ns.resolv_conf
    original = f"# the machine's own\nsearch lan.example\nnameserver {upstream.ip}\noptions edns0\n".encode()
    resolv.write_bytes(original)
    os.chmod(resolv, 0o640)
    for n in (alpha, beta):
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr, n.service.proc.tail())
    mesh.wait_connected(timeout=60, settle=5)
    at = alpha.mesh_ip
    wait_until(lambda: ours(resolv, at), 30, "alpha's resolv.conf pointing at its resolver")
    kept = alpha.state_dir / "resolv.conf.kept"
    assert kept.read_bytes() == original

    # The machine's programs: a mesh name by its short name, an outside
    # name through the nameserver the file named before (the map names
    # none).
    r = alpha.m.ns.run(GETENT, "hosts", "www.example.com", check=False)
    assert r.returncode == 0 and r.stdout.split()[0] == "192.0.2.10", (r.stdout, r.stderr)
    r = alpha.m.ns.run(GETENT, "hosts", "beta", check=False)
    assert r.returncode == 0 and r.stdout.split()[:2] == [beta.mesh_ip, f"beta.{DOMAIN}"], (r.stdout, r.stderr)
    r = alpha.m.ns.run(PING, "-c", "1", "-W", "5", "beta", check=False, timeout=30)
    assert r.returncode == 0, (r.stdout, r.stderr)
    out = alpha.cli("status").stdout
    assert (f"Names: resolver at {at}:53; this machine's lookups use it through /etc/resolv.conf"
            in out), out

    # A clean stop puts it back exactly: bytes and mode.
    assert alpha.stop() == 0
    assert resolv.read_bytes() == original
    assert stat.S_IMODE(resolv.stat().st_mode) == 0o640
    assert not kept.exists()

    # kill -9 leaves ours in place; the next start puts the machine's back
    # before anything else, so what it keeps aside again is the machine's.
    alpha.start()
    wait_until(lambda: ours(resolv, at), 60, "alpha's resolv.conf replaced again")
    alpha.service.proc.signal(signal.SIGKILL)
    alpha.service.proc.wait(20)
    assert ours(resolv, at)
    alpha.start()
    alpha.service.proc.wait_for_line(r"DNS: put back .*resolv\.conf, which an earlier run had left changed",
                                     timeout=20)
    wait_until(lambda: ours(resolv, at), 60, "alpha's resolv.conf replaced after the restart")
    assert kept.read_bytes() == original
    assert alpha.stop() == 0
    assert resolv.read_bytes() == original
    assert stat.S_IMODE(resolv.stat().st_mode) == 0o640


def systemd_ns(*args, timeout=180) -> subprocess.CompletedProcess:
    return subprocess.run([SYSTEMD_NS, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def resolved_machine(mesh):
    """A machine of the topology whose network namespace is that of a real
    systemd with systemd-resolved (systemd-ns --resolved): (pid, machine)."""
    if not SYSTEMD_NS:
        pytest.fail("systemd-ns is missing: set VINTREL_SYSTEMD_NS to ../shared/tools/systemd-ns")
    # The resolved package is fetched once per build folder.
    ns = SystemdNS(SYSTEMD_NS, netrig.build_dir() / "e2e-systemd-ns", resolved=True)
    pid = ns.pid
    try:
        m = mesh.topo.add("res")
        m.ns.ip("link", "set", "eth0", "netns", str(pid))
        gw = m.ip.rsplit(".", 1)[0] + ".1"
        for cmd in (["addr", "add", f"{m.ip}/24", "dev", "eth0"], ["link", "set", "eth0", "up"],
                    ["route", "add", "default", "via", gw]):
            r = systemd_ns("exec", pid, netrig.IP, *cmd)
            assert r.returncode == 0, (cmd, r.stderr)
        yield pid, m
    finally:
        ns.stop()


def start_node(pid: int, mesh) -> str:
    """The service as the unit vt of the namespace's systemd, brought up as
    the machine "res": its mesh address."""
    root = Path(f"/proc/{pid}/root")
    (root / "run/ds-ca.pem").write_bytes(Path(mesh.ds.ca_file).read_bytes())
    r = inside(pid, "/usr/bin/systemd-run", "--unit=vt", "-p", "Type=notify", "--setenv=SSL_CERT_FILE=/run/ds-ca.pem",
               vintrel(), "daemon", "--state-dir", "/var/lib/vt")
    assert r.returncode == 0, r.stderr
    wait_until(lambda: (root / "run/VintrelGUI/localapi.token").exists(), 30, "the service's token file")
    r = inside(pid, vintrel(), "up", "--auth-key", mesh.auth_key, "--server", mesh.ds.url, "--hostname", "res",
               timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr, inside(pid, "/usr/bin/journalctl", "-u", "vt", "--no-pager").stdout)
    return re.search(r"\((100\.[\d.]+)\)", r.stdout).group(1)


def inside(pid: int, *argv, timeout=60) -> subprocess.CompletedProcess:
    return systemd_ns("exec", pid, *map(str, argv), timeout=timeout)


def getent(pid: int, key: str) -> tuple[subprocess.CompletedProcess, float]:
    """`getent hosts KEY` inside, and how long it took. glibc gives each
    nameserver one try of 1 s, so a question the first one leaves
    unanswered goes on to the next within that second: a nameserver that
    records what it is asked shows it."""
    start = time.monotonic()
    r = inside(pid, "/usr/bin/env", "RES_OPTIONS=timeout:1 attempts:1", GETENT, "hosts", key)
    return r, time.monotonic() - start


def lookups_answered(pid: int, beta, upstream_log) -> dict[str, float]:
    """The machine's programs reach a peer by its short name and by its
    address, and an outside name through the nameserver the machine named;
    the mesh's names and reverse names never reach that nameserver. Returns
    how long each lookup took."""
    mark = upstream_log.mark()
    took = {}
    r, took["name"] = getent(pid, "beta")
    assert r.returncode == 0 and r.stdout.split()[:2] == [beta.mesh_ip, f"beta.{DOMAIN}"], (r.stdout, r.stderr)
    r, took["address"] = getent(pid, beta.mesh_ip)
    assert r.returncode == 0 and r.stdout.split()[:2] == [beta.mesh_ip, f"beta.{DOMAIN}"], (r.stdout, r.stderr)
    # A mesh address no machine has is not found, by the resolver alone.
    r, took["unknown address"] = getent(pid, "100.127.255.254")
    assert r.returncode == 2, (r.stdout, r.stderr)
    r, took["outside name"] = getent(pid, "www.example.com")
    assert r.returncode == 0 and r.stdout.split()[0] == "192.0.2.10", (r.stdout, r.stderr)
    # The nameserver answers in order: once it logged the outside name, it
    # logged everything asked before it.
    upstream_log.wait_for_line(r"query\[A\] www\.example\.com from", timeout=10, since=mark)
    asked = upstream_log.output(since=mark)
    assert "100.in-addr.arpa" not in asked and DOMAIN not in asked, asked
    return took


def test_resolved_link_gets_the_resolver(resolved_machine, mesh, tmp_path):
    pid, m = resolved_machine
    upstream, dnsmasq = start_dnsmasq(mesh, tmp_path)
    mesh.ds.set_map({"dns": {"routes": {"corp.example": [upstream.ip]}}})
    beta = mesh.add("beta")
    assert beta.up().returncode == 0
    # The machine's lookups go to resolved's stub, and resolved asks the
    # network's nameserver for every name no link routes elsewhere.
    r = inside(pid, "/bin/ln", "-sfn", "../run/systemd/resolve/stub-resolv.conf", "/etc/resolv.conf")
    assert r.returncode == 0, r.stderr
    r = inside(pid, "/usr/bin/resolvectl", "dns", "eth0", upstream.ip)
    assert r.returncode == 0, r.stderr
    mesh_ip = start_node(pid, mesh)
    # systemd starts services with a soft limit of 1024 descriptors; the
    # service lifts its own at start.
    main = inside(pid, "/usr/bin/systemctl", "show", "vt", "-p", "MainPID", "--value").stdout.strip()
    limits = inside(pid, "/usr/bin/cat", f"/proc/{main}/limits").stdout
    soft, hard = map(int, re.search(r"^Max open files\s+(\d+)\s+(\d+)", limits, re.M).groups())
    assert soft == min(hard, 65536) and soft > 1024, limits

    def link():
        return inside(pid, "/usr/bin/resolvectl", "status", "velmora0").stdout
    wait_until(lambda: f"DNS Servers: {mesh_ip}" in link() and "corp.example" in link(), 30,
               "velmora0's DNS in systemd-resolved")
    assert re.search(rf"DNS Domain: {DOMAIN} ~corp\.example", link()), link()
    # The machine's lookups reach mesh names through resolved.
    r = inside(pid, "/usr/bin/resolvectl", "query", "--cache=no", f"beta.{DOMAIN}")
    assert r.returncode == 0 and beta.mesh_ip in r.stdout, (r.stdout, r.stderr)
    # And a mesh address back to its name (ping does that), from the resolver.
    r = inside(pid, "/usr/bin/resolvectl", "query", "--cache=no", beta.mesh_ip)
    assert r.returncode == 0 and f"beta.{DOMAIN}" in r.stdout and "link: velmora0" in r.stdout, (r.stdout, r.stderr)
    took = lookups_answered(pid, beta, dnsmasq)
    print("getent through resolved's stub:", {k: f"{v * 1000:.0f} ms" for k, v in took.items()})
    out = inside(pid, vintrel(), "status").stdout
    assert ("; split DNS for corp.example; this machine's lookups use it through systemd-resolved" in out), out

    r = inside(pid, "/usr/bin/systemctl", "stop", "vt")
    assert r.returncode == 0, r.stderr
    assert mesh_ip not in inside(pid, "/usr/bin/resolvectl", "dns").stdout


@pytest.mark.parametrize("shape", ["a plain file", "resolved's own file"])
def test_foreign_resolv_conf_beside_resolved(resolved_machine, mesh, tmp_path, shape):
    """systemd-resolved runs, but /etc/resolv.conf doesn't send lookups to
    it: a plain file naming the network's nameserver (NetworkManager's, a
    hand-written one), or resolved's own list of the network's nameservers
    (its "uplink" mode, where ours would come after the network's). glibc
    asks what the file names, so the node points the machine's lookups at
    its resolver through the file, follows the file when another program
    rewrites it, and puts the last one back."""
    pid, m = resolved_machine
    upstream, dnsmasq = start_dnsmasq(mesh, tmp_path)
    beta = mesh.add("beta")
    assert beta.up().returncode == 0
    root = Path(f"/proc/{pid}/root")
    resolv = root / "etc/resolv.conf"
    if shape == "a plain file":
        original = f"# the machine's own\nnameserver {upstream.ip}\n"
        resolv.unlink(missing_ok=True)
        resolv.write_text(original)
    else:
        r = inside(pid, "/usr/bin/resolvectl", "dns", "eth0", upstream.ip)
        assert r.returncode == 0, r.stderr
        r = inside(pid, "/bin/ln", "-sfn", "../run/systemd/resolve/resolv.conf", "/etc/resolv.conf")
        assert r.returncode == 0, r.stderr
        wait_until(lambda: f"nameserver {upstream.ip}" in resolv.read_text(), 30,
                   "resolved's list naming the network's nameserver")
        original = resolv.read_text()
    mesh_ip = start_node(pid, mesh)
    wait_until(lambda: ours(resolv, mesh_ip), 30, "the namespace's resolv.conf pointing at the resolver")
    kept = root / "var/lib/vt/resolv.conf.kept"
    assert kept.read_text() == original
    out = inside(pid, vintrel(), "status").stdout
    assert f"Names: resolver at {mesh_ip}:53; this machine's lookups use it through /etc/resolv.conf" in out, out
    took = lookups_answered(pid, beta, dnsmasq)
    print(f"getent beside resolved, {shape}:", {k: f"{v * 1000:.0f} ms" for k, v in took.items()})

    if shape == "resolved's own file":
        r = inside(pid, "/usr/bin/systemctl", "stop", "vt")
        assert r.returncode == 0, r.stderr
        assert os.readlink(resolv) == "../run/systemd/resolve/resolv.conf"
        return
    # Another program writes the file anew, as NetworkManager does on a new
    # network: the node keeps the new one aside in place of the old and
    # sends the lookups to the resolver again.
    rewritten = f"# Generated by NetworkManager\nsearch rewritten.example\nnameserver {upstream.ip}\n"
    fresh = resolv.with_name("resolv.conf.new")
    fresh.write_text(rewritten)
    fresh.rename(resolv)
    wait_until(lambda: ours(resolv, mesh_ip) and "rewritten.example" in resolv.read_text(), 30,
               "the rewritten resolv.conf replaced again")
    assert kept.read_text() == rewritten
    lookups_answered(pid, beta, dnsmasq)

    r = inside(pid, "/usr/bin/systemctl", "stop", "vt")
    assert r.returncode == 0, r.stderr
    assert resolv.read_text() == rewritten
