"""The full node's life on the demo's topology (open network, behind a
masquerading NAT, outgoing UDP blocked):

- a service that stops and starts again comes back by itself, with the same
  identity (node key, name and mesh address), and its peers reach it again
  on the same paths as before;
- a machine removed at the coordination server goes to NeedsLogin, says so
  in `vintrel status`, and leaves its peers' lists;
- a peer that goes down and comes back up is reached directly again from
  both sides within BACK_DIRECT, also when the side that stayed up had its
  punch schedule stretched by punches made while the peer was away."""

import base64
import itertools
import json
import time

from mesh import Mesh, wait_until

# A peer that comes back is on the relay within a second or two, the other
# side punches at its next heartbeat, and the pings cross at once. Generous
# for a busy machine; the fault took until the next scheduled punch, 25 to
# 60 s later.
BACK_DIRECT = 15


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
    # not be lost for the 5 s until the engine tries again. Also when it comes
    # back on a port the peer never heard from (another program took its
    # usual one), so that its first initiation arrives from an address that
    # belongs to no peer yet, which the blocked side cannot answer straight.
    open_, nat, blocked = mesh.up_demo()
    for x in (open_, nat):
        for new_port in (False, True):
            for a, b in ((x, blocked), (blocked, x)):
                assert x.cli("down").returncode == 0
                holder = hold_udp_port(x) if new_port else None
                r = x.cli("up")
                if holder:
                    holder.stop()
                assert r.returncode == 0, (x.name, r.stdout, r.stderr)
                p = a.ping(b, count=1, wait=3)
                how = "on a new port" if new_port else "on its port"
                assert p.received == 1, f"after {x.name} came back {how}, {a.name} -> {b.name}: first ping unanswered"


_holds = itertools.count(1)


def hold_udp_port(n):
    """Takes the machine's listen port (IPv4) while its tunnel is down; the
    program holding it, which prints "held" once it has it."""
    port = json.loads((n.state_dir / "state.json").read_text())["listenPort"]
    script = ("import socket, sys, time\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "for _ in range(200):\n"
              "    try:\n"
              "        s.bind(('0.0.0.0', int(sys.argv[1])))\n"
              "        break\n"
              "    except OSError:\n"
              "        time.sleep(0.1)\n"
              "else:\n"
              "    sys.exit('port still in use')\n"
              "print('held', flush=True)\n"
              "time.sleep(600)\n")
    proc = n.m.ns.spawn(["/usr/bin/python3", "-c", script, str(port)], name=f"hold-{port}-{next(_holds)}")
    proc.wait_for_line("^held$", timeout=30)
    return proc


def test_a_peer_that_comes_back_is_reached_directly_again(rig, tmp_path):
    # Two machines on the open network, whose endpoints stay the same when
    # their services restart. Only the lower node key punches, so the higher
    # one goes away: the lower one's path goes stale after 8 s and it punches
    # at nobody (the next punch then waits 35 s or more). Twice, so that the
    # lower one has had a relay pong (which it needs to punch) before one of
    # the two trips.
    mesh = Mesh(rig, tmp_path)
    try:
        nodes = [mesh.add("a"), mesh.add("b")]
        for n in nodes:
            assert n.up().returncode == 0
        mesh.wait_connected(settle=20)
        stays, goes = sorted(nodes, key=lambda n: base64.b64decode(n.node_key()))
        for trip in (1, 2):
            wait_until(lambda: stays.path_to(goes).startswith("direct ") and goes.path_to(stays).startswith("direct "),
                       30, f"a direct path both ways before trip {trip}", interval=0.5)
            assert goes.cli("down").returncode == 0
            wait_until(lambda: not stays.path_to(goes).startswith("direct "), 20, f"{stays.name}'s path going stale")
            time.sleep(4)  # past the punch the lower key makes at once
            r = goes.cli("up")
            assert r.returncode == 0, (r.stdout, r.stderr)
            t0 = time.monotonic()
            wait_until(lambda: stays.path_to(goes).startswith("direct ") and goes.path_to(stays).startswith("direct "),
                       BACK_DIRECT, f"a direct path both ways after trip {trip}", interval=0.5)
            print(f"trip {trip}: direct both ways {time.monotonic() - t0:.1f}s after up")
    finally:
        mesh.stop()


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
