"""An exit node that goes away. A client ("c") sends its internet traffic
through an exit node ("x") without strict mode; an internet host ("web")
answers UDP with the address it saw, so the test tells which way a datagram
went. Then x runs `vintrel down`:

- the coordination server counts x offline once its map poll hung up and no
  new one came (a few seconds, not the 45 s online window), so c's map says
  so and c sends its internet traffic directly again within FALLBACK_BOUND;
- c's status stops showing a direct path and its latency to x once x stopped
  answering (8 s without a pong)."""

import re
import time

import netrig
from mesh import Mesh, wait_until

ECHO_PORT = 7000
# x's poll hangs up at once; the server waits 5 s for a new poll before it
# counts x offline, then c's held poll answers with the new map. Generous
# for a busy machine; the fault took 45 to 60 s.
FALLBACK_BOUND = 20
# A direct path stops being fresh 8 s after its last pong; status is
# written every 2 s.
STALE_BOUND = 15


def seen_from(node, web) -> str | None:
    """The source address web saw for a datagram from node; None without an answer."""
    r = node.m.ns.udp_request((web.ip, ECHO_PORT), b"which way?", timeout=2)
    return r.decode().split()[1] if r else None


def test_non_strict_exit_node_going_down_falls_back_quickly(rig, tmp_path):
    mesh = Mesh(rig, tmp_path)
    try:
        x, c = mesh.add("x"), mesh.add("c")
        for n in (x, c):
            assert n.up().returncode == 0
        mesh.wait_connected(settle=20)
        web = mesh.topo.add("web")
        netrig.start_udp_echo(web.ns, (web.ip, ECHO_PORT))
        assert seen_from(c, web) == c.m.ip

        mesh.ds.set_routes("x", ["0.0.0.0/0"])
        assert x.cli("set", "--advertise-exit-node").returncode == 0
        # c can choose x once the map that names it has reached c.
        wait_until(lambda: c.cli("set", "--exit-node", "x").returncode == 0, 30,
                   "c choosing x as its exit node once its map names x")
        c.service.proc.wait_for_line(r"routes: sending internet traffic through exit node x", timeout=20)
        wait_until(lambda: seen_from(c, web) == x.m.ip, 20, "c's datagrams leaving through x")
        wait_until(lambda: c.path_to(x).startswith("direct "), 20, "c's direct path to x")
        x_ip = x.mesh_ip
        assert x_ip

        mark = c.service.proc.mark()
        assert x.cli("down").returncode == 0
        down_at = time.monotonic()

        # Non-strict: c's internet traffic goes directly again, soon.
        wait_until(lambda: seen_from(c, web) == c.m.ip, FALLBACK_BOUND, "c's datagrams leaving directly again",
                   interval=0.5)
        took = time.monotonic() - down_at
        out = c.service.proc.output(mark)
        assert "routes: exit node x is offline; sending internet traffic directly" in out, out[-3000:]
        assert "routes: no longer using an exit node" in out, out[-3000:]

        # Nothing answers from x any more: no direct path, no latency, in the
        # service's view and in what `vintrel status` prints.
        def stale():
            p = next((p for p in c.snapshot().get("peers") or [] if p.get("ipv4") == x_ip), {})
            return p and p.get("path") != "direct" and not p.get("latencyMs")
        wait_until(stale, STALE_BOUND, "c's status no longer showing a direct path to x", interval=0.5)
        r = c.cli("status")
        row = next((l for l in r.stdout.splitlines() if l.startswith(x_ip)), "")
        assert re.match(r"\S+\s+x\s+linux\s+(offline|none|relay)\s+-\s", row), r.stdout
        # The map marks x offline: from then on it shows as offline, however
        # recent its last handshake.
        def x_view():
            return next((p for p in c.snapshot().get("peers") or [] if p.get("ipv4") == x_ip), {})
        wait_until(lambda: x_view().get("online") is False, 30, "x offline in c's map")
        view = x_view()
        assert view.get("path") == "none" and "endpoint" not in view and "latencyMs" not in view, view
        r = c.cli("status")
        row = next((l for l in r.stdout.splitlines() if l.startswith(x_ip)), "")
        assert re.match(r"\S+\s+x\s+linux\s+offline\s+-\s", row), r.stdout
        print(f"fell back {took:.1f}s after x went down")
    finally:
        mesh.stop()
