"""The rig itself: addresses seen through NATs, drop rules, process and namespace cleanup."""

import os
import re
import socket
import subprocess
import time

import pytest

import netrig
from netrig import FORWARD, MASQUERADE, PYTHON, RANDOM, RigError


def seen(reply: bytes) -> tuple[str, int]:
    word, ip, port = reply.decode().split()
    assert word == "seen"
    return ip, int(port)


def test_server_sees_real_and_translated_addresses(rig):
    topo = netrig.Topology(rig, ipv6=True)
    server = topo.add("server")
    a = topo.add("a")
    b = topo.add("b", nat=MASQUERADE)
    echo = netrig.start_udp_echo(server.ns, (server.ip, 3478), (server.ip6, 3478))

    assert a.public_ip == a.ip
    assert b.public_ip == b.router.wan_ip != b.ip
    assert b.ip6 is None
    for m, dest, bind, want in [
        (a, server.ip, a.ip, a.ip),
        (a, server.ip6, a.ip6, a.ip6),
        (b, server.ip, b.ip, b.router.wan_ip),
    ]:
        reply = m.ns.udp_request((dest, 3478), b"hello", bind=(bind, 40000))
        assert reply is not None, f"{m.name} got no answer from {dest}"
        # Masquerading keeps a free source port.
        assert seen(reply) == (want, 40000)
    echo.wait_for_line(rf"^from {b.router.wan_ip}:40000 to {server.ip}:3478: b'hello'$")


@pytest.mark.parametrize("nat, translated, per_destination", [
    (FORWARD, False, False),     # routed: the machine's own address and port
    (MASQUERADE, True, False),   # one public port for every destination
    (RANDOM, True, True),        # hard NAT: a new random port per destination
], ids=["forward", "masquerade", "random"])
def test_nat_mapping(topo, nat, translated, per_destination):
    server = topo.add("server")
    m = topo.add("m", nat=nat)
    ports = (3478, 3479, 3480)
    netrig.start_udp_echo(server.ns, *((server.ip, p) for p in ports))

    observed = []
    with m.ns.socket() as s:
        s.bind((m.ip, 40000))
        s.settimeout(3)
        for p in ports:
            s.sendto(b"x", (server.ip, p))
            ip, port = seen(s.recv(100))
            assert ip == (m.router.wan_ip if translated else m.ip)
            observed.append(port)
    if per_destination:
        assert len(set(observed)) > 1, f"random-port NAT reused one port: {observed}"
    else:
        assert observed == [40000] * len(ports)


def tcp_reaches(m, server, port, timeout) -> bool:
    with m.ns.socket(socket.AF_INET, socket.SOCK_STREAM) as c:
        c.settimeout(timeout)
        try:
            c.connect((server.ip, port))
            return True
        except OSError:
            return False


@pytest.mark.parametrize("blocker, want", [
    # want: machine -> (UDP reaches the server, TCP reaches the server)
    pytest.param(name, want, id=name) for name, want in [
        ("block a-server", {"a": (False, False), "c": (True, True)}),
        ("blackhole server", {"a": (False, False), "c": (False, False)}),
        ("udp blocked for a", {"a": (False, True), "c": (True, True)}),
    ]
])
def test_drop_rules_block_and_removal_restores(topo, blocker, want):
    server = topo.add("server")
    machines = {"a": topo.add("a"), "c": topo.add("c", nat=MASQUERADE)}
    netrig.start_udp_echo(server.ns, (server.ip, 3478))
    with server.ns.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind((server.ip, 8080))
        listener.listen(16)
        server.ns.wait_port(8080, "tcp", timeout=2)

        def reach(m, expect):
            udp = m.ns.udp_request((server.ip, 3478), b"ping", timeout=3 if expect[0] else 0.5)
            tcp = tcp_reaches(m, server, 8080, 3 if expect[1] else 0.5)
            return (udp is not None, tcp)

        rule = {
            "block a-server": lambda: topo.block(machines["a"], server),
            "blackhole server": lambda: topo.blackhole(server),
            "udp blocked for a": lambda: machines["a"].block_udp(),
        }[blocker]()
        for name, expect in want.items():
            assert reach(machines[name], expect) == expect, f"{name} while {blocker}"
        rule.remove()
        for name, m in machines.items():
            assert reach(m, (True, True)) == (True, True), f"{name} after removing {blocker}"


def test_processes_and_namespaces_are_removed(tmp_path):
    reason = netrig.unavailable_reason()
    if reason:
        pytest.skip(reason)
    r = netrig.Rig(tmp_path)
    try:
        topo = netrig.Topology(r)
        m = topo.add("m", nat=RANDOM)
        stubborn = "import signal,time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('up', flush=True); time.sleep(600)"
        # A program that ignores SIGTERM is killed after the timeout.
        p = m.ns.spawn([PYTHON, "-c", stubborn], name="stubborn")
        p.wait_for_line("^up$")
        assert p.stop(timeout=0.5) == -9
        # A program that exits early is reported with its output.
        quitter = m.ns.spawn([PYTHON, "-c", "print('bye')"], name="quitter")
        with pytest.raises(RigError, match="(?s)exited .*bye"):
            quitter.wait_for_line("never")
        # What is still running at close, even a detached grandchild, goes too.
        m.ns.spawn([PYTHON, "-c", stubborn], name="left")
        m.ns.spawn([PYTHON, "-c", f"import subprocess; subprocess.Popen([{PYTHON!r}, '-c', {stubborn!r}], "
                                  "start_new_session=True); print('up', flush=True)"],
                   name="forker").wait_for_line("^up$")
        pids = m.ns.pids()
        assert len(pids) >= 2
    finally:
        r.close(timeout=1)
    listed = subprocess.run([netrig.IP, "netns", "list"], capture_output=True, text=True).stdout
    assert r.tag not in listed
    assert [pid for pid in pids if not gone(pid)] == []


def gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_suites_fail_when_the_devserver_cannot_start(tmp_path):
    """Every suite that needs the development server fails, never skips,
    when the server does not start: a skip would hide a broken server."""
    reason = netrig.unavailable_reason()
    if reason:
        pytest.skip(reason)
    uses = re.compile(r"Devserver\.start\(|def test_\w+\([^)]*\bmesh\b")
    suites = sorted(p for p in netrig.HERE.glob("test_*.py") if uses.search(p.read_text()))
    assert len(suites) >= 5, suites
    env = dict(os.environ, VINTREL_DEVSERVER="/bin/false")
    runs = {}
    for p in suites:
        log = tmp_path / f"{p.stem}.out"
        with open(log, "w") as out:
            runs[p.name] = (log, subprocess.Popen(
                [PYTHON, "-m", "pytest", "-q", "-x", "--setup-only", "-p", "no:cacheprovider",
                 f"--basetemp={tmp_path / p.stem}", str(p)],
                cwd=netrig.HERE, env=env, stdout=out, stderr=subprocess.STDOUT, text=True))
    for name, (log, run) in runs.items():
        # All suites at once load the machine: a suite still working is waited for.
        netrig.wait_until(lambda: run.poll() is not None, timeout=120, interval=0.2,
                          what=f"{name}'s setup to end",
                          progress=netrig.cpu_progress(lambda: [run.pid], name))
        out = log.read_text()
        last = out.strip().splitlines()[-1] if out.strip() else ""
        assert run.returncode == 1 and "error" in last and "skipped" not in last, f"{name}:\n{out[-2000:]}"


def test_waits_follow_progress_past_their_time():
    """A wait whose time is up goes on while its progress function reports
    work, up to its ceiling, and its failure says what it saw."""
    def after(seconds):
        start = time.monotonic()
        return lambda: time.monotonic() - start > seconds

    busy = lambda: "the app used 0.5s of CPU"  # noqa: E731
    idle = lambda: None  # noqa: E731
    cases = [
        # name, pred, progress, reaches, words in the failure
        ("no progress: fails at its time", after(60), None, False, "not reached within"),
        ("idle progress: fails at its time", after(60), idle, False, "no progress seen"),
        ("progress carries it past its time", after(1.5), busy, True, None),
        ("progress never ends: fails at the ceiling", after(60), busy, False, "still going on: the app used"),
    ]
    for name, pred, progress, reaches, words in cases:
        t0 = time.monotonic()
        if reaches:
            assert netrig.wait_until(pred, timeout=1, interval=0.05, progress=progress, scale=False), name
            continue
        with pytest.raises(AssertionError) as e:
            netrig.wait_until(pred, timeout=1, interval=0.05, progress=progress, scale=False)
        assert words in str(e.value), (name, str(e.value))
        # Never past the ceiling by more than a look.
        assert time.monotonic() - t0 < 1 * netrig.CEILING + 2, name


def test_the_time_factor_comes_from_the_environment_or_the_load(monkeypatch):
    monkeypatch.setenv("VINTREL_TEST_TIME_FACTOR", "3")
    assert netrig.time_factor() == 3
    monkeypatch.setenv("VINTREL_TEST_TIME_FACTOR", "0.2")
    assert netrig.time_factor() == 1, "never shorter than on a quiet machine"
    monkeypatch.setenv("VINTREL_TEST_TIME_FACTOR", "fast")
    with pytest.raises(netrig.RigError, match="not a number"):
        netrig.time_factor()
    monkeypatch.delenv("VINTREL_TEST_TIME_FACTOR")
    assert 1 <= netrig.time_factor() <= netrig.MAX_FACTOR


def asleep(pid: int) -> bool:
    with open(f"/proc/{pid}/stat") as f:
        name, rest = f.read().rsplit(")", 1)
    return name.endswith("(sleep") and rest.split()[0] == "S"


def test_cpu_progress_sees_a_working_process_and_not_an_idle_one(tmp_path):
    worker = subprocess.Popen([PYTHON, "-c", "while True: pass"])
    sleeper = subprocess.Popen(["/bin/sleep", "60"])
    try:
        working = netrig.cpu_progress(lambda: [worker.pid], "the worker")
        seen = netrig.wait_until(working, timeout=10, what="the worker's CPU")
        assert seen.startswith("the worker used "), seen
        # Starting (exec, loading) costs CPU: the sleeper is looked at once it sleeps.
        netrig.wait_until(lambda: asleep(sleeper.pid), timeout=10, what="the sleeper to sleep")
        idle = netrig.cpu_progress(lambda: [sleeper.pid], "the sleeper")
        time.sleep(0.3)
        assert idle() is None
    finally:
        worker.kill()
        sleeper.kill()
        worker.wait()
        sleeper.wait()
