"""Hard NATs end to end: `vintrel daemon` on three machines behind NATs,
against the development server with its relay and two STUN addresses.

- "hard" sits behind an nftables NAT that gives every destination its own
  random port out of a narrow range (`snat ... random`); "easy" behind a
  masquerading NAT. Hole punching can't get through, port spraying does:
  the two talk directly, and the success is remembered in
  direct-hints.json;
- after a restart "hard" sprays again after a single punch, not three;
- "other" is behind a hard NAT too: between two hard NATs nothing gets
  through, both stay on the relay and `vintrel status` says so.

The first spray needs three punches (35 s and 52.5 s apart), a peer is
asked at most once in 45 s, and a spray that found the asked node busy with
"other" is tried again two minutes later, so this test takes three to six
minutes."""

import base64
import json
import re
import time

from mesh import STUN_PORT, MeshError, wait_until


def test_spraying_reaches_a_machine_behind_a_hard_nat(mesh):
    # Narrow enough for the asked node to ping all of it. The listen port's
    # STUN answers come from ports below it, further than a port guess reaches
    # from them, so only a spray finds a way. Each STUN server gets its own
    # half of those ports: one random range for both would give the two
    # answers the same port now and then (1 in 64), and "hard" would take its
    # NAT for an easy one. The listen port's own datagrams to the peers leave
    # from ports above the sprayed ranges: in them, a sprayed ping reached the
    # listen port now and then (1 in 257 of the ports it can find), a direct
    # path without an alternate socket, so with nothing to remember.
    stun = f"udp sport 41642 udp dport {STUN_PORT}"
    hard = mesh.add("hard", nat="random", nat_ports="20608-26623",
                    nat_ports_for={"udp sport 41642": "26624-26687",
                                   f"ip daddr {mesh.server.ip} {stun}": "20480-20511",
                                   f"ip daddr {mesh.stun_ip2} {stun}": "20512-20543"})
    easy = mesh.add("easy", nat="masquerade")
    # Over its whole range: two narrow random ranges meet by chance now and
    # then (a birthday match of sprayed ports), which is a direct path.
    other = mesh.add("other", nat="random")
    nodes = (hard, easy, other)
    for n in nodes:
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr)
    wait_until(lambda: all(n.snapshot().get("backendState") == "Running" for n in nodes), 60, "every machine Running")
    for a in nodes:
        for b in nodes:
            if a is not b:
                wait_until(lambda: a.ping(b, count=1, wait=1).received == 1, 60, f"{a.name} pinging {b.name}",
                           interval=0.05)

    # Three punches, then an attempt (maybe after one towards "other"). A
    # spray can miss when "other" sprays to "easy" in the same second; the
    # next comes two minutes later.
    try:
        wait_until(lambda: hard.path_to(easy).startswith("direct "), 330, "hard's direct path to easy", interval=1)
    except MeshError:
        raise AssertionError(f"hard's path to easy is {hard.path_to(easy)!r}") from None
    found_at = time.monotonic()
    out = hard.service.proc.output()
    assert re.search(r"peer [0-9a-f]{8}: no direct path by hole punching; trying 256 ports at once", out), out
    assert re.search(r"peer [0-9a-f]{8}: found a way through, on local port \d+", out), out
    # Easy's side sees hard at an address of hard's narrow range.
    wait_until(lambda: easy.path_to(hard).startswith(f"direct {hard.m.public_ip}:"), 20, "easy's direct path to hard")
    port = int(easy.path_to(hard).rsplit(":", 1)[1])
    assert 20608 <= port <= 26623, easy.path_to(hard)
    ping = hard.ping(easy, count=5)
    assert ping.received == 5, ping

    # Remembered: easy's key as 64 hex digits.
    def hinted():
        try:
            return json.loads((hard.state_dir / "direct-hints.json").read_text())
        except (FileNotFoundError, ValueError):
            return []
    want = base64.b64decode(easy.node_key()).hex()
    wait_until(lambda: want in hinted(), 10, "direct-hints.json naming easy")

    # Two hard NATs: the relay, and the status says so.
    assert hard.path_to(other) == "relay", hard.path_to(other)
    assert other.path_to(hard) == "relay", other.path_to(hard)
    r = hard.cli("status")
    assert r.returncode == 0, r.stderr
    rows = {l.split()[1]: l for l in r.stdout.splitlines() if l.startswith("100.")}
    assert re.match(rf"{re.escape(other.mesh_ip)}\s+other\s+linux\s+relay\b", rows["other"]), r.stdout
    assert re.match(rf"{re.escape(easy.mesh_ip)}\s+easy\s+linux\s+direct {re.escape(easy.m.public_ip)}:",
                    rows["easy"]), r.stdout

    # After a restart the remembered peer is sprayed after one punch. Easy
    # ignores a spray request while it answers another, while its direct path
    # to the asker is fresh, and within 45 s of the asker's last one. So the
    # restart waits until "other" and easy have their own direct path (until
    # then other keeps asking easy to spray), until easy's path to the stopped
    # hard has gone stale (8 s without an answer), and until 45 s have passed.
    wait_until(lambda: other.path_to(easy).startswith("direct ") and easy.path_to(other).startswith("direct "),
               240, "a direct path between other and easy", interval=1)
    hard.stop()
    # Both NATs keep the mapping of the port the way through was found on for
    # two minutes. A socket of the restarted hard that gets the same local
    # port by chance (about one run in a hundred) is reached over that old
    # mapping at once, and easy, direct again, rightly ignores the spray
    # request. Keep those ports out of the system's choice, so that the
    # restart shows the spray.
    ports = re.findall(r"found a way through, on local port (\d+)", hard.service.proc.output())
    hard.m.ns.sysctl("net.ipv4.ip_local_reserved_ports", ",".join(sorted(set(ports))))
    time.sleep(max(10.0, 46 - (time.monotonic() - found_at)))
    mark_easy = easy.service.proc.mark()
    hard.start()
    t0 = time.monotonic()
    wait_until(lambda: hard.snapshot().get("backendState") == "Running", 60, "hard Running again")
    wait_until(lambda: hard.path_to(easy).startswith("direct "), 45, "hard's direct path to easy after the restart",
               interval=0.5)
    # Well before a third punch could come (35 s + 52.5 s).
    assert time.monotonic() - t0 < 60
    again = hard.service.proc.output()
    assert "trying 256 ports at once" in again and "found a way through" in again, again
    # Easy hears the request over the relay, which can come after hard's
    # spray has already reached it directly.
    wait_until(lambda: "asked us to try many ports" in easy.service.proc.output(mark_easy), 15,
               "easy logging hard's request to try many ports")

    # Between the two hard NATs nothing got through.
    assert other.path_to(hard) == "relay", other.path_to(hard)
