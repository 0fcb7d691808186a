"""The full node's relay connection on the demo's kind of topology.

- an idle relay connection lasts: two machines that reach each other
  directly have nothing to send through the relay, so each hears only the
  relay's own keep-alives; the node fails a connection that brings nothing
  for 90 s, so the connection must outlive that deadline without a redial.
  (Five minutes of it, in fake time, are the magic socket's unit test
  IdleRelayConnectionLastsFiveMinutes; here real programs cross the
  deadline once, in real time.)"""

import re
import time

from mesh import wait_until

READ_DEADLINE = 90  # the node's, in seconds
IDLE = READ_DEADLINE + 15


def test_idle_relay_connection_outlives_the_read_deadline(mesh):
    nodes = (mesh.add("open"), mesh.add("nat", nat="masquerade"))
    for n in nodes:
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr)
    mesh.wait_connected(timeout=60, settle=40)
    relay_line = f"Relay: {mesh.ds.relay_url} (connected"
    for n in nodes:
        wait_until(lambda: relay_line in n.cli("status").stdout, 30, f"{n.name} on the relay")
    marks = {n.name: n.service.proc.mark() for n in nodes}

    time.sleep(IDLE)

    for n in nodes:
        log = n.service.proc.output(since=marks[n.name])
        dropped = [l for l in log.splitlines() if re.search(r"relay \S+: (disconnected|connected)", l)]
        assert not dropped, f"{n.name}'s relay connection did not last:\n" + "\n".join(dropped)
        assert relay_line in n.cli("status").stdout, n.cli("status").stdout
    # The connection still carries: a machine without UDP reaches both.
    blocked = mesh.add("blocked", block_udp=True)
    assert blocked.up().returncode == 0
    mesh.wait_connected(timeout=60, settle=10)
    for n in nodes:
        assert blocked.ping(n, count=1, wait=2).received == 1, n.name
