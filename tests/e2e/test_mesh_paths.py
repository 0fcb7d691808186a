"""The full node end to end on the demo's topology: `vintrel daemon` on
three machines (open network, behind a masquerading NAT, outgoing UDP
blocked), brought up with `vintrel up --auth-key` against the development
server with its relay and STUN servers.

- every machine pings every other one on its mesh address; the open and
  the NATed machine talk directly (to the NAT's public address), every pair
  with the blocked machine goes through the relay, and `vintrel status`
  says so;
- the open machine is renumbered by its network: the node notices, its
  peers learn the new address, and the direct path comes back to it."""

import re

import pytest

from mesh import MeshError, wait_until


def test_direct_through_the_nat_and_relay_for_the_blocked_machine(mesh):
    open_, nat, blocked = mesh.up_demo()

    for a, b, ping, path in mesh.ping_matrix():
        assert ping.received == ping.sent, (a.name, b.name, ping)
        if blocked in (a, b):
            assert path == "relay", (a.name, b.name, path)
    # Direct both ways, each to the address the other's network shows.
    assert open_.path_to(nat).startswith(f"direct {nat.m.public_ip}:"), open_.path_to(nat)
    assert nat.path_to(open_).startswith(f"direct {open_.m.ip}:"), nat.path_to(open_)

    # What a user reads: each machine connected, its peers with their paths.
    r = nat.cli("status")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"{nat.mesh_ip}  nat.vintrel.test  connected  ({mesh.ds.url})", r.stdout
    assert f"Relay: {mesh.ds.relay_url} (connected, over UDP)" in lines, r.stdout
    table = lines[lines.index(next(l for l in lines if l.startswith("ADDRESS"))) + 1:]
    rows = {l.split()[1]: l for l in table if l.strip()}
    assert set(rows) == {"open", "blocked"}, r.stdout
    assert re.match(rf"{re.escape(open_.mesh_ip)}\s+open\s+linux\s+direct {re.escape(open_.m.ip)}:\d+\s", rows["open"])
    assert re.match(rf"{re.escape(blocked.mesh_ip)}\s+blocked\s+linux\s+relay\s", rows["blocked"])

    # The blocked machine reaches the relay over its stream only.
    r = blocked.cli("status")
    assert f"Relay: {mesh.ds.relay_url} (connected)" in r.stdout.splitlines(), r.stdout


def test_recovery_after_the_network_renumbers_a_machine(mesh):
    open_, nat, blocked = mesh.up_demo()
    old = open_.m.ip
    new = old.rsplit(".", 1)[0] + ".7"
    gw = old.rsplit(".", 1)[0] + ".1"

    # The provider hands the open machine a new address; the old one goes.
    ns = open_.m.ns
    ns.ip("addr", "del", f"{old}/24", "dev", "eth0")
    ns.add_address("eth0", f"{new}/24")
    ns.ip("route", "replace", "default", "via", gw)
    open_.m.ip = open_.m.public_ip = new

    # Its peers learn the new address: direct again, to it.
    try:
        wait_until(lambda: nat.path_to(open_).startswith(f"direct {new}:"), 90,
                   "nat's direct path to the open machine's new address", interval=0.5)
    except MeshError:
        pytest.fail(f"nat's path to open is {nat.path_to(open_)!r}; open's endpoints didn't move to {new}")
    wait_until(lambda: open_.path_to(nat).startswith("direct "), 30, "open's direct path to nat", interval=0.5)
    for a, b, ping, path in mesh.ping_matrix():
        assert ping.received == ping.sent, (a.name, b.name, ping, path)
    assert blocked.path_to(open_) == "relay"
    assert open_.snapshot()["backendState"] == "Running"
