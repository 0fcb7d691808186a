"""The LAN games forwarder end to end: `vintrel daemon` on two machines of
one owner; the map names "guest" as the LAN peer of "host".

- a game on "host" broadcasts from its LAN address: the peer's game socket
  receives the same payload from host's mesh address and ports, with a
  checksum the peer's kernel accepts;
- a multicast to an ordinary group is carried too; one from a blocked port
  (NetBIOS) or to the discovery group is not;
- a burst of distinct broadcasts is cut at the forwarder's rate;
- the status says how many machines get the broadcasts and how many went."""

import re
import socket
import time

from mesh import wait_until

GAME = 27015


def csum_errors(ns) -> int:
    lines = [l.split() for l in ns.run("/usr/bin/cat", "/proc/net/snmp").stdout.splitlines() if l.startswith("Udp:")]
    return int(lines[1][lines[0].index("InCsumErrors")])


def test_broadcasts_of_a_game_reach_the_lan_peer(mesh):
    host = mesh.add("host")
    guest = mesh.add("guest")
    for n in (host, guest):
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr)
    wait_until(lambda: host.ping(guest, count=1, wait=1).received == 1, 60, "host pinging guest", interval=0.1)

    mesh.ds.set_map({"lanPeers": [guest.mesh_ip]}, machine="host")
    wait_until(lambda: host.snapshot().get("lanGames", "").startswith("this machine's broadcasts go to 1 machines"),
               30, "the forwarder on for guest")

    rx = guest.m.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("0.0.0.0", GAME))
    rx.settimeout(0.2)
    senders = {}

    def sender(port: int) -> socket.socket:
        if port not in senders:
            s = host.m.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            s.bind((host.m.ip, port))
            senders[port] = s
        return senders[port]

    def received(wait: float = 1.0) -> list[tuple[bytes, tuple]]:
        got, deadline = [], time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                got.append(rx.recvfrom(2048))
            except socket.timeout:
                pass
        return got

    before = csum_errors(guest.m.ns)
    try:
        # Carried: each arrives once, from host's mesh address and game port.
        for name, dst in [("limited broadcast", "255.255.255.255"), ("multicast group", "239.1.2.3")]:
            payload = f"lobby via {name}".encode().ljust(100, b".")
            sender(GAME).sendto(payload, (dst, GAME))
            got = received()
            assert got == [(payload, (host.mesh_ip, GAME))], (name, got)
        # Not carried: a blocked source port, the discovery group.
        for name, port, dst in [("NetBIOS source port", 137, "255.255.255.255"),
                                ("discovery group", GAME, "239.255.255.250")]:
            sender(port).sendto(f"not carried: {name}".encode(), (dst, GAME))
            assert received(0.5) == [], name
        assert csum_errors(guest.m.ns) == before

        # A burst of 100 distinct broadcasts: the first 60 pass, then about
        # 30 a second.
        for i in range(100):
            sender(GAME).sendto(f"burst {i}".encode(), ("255.255.255.255", GAME))
        got = received(1.5)
        assert 60 <= len(got) < 100, len(got)
        assert [p for p, _ in got[:60]] == [f"burst {i}".encode() for i in range(60)]
    finally:
        for s in (rx, *senders.values()):
            s.close()

    carried = 2 + len(got)
    wait_until(lambda: host.snapshot().get("lanGames") ==
               f"this machine's broadcasts go to 1 machines ({carried} so far)", 10, "the count in the status")
    r = host.cli("status")
    assert f"LAN games: this machine's broadcasts go to 1 machines ({carried} so far)" in r.stdout.splitlines(), r.stdout
    # Guest has no LAN peers of its own: no forwarder, nothing in its status.
    assert "lanGames" not in guest.snapshot()
    assert not re.search(r"LAN games", guest.cli("status").stdout)
