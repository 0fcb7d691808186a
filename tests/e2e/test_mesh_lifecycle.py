"""The full node's life on the demo's topology (open network, behind a
masquerading NAT, outgoing UDP blocked):

- a service that stops and starts again comes back by itself, with the same
  identity (node key, name and mesh address), and its peers reach it again
  on the same paths as before;
- a machine removed at the coordination server goes to NeedsLogin, says so
  in `vintrel status`, and leaves its peers' lists."""

from mesh import wait_until


def test_service_restart_keeps_the_identity_and_reconnects(mesh):
    open_, nat, blocked = mesh.up_demo()
    for n in (nat, blocked):
        before = (n.node_key(), n.mesh_ip, n.snapshot()["self"]["name"])
        assert n.stop() == 0, n.service.proc.tail()
        # The tunnel went with the service.
        assert "velmora0" not in n.m.ns.ip("link", "show")
        assert open_.ping(n, count=1, wait=1).received == 0

        n.start()  # no `vintrel up`: the saved state brings it back
        wait_until(lambda: n.snapshot().get("backendState") == "Running", 30, f"{n.name} Running after its restart")
        assert (n.node_key(), n.mesh_ip, n.snapshot()["self"]["name"]) == before
        assert len(mesh.ds.machines()) == 3, "the restart registered no new machine"

    mesh.wait_connected(timeout=60, settle=40)
    for a, b, ping, path in mesh.ping_matrix():
        assert ping.received == ping.sent, (a.name, b.name, ping, path)
        assert path.startswith(mesh.expected_path(a, b)), (a.name, b.name, path)
    r = nat.cli("status")
    assert r.returncode == 0 and r.stdout.startswith(f"{nat.mesh_ip}  nat.vintrel.test  connected  ("), r.stdout


def test_first_packet_after_up_reaches_a_relay_only_peer(mesh):
    # A machine that comes back reaches its peer directly before it is on the
    # relay again; the handshake answer sent through the relay meanwhile must
    # not be lost for the 5 s until the engine tries again.
    open_, nat, blocked = mesh.up_demo()
    for x in (open_, nat):
        for a, b in ((x, blocked), (blocked, x)):
            assert x.cli("down").returncode == 0
            r = x.cli("up")
            assert r.returncode == 0, (x.name, r.stdout, r.stderr)
            p = a.ping(b, count=1, wait=3)
            assert p.received == 1, f"after {x.name} came back, {a.name} -> {b.name}: first ping unanswered"


def test_machine_removed_at_the_server_goes_to_needs_login(mesh):
    open_, nat, blocked = mesh.up_demo()
    gone_ip = blocked.mesh_ip

    mesh.ds.remove("blocked")
    wait_until(lambda: blocked.snapshot().get("backendState") == "NeedsLogin", 30, "blocked in NeedsLogin")
    r = blocked.cli("status")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"logged out  ({mesh.ds.url})\n"
                        "Problem: This machine was removed from the vintrel. Log in again to rejoin.\n"), r.stdout
    assert "velmora0" not in blocked.m.ns.ip("link", "show")

    # The others drop it from their lists; they still reach each other.
    for n in (open_, nat):
        wait_until(lambda: gone_ip not in {p.get("ipv4") for p in n.snapshot().get("peers", [])}, 30,
                   f"blocked gone from {n.name}'s peers")
        assert gone_ip not in n.cli("status").stdout
    for a, b, ping, path in mesh.ping_matrix([open_, nat]):
        assert ping.received == ping.sent, (a.name, b.name, ping, path)
