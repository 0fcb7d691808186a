"""The control loop against the development coordination server, in network
namespaces: maps reaching the tunnel and the status file, the back-off and
the offline copy while the server is blackholed, removal and key expiry, and
the stale-connection guard against a silent server.

The node is the loop's test driver (vintrel-loop-test): it runs the real
loop with a stand-in tunnel that prints every apply, and moves the loop's
clock forward on SIGUSR1 so the tests cross the 60 s poll limit and the
5-minute guard without waiting for them."""

import functools
import os
import re
import signal
import time
from pathlib import Path

import pytest

import netrig
from devserver import Devserver

HOST = "node-a"


def driver() -> Path:
    return netrig.program("internal", "client", "vintrel-loop-test")


class Node(netrig.StateFolder):
    """The driver in machine m's namespace, with its state folder."""

    def __init__(self, m, ds: Devserver, folder: Path):
        self.m = m
        self.ds = ds
        self.dir = folder
        self.proc = None

    def start(self, *, register: bool, jump: str = "61s", name: str = "loop"):
        argv = [driver(), "-state", self.dir, "-jump", jump]
        if register:
            argv += ["-server", self.ds.url, "-auth-key", self.ds.add_auth_key(), "-hostname", HOST]
        self.proc = self.m.ns.spawn(argv, name=name, env=self.ds.node_env())
        return self.proc

    def jump(self):
        os.kill(self.proc.pid, signal.SIGUSR1)

    def jump_until(self, pattern: str, since: int, limit: int = 80, pause: float = 0.3,
                   answered: bool = False) -> re.Match:
        """Moves the clock on again and again until a log line matches. With
        answered, a poll started by a jump gets time to finish first (its
        deadline runs on the same clock, so the next jump would end it): the
        next jump waits for the match or the poll's failure, up to a few
        seconds, since a poll on a connection that still waits for the
        network ends only by a later jump."""
        rx = re.compile(pattern, re.M)
        for _ in range(limit):
            m = rx.search(self.proc.output(since))
            if m:
                return m
            assert self.proc.running, self.proc.tail()
            mark = self.proc.mark()
            self.jump()
            if not answered:
                time.sleep(pause)
                continue
            done = re.compile(f"{pattern}|can't reach coordinator: ", re.M)
            # A loaded machine takes longer over a poll: at load 40 every
            # poll still ran when 3 s had passed, and each next jump ended it.
            deadline = time.monotonic() + 3 * netrig.FACTOR
            while not done.search(self.proc.output(mark)) and time.monotonic() < deadline:
                time.sleep(0.05)
        return self.proc.wait_for_line(pattern, timeout=5, since=since)


wait_until = functools.partial(netrig.wait_until, timeout=10.0, interval=0.02)


@pytest.fixture
def net(topo, tmp_path):
    driver()  # a missing driver fails here, before any namespace exists
    server = topo.add("server")
    a = topo.add("a")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    node = Node(a, ds, tmp_path / "state-a")
    yield topo, server, ds, node
    ds.stop()


def polled_since(ds, version: int) -> bool:
    return any(isinstance(r.get("body"), dict) and r["body"].get("since") == version
               for r in ds.requests(path="/machine/map"))


def running_node(net):
    """The driver, registered, with its first map applied and its next poll
    held by the server."""
    topo, server, ds, node = net
    p = node.start(register=True)
    m = p.wait_for_line(r"^apply: version=(\d+) self=100\.\d+\.\d+\.\d+ peers=0", timeout=15)
    p.wait_for_line(r"tunnel up to date: 100\.[0-9.]+/32, 0 peer\(s\)", timeout=5)
    wait_until(lambda: polled_since(ds, int(m.group(1))), what="the poll after the first map")
    return p


def test_map_change_reaches_status_and_tunnel(net):
    topo, server, ds, node = net
    p = running_node(net)
    wait_until(lambda: node.status().get("self", {}).get("name") == HOST, what="status.json")
    assert node.state()["name"] == HOST and node.state()["ipv4"].startswith("100.")

    held = int(re.findall(r"^apply: version=(\d+) ", p.output(), re.M)[-1])
    since = p.mark()
    ds.set_features(["remote-desktop", "wake:7"])
    # The held poll brings the change: no time limit of the test's own, since
    # on a busy disk the synced writes of the offline copy and status.json
    # alone can take seconds; the server holds a poll for 25 s, and the
    # change must not have waited for a poll of its own.
    p.wait_for_line(r"^apply: .* features=remote-desktop,wake:7$", timeout=20, since=since)
    wait_until(lambda: node.status().get("features") == ["remote-desktop", "wake:7"], timeout=20,
               what="features in status.json")

    def answers():
        return [r["status"] for r in ds.requests(path="/machine/map")
                if isinstance(r.get("body"), dict) and r["body"].get("since") == held]
    assert wait_until(lambda: answers() != [0] and answers(), what="the held poll's answer") == [200]

    # The poll that follows carries the map's version.
    version = int(re.search(r"version=(\d+) .*features=remote-desktop", p.output(since)).group(1))
    wait_until(lambda: polled_since(ds, version), what="a poll with since = the map's version")
    assert p.stop() == 0
    assert "stopped" in p.output(since)


@pytest.mark.parametrize("action, message", [
    ("remove", "this machine was removed from the network; run `vintrel up --auth-key ...` to join again"),
    ("expire", "this machine's key expired; log in again to reconnect"),
])
def test_removal_and_key_expiry_end_the_loop(net, action, message):
    topo, server, ds, node = net
    p = running_node(net)
    wait_until(lambda: (node.dir / "lastmap.json").exists(), what="offline copy written")
    getattr(ds, action)(HOST)
    assert p.wait(timeout=10) == 1
    assert f"vintrel-loop-test: {message}" in p.output()
    st = node.state()
    assert st["nodeToken"] == ""
    assert st["name"] == HOST and st["publicKey"]
    assert not (node.dir / "lastmap.json").exists()


def test_backoff_and_offline_copy_while_blackholed(net):
    topo, server, ds, node = net
    p = running_node(net)
    wait_until(lambda: (node.dir / "lastmap.json").exists(), what="offline copy written")

    rule = topo.blackhole(server)
    since = p.mark()
    node.jump_until(r"retrying in 30s\)", since)
    waits = re.findall(r"can't reach coordinator: .* \(retrying in (\w+)\)", p.output(since))
    assert waits[:6] == ["1s", "2s", "4s", "8s", "16s", "30s"], waits
    # The copy is used only at the start of a run, before any live map.
    assert "offline mode" not in p.output(since)
    assert p.stop() == 0

    # A restart while the server is unreachable starts from the offline copy
    # after its first failed poll.
    p2 = node.start(register=False, name="loop2")
    p2.wait_for_line(r"^tunnel: fake tunnel on velmora0$", timeout=10)
    m = node.jump_until(r"offline mode: coordinator unreachable, using the device list from "
                        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(0 peer\(s\)\)", 0)
    out = p2.output()
    first_failure = out.index("can't reach coordinator: ")
    assert first_failure < out.index(m.group(0))
    assert out.count("can't reach coordinator: ") == 1
    assert re.search(r"^apply: version=\d+ self=100\.", out, re.M)
    st = wait_until(lambda: node.status().get("offlineMapFrom") and node.status(), what="offlineMapFrom in status")
    assert st["self"]["name"] == HOST

    # Once the drop is gone the next poll reaches the server.
    rule.remove()
    since = p2.mark()
    node.jump_until(r"coordinator reachable again: using the live device list", since, answered=True)
    wait_until(lambda: node.status() and "offlineMapFrom" not in node.status(), what="offlineMapFrom cleared")
    assert p2.stop() == 0


def test_silent_server_leads_to_reconnect(net):
    topo, server, ds, node = net
    p = running_node(net)
    ds.fault("silent", path="/machine/map")
    # Wake the held poll so that the next one meets the silent server.
    since = p.mark()
    ds.set_features(["x"])
    version = int(p.wait_for_line(r"^apply: version=(\d+) .* features=x$", timeout=5, since=since).group(1))
    wait_until(lambda: polled_since(ds, version), what="a poll to the silent server")

    node.jump_until(r"stale connection: no answer from the coordinator for \d+m\d+s; reconnected to it", since,
                    pause=0.2)
    rep = wait_until(lambda: node.status().get("repaired"), what="repaired in status.json")
    assert rep["reason"].startswith("no answer from the coordinator for ")
    assert rep["reason"].endswith("; reconnected to it")

    # When the server answers again, the repair stays in the status.
    ds.clear_faults()
    since = p.mark()
    ds.set_features(["y"])
    node.jump_until(r"^apply: .* features=y$", since, pause=0.5)
    wait_until(lambda: node.status().get("features") == ["y"], what="live map after the repair")
    assert node.status()["repaired"] == rep
    assert p.stop() == 0
