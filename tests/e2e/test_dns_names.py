"""Names on the mesh: every node's resolver on its mesh address, port 53,
asked from a peer with Debian's `dig`, with a real `dnsmasq` as the
upstream nameserver in a namespace of its own:

- machine names (full, short, mixed case) and service names are answered,
  unknown names inside the domain get NXDOMAIN, names outside it are
  refused until the map names nameservers, then forwarded;
- a large answer that the upstream truncates over UDP is fetched again over
  TCP;
- a silent first upstream leaves the second enough of the time budget;
- a client asking from source port 53 (as some nameservers do) is answered
  like any other;
- the status shows the resolver and how the machine's own lookups use it
  (test_dns_os.py has those ways end to end)."""

import re

import pytest

from mesh import wait_until

DIG = "/usr/bin/dig"
DNSMASQ = "/usr/sbin/dnsmasq"
DOMAIN = "vintrel.test"
BIG = 60  # A records of big.example.com: more than the 512 bytes dnsmasq sends over UDP


def dig(node, server: str, name: str, *opts: str) -> str:
    """dig from a machine of the mesh; its full output."""
    r = node.m.ns.run(DIG, f"@{server}", name, "A", "+tries=1", "+timeout=6", *opts, check=False, timeout=30)
    return r.stdout


def status_of(out: str) -> str:
    m = re.search(r"status: (\w+)", out)
    return m.group(1) if m else f"no reply: {out}"


def answers(out: str) -> list[str]:
    return re.findall(r"^\S+\s+\d+\s+IN\s+A\s+(\S+)$", out, re.M)


def start_dnsmasq(mesh, tmp_path):
    """A real nameserver on its own machine: www.example.com and the large
    big.example.com; its UDP replies are held to 512 bytes."""
    up = mesh.topo.add("upstream")
    hosts = tmp_path / "upstream-hosts"
    lines = ["192.0.2.10 www.example.com"] + [f"192.0.2.{i + 1} big.example.com" for i in range(BIG)]
    hosts.write_text("\n".join(lines) + "\n")
    proc = up.ns.spawn([DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        f"--addn-hosts={hosts}", f"--listen-address={up.ip}", "--bind-interfaces", "--port=53",
                        "--edns-packet-max=512", "--pid-file=", "--user=root", "--log-queries",
                        "--log-facility=-"], name="dnsmasq")
    up.ns.wait_port(53, "udp", proc=proc)
    up.ns.wait_port(53, "tcp", proc=proc)
    return up, proc


@pytest.fixture
def names(mesh, tmp_path):
    mesh.ds.set_map({"services": [{"name": "db", "fqdn": f"db.{DOMAIN}", "vip": "100.100.0.5", "ports": [],
                                   "hosts": []}]})
    alpha, beta = mesh.add("alpha"), mesh.add("beta")
    for n in (alpha, beta):
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr, n.service.proc.tail())
    mesh.wait_connected(timeout=60, settle=5)
    wait_until(lambda: alpha.snapshot().get("resolver") == f"{alpha.mesh_ip}:53", 20, "alpha's resolver in its status")
    return alpha, beta


def test_peer_asks_the_resolver_for_names(mesh, names, tmp_path):
    alpha, beta = names
    at = alpha.mesh_ip
    cases = [
        (f"beta.{DOMAIN}", "NOERROR", [beta.mesh_ip]),
        (f"BeTa.Vintrel.Test.", "NOERROR", [beta.mesh_ip]),
        ("beta", "NOERROR", [beta.mesh_ip]),
        (f"alpha.{DOMAIN}", "NOERROR", [at]),
        (f"db.{DOMAIN}", "NOERROR", ["100.100.0.5"]),
        (f"nothere.{DOMAIN}", "NXDOMAIN", []),
        ("nothere", "NXDOMAIN", []),
        ("www.example.com", "REFUSED", []),
    ]
    for name, want, addrs in cases:
        out = dig(beta, at, name)
        assert (status_of(out), answers(out)) == (want, addrs), (name, out)
    out = dig(beta, at, f"beta.{DOMAIN}")
    assert re.search(r"flags: qr aa rd;", out), out  # authoritative, no recursion offered
    assert re.search(rf"^beta\.{DOMAIN}\.\s+60\s+IN\s+A", out, re.M), out
    # From source port 53 (here a program of alpha's own machine, as its
    # mesh address's port 53 is the resolver's): answered, to that port.
    out = dig(alpha, at, f"beta.{DOMAIN}", "-b", "127.0.0.1#53")
    assert (status_of(out), answers(out)) == ("NOERROR", [beta.mesh_ip]), out

    r = alpha.cli("status")
    # No systemd-resolved or resolvconf in the test machines: the
    # namespace's own resolv.conf is replaced.
    assert (f"Names: resolver at {at}:53; this machine's lookups use it through /etc/resolv.conf"
            in r.stdout), r.stdout


def test_other_names_go_to_the_upstream(mesh, names, tmp_path):
    alpha, beta = names
    upstream, dnsmasq = start_dnsmasq(mesh, tmp_path)
    mark = alpha.service.proc.mark()
    mesh.ds.set_map({"dns": {"nameservers": [upstream.ip]}})
    alpha.service.proc.wait_for_line(r"DNS: all queries go to the vintrel's nameservers", timeout=30, since=mark)

    out = dig(beta, alpha.mesh_ip, "WWW.example.com")
    assert (status_of(out), answers(out)) == ("NOERROR", ["192.0.2.10"]), out
    # Names inside the domain are still the resolver's own.
    assert status_of(dig(beta, alpha.mesh_ip, f"nothere.{DOMAIN}")) == "NXDOMAIN"

    # dnsmasq truncates the large answer over UDP; the resolver fetches it
    # over TCP and hands a client that takes 4096 bytes all of it at once.
    out = dig(beta, alpha.mesh_ip, "big.example.com", "+bufsize=4096", "+ignore")
    assert status_of(out) == "NOERROR", out
    assert "Truncated" not in out and " tc" not in out.split("flags:")[1].split(";")[0], out
    assert len(answers(out)) == BIG, out
    # A client that takes 512 bytes is told to come over TCP, and dig does.
    out = dig(beta, alpha.mesh_ip, "big.example.com", "+noedns")
    assert "Truncated, retrying in TCP mode" in out and len(answers(out)) == BIG, out


def test_silent_first_upstream_leaves_time_for_the_second(mesh, names, tmp_path):
    alpha, beta = names
    upstream, dnsmasq = start_dnsmasq(mesh, tmp_path)
    n = upstream.ip.split(".")[2]
    silent = f"198.18.{n}.9"
    upstream.ns.add_address("eth0", f"{silent}/24")
    upstream.ns.drop(f"ip daddr {silent}", chains=("input",))
    mark = alpha.service.proc.mark()
    mesh.ds.set_map({"dns": {"nameservers": [silent, upstream.ip]}})
    alpha.service.proc.wait_for_line(r"DNS: all queries go to the vintrel's nameservers", timeout=30, since=mark)

    out = dig(beta, alpha.mesh_ip, "www.example.com")
    assert (status_of(out), answers(out)) == ("NOERROR", ["192.0.2.10"]), out
    assert "DNS: forward" not in alpha.service.proc.output(mark)


def test_reverse_names_of_the_mesh_are_answered_here(mesh, names, tmp_path):
    """`ping NAME` and `getent hosts ADDRESS` look a mesh address back up:
    the resolver answers that itself, even when every other name goes to an
    upstream that never answers."""
    alpha, beta = names
    silent = mesh.topo.add("silent")
    silent.ns.drop(f"ip daddr {silent.ip}", chains=("input",))
    mark = alpha.service.proc.mark()
    mesh.ds.set_map({"dns": {"nameservers": [silent.ip]}})
    alpha.service.proc.wait_for_line(r"DNS: all queries go to the vintrel's nameservers", timeout=30, since=mark)

    def reverse(addr: str) -> str:
        r = beta.m.ns.run(DIG, f"@{alpha.mesh_ip}", "-x", addr, "+tries=1", "+timeout=6", check=False, timeout=30)
        return r.stdout

    for addr, want, name in [(beta.mesh_ip, "NOERROR", f"beta.{DOMAIN}."), (alpha.mesh_ip, "NOERROR", f"alpha.{DOMAIN}."),
                             ("100.64.255.254", "NXDOMAIN", None)]:
        out = reverse(addr)
        assert status_of(out) == want, (addr, out)
        assert re.findall(r"^\S+\s+\d+\s+IN\s+PTR\s+(\S+)$", out, re.M) == ([name] if name else []), (addr, out)
    # Any other name waits for the silent upstream and fails.
    assert status_of(dig(beta, alpha.mesh_ip, "www.example.com")) != "NOERROR"
