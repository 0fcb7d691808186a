# Takes: desktop
# Timeout: 1500
"""Port 41115 under many machines at once, end to end: the real service on
every machine and the real `Velmora` on "desk", whose remote-desktop host
serves what desk's service hands over. "laptop" is another of the owner's
machines, whose requests must be answered throughout:

- sixteen machines, eight of another user and eight of the owner's, open
  connections to desk's port as fast as their meters let them and hold
  each with a header that never ends, for 20 s, while laptop asks
  `GET /remote/v0/os` every 0.2 s: every answer comes within 1 s, the
  app's and the service's threads stay under 200, and both run afterwards;
  then the same with the app in a pids cgroup that allows it 400 tasks;
- four machines of another user pipeline requests on 16 connections each
  and never read the answers: laptop's requests are answered throughout,
  and laptop's viewer, which desk remembers, is let in;
- desk's service stops while the app is stopped: every connection it
  answered, held or handed over gets its answer or its end within 3 s.

Bringing up eighteen machines takes minutes on a busy machine, hence the
file's timeout."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

import netrig
from test_peer_port_attacks import ANSWER_WITHIN, ASK_EVERY, app_on_desk, app_threads, background, os_answer
from test_remote_host import INSTALLED_APP, PORT, HostApp, first_message, viewer

STORM_SECONDS = 20
THREADS_MOST = 200
CGROUP_TASKS = 400
# The service's answers to what it handed over and the app hadn't taken.
STOP_ANSWERED_WITHIN = 3.0

# Connections opened as fast as they go through (the node's meter holds
# each source to about 25 a second), each holding a request whose header
# never ends; one closed by the far side is opened again.
STORM = r"""
import resource, select, socket, sys, threading, time
ip, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
end = time.monotonic() + seconds
opened = [0]
def run():
    held = []
    while time.monotonic() < end:
        try:
            s = socket.create_connection((ip, port), timeout=3)
            s.sendall(b"GET /remote/v0/os HTTP/1.1\r\nHost: " + ip.encode() + b":41115\r\nX-Never: ")
            held.append(s)
            opened[0] += 1
        except OSError:
            time.sleep(0.05)
        if len(held) >= 64:
            gone, _, _ = select.select(held, [], [], 0)
            for s in gone:
                held.remove(s)
                s.close()
            if len(held) >= 64:
                held.pop(0).close()
    for s in held:
        s.close()
ts = [threading.Thread(target=run) for _ in range(8)]
for t in ts: t.start()
for t in ts: t.join()
print(opened[0], flush=True)
"""

# Connections that send request after request for a style sheet and never
# read an answer (a small receive window), opened again when one closes.
PIPELINE = r"""
import socket, sys, threading, time
ip, port, n, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + seconds
req = b"GET /assets/style.css HTTP/1.1\r\nHost: " + ip.encode() + b":41115\r\n\r\n"
def run():
    while time.monotonic() < end:
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.settimeout(1)
            s.connect((ip, port))
            while time.monotonic() < end:
                try:
                    s.send(req * 8)
                except socket.timeout:
                    time.sleep(0.1)
            s.close()
        except OSError:
            time.sleep(0.1)
ts = [threading.Thread(target=run) for _ in range(n)]
for t in ts: t.start()
for t in ts: t.join()
"""

# Opens n connections with a whole request each, then, on a line on its
# input (the stop starts), prints as JSON for each connection how many
# seconds after that line it got its first answer byte or its end (0 when
# before, null when never within `wait`), and what it got.
HELD = r"""
import json, select, socket, sys, time
ip, port, n, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
conns = []
for _ in range(n):
    s = socket.create_connection((ip, port), timeout=10)
    s.sendall(b"GET /remote/v0/os HTTP/1.1\r\nHost: " + ip.encode() + b":41115\r\n\r\n")
    s.setblocking(False)
    conns.append(s)
    time.sleep(0.02)
print("sent", flush=True)
def heard(s):
    try:
        return s.recv(4096, socket.MSG_PEEK) is not None
    except BlockingIOError:
        return False
    except OSError:
        return True
before = [heard(s) for s in conns]
sys.stdin.readline()
start = time.monotonic()
when = [0.0 if b else None for b in before]
got = [""] * n
while time.monotonic() < start + wait and None in when:
    left = [s for s, w in zip(conns, when) if w is None]
    r, _, _ = select.select(left, [], [], 0.05)
    for s in r:
        when[conns.index(s)] = round(time.monotonic() - start, 3)
for i, s in enumerate(conns):
    try:
        got[i] = s.recv(200).decode(errors="replace")
    except BlockingIOError:
        got[i] = "(nothing)"
    except OSError as e:
        got[i] = f"({e.strerror})"
print(json.dumps({"when": when, "got": got}), flush=True)
"""


def threads_of(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


def ask_while(laptop, ip, seconds, app, desk):
    """laptop's requests every ASK_EVERY for `seconds`: their times, why
    those that failed did, and the most threads the app and desk's service
    had meanwhile."""
    times, failed, most_app, most_service = [], [], 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took, why = os_answer(laptop, ip)
        times.append(took)
        if why:
            failed.append(why)
        most_app = max(most_app, app_threads(app))
        most_service = max(most_service, threads_of(desk.pid))
        time.sleep(ASK_EVERY)
    return times, failed, most_app, most_service


class PidsCgroup:
    """A pids cgroup of its own that allows `most` tasks."""

    def __init__(self, most: int):
        self.path = Path(f"/sys/fs/cgroup/pids/vintrel-e2e-{os.getpid()}-{time.monotonic_ns()}")
        self.path.mkdir()
        (self.path / "pids.max").write_text(str(most))

    def close(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.1)


def start_app_in(app: HostApp, group: PidsCgroup):
    """Starts the app inside the cgroup, from its first task on, so its web
    processes are there too: its shell stops itself, is moved into the
    cgroup from here (the machine's own /sys has no cgroups), and goes on
    into the app."""
    app.proc = app._spawn(["/bin/sh", "-c", 'kill -STOP $$ && exec "$0"', INSTALLED_APP], "velmora-limited", app.env)
    pid = app.proc.pid

    def stopped():
        stat = Path(f"/proc/{pid}/stat").read_text()
        return stat[stat.rindex(")") + 2] == "T"

    netrig.wait_until(stopped, timeout=10, what="the app's shell waiting for its cgroup")
    (group.path / "cgroup.procs").write_text(str(pid))
    os.kill(pid, signal.SIGCONT)


@pytest.fixture
def desk_world(mesh, tmp_path):
    desk, laptop, _, app = app_on_desk(mesh, tmp_path)
    yield mesh, desk, laptop, app


def join(mesh, desk, names, user=None):
    """Machines named `names` in the network, of `user` (another user's)
    or the owner's, each with its tunnel to desk."""
    key = mesh.ds.add_auth_key(user=user) if user else mesh.auth_key
    nodes = [mesh.add(n) for n in names]
    for n in nodes:
        r = n.cli("up", "--auth-key", key, "--server", mesh.ds.url, "--hostname", n.name)
        assert r.returncode == 0, (n.name, r.stdout, r.stderr)
    # Only desk's links matter: every pair of many machines would be
    # minutes of pings on a busy machine.
    for n in nodes:
        mesh.wait_connected([desk, n], timeout=120, settle=0)
    return nodes


def test_sixteen_machines_storming(desk_world):
    mesh, desk, laptop, app = desk_world
    ip = desk.mesh_ip
    stormers = (join(mesh, desk, [f"other{i}" for i in range(8)], user="someone-else@example.com") +
                join(mesh, desk, [f"own{i}" for i in range(8)]))

    def storm(tag):
        storms = [background(n, STORM, ip, PORT, STORM_SECONDS) for n in stormers]
        times, failed, most_app, most_service = ask_while(laptop, ip, STORM_SECONDS, app, desk)
        opened = 0
        for s in storms:
            s.popen.wait(timeout=netrig.FACTOR * 60)
            opened += int(s.output().strip() or 0)
        late = [t for t in times if t >= ANSWER_WITHIN]
        print(f"{tag}: {opened} connections opened; laptop's answers {len(times)}, slowest {max(times):.3f} s; "
              f"threads at most: app {most_app}, service {most_service}")
        assert not late, f"{tag}: {len(late)} of {len(times)} answers took 1 s or more; failed: {failed[-5:]}"
        assert app.proc.running, f"{tag}: the app still runs"
        assert desk.snapshot(), f"{tag}: the service still runs"
        assert 0 < most_app < THREADS_MOST, f"{tag}: the app's threads"
        assert 0 < most_service < THREADS_MOST, f"{tag}: the service's threads"
        assert os_answer(laptop, ip)[0] < ANSWER_WITHIN

    storm("storm")

    # Again, with the app allowed 400 tasks in all (its web processes too).
    group = PidsCgroup(CGROUP_TASKS)
    try:
        app.proc.stop()
        start_app_in(app, group)
        netrig.wait_until(lambda: os_answer(laptop, ip)[0] < 10, timeout=60,
                          what="the app in its cgroup answering on desk's port")
        storm(f"storm, app in a cgroup of {CGROUP_TASKS} tasks")
        print(f"tasks in the app's cgroup at the end: {(group.path / 'pids.current').read_text().strip()}")
    finally:
        app.proc.stop()
        group.close()


def test_answers_nobody_reads(desk_world):
    mesh, desk, laptop, app = desk_world
    ip = desk.mesh_ip
    peer = desk.peer(laptop)
    assert peer and peer.get("nodeKey"), "laptop with its node key in desk's status"
    app.settings(allowed=[peer["fqdn"]], keys={peer["fqdn"]: peer["nodeKey"]})
    others = join(mesh, desk, [f"other{i}" for i in range(4)], user="someone-else@example.com")
    attacks = [background(n, PIPELINE, ip, PORT, 16, 300) for n in others]
    try:
        # The attack is in place: desk holds connections whose answers
        # wait unread.
        def unread_answers():
            r = desk.m.ns.run("/usr/bin/ss", "-Htn", "state", "established", "( sport = :41115 )", check=False)
            return sum(1 for line in r.stdout.splitlines() if int(line.split()[1]) > 0)

        netrig.wait_until(lambda: unread_answers() >= 16, timeout=60, what="answers waiting unread on desk's port")
        times, failed, _, _ = ask_while(laptop, ip, 15, app, desk)
        remembered = first_message(viewer(laptop, ip))
        times2, failed2, _, _ = ask_while(laptop, ip, 5, app, desk)
    finally:
        for a in attacks:
            a.stop()
    times += times2
    failed += failed2
    late = [t for t in times if t >= ANSWER_WITHIN]
    print(f"answers nobody reads: laptop's answers {len(times)}, slowest {max(times):.3f} s; viewer: {remembered}")
    assert not late, f"{len(late)} of {len(times)} answers took 1 s or more; failed: {failed[-5:]}"
    assert remembered == {"t": "accepted", "viewOnly": False, "clipboard": True}


def test_a_stop_answers_what_the_service_held(desk_world):
    mesh, desk, laptop, app = desk_world
    ip = desk.mesh_ip
    pid = app.proc.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        held = subprocess.Popen(["/usr/bin/ip", "netns", "exec", laptop.m.ns.name, "/usr/bin/python3", "-c", HELD,
                                 ip, str(PORT), "45", "30"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert held.stdout.readline().strip() == "sent", held.stderr.read()
            # Well within the 5 s the service gives the app to take what
            # it was handed: those still wait for it.
            time.sleep(1)
            handed = desk.snapshot()  # the service answers until the stop
            assert handed, "the service runs before its stop"
            held.stdin.write("stop\n")
            held.stdin.flush()
            desk.stop()
            out, err = held.communicate(timeout=60)
        finally:
            if held.poll() is None:
                held.kill()
    finally:
        os.kill(pid, signal.SIGCONT)
    doc = json.loads(out)
    when, got = doc["when"], doc["got"]
    silent = [i for i, w in enumerate(when) if w is None or w > STOP_ANSWERED_WITHIN]
    answered = sum(1 for g in got if g.startswith("HTTP/1.1 503"))
    bodies = sorted({g.rpartition("\r\n\r\n")[2].strip() for g in got})
    print(f"a stop with the app stopped: {len(when)} connections, {answered} answered 503, "
          f"{sum(1 for w in when if w)} of them after the stop, the latest after "
          f"{max((w for w in when if w is not None), default=0):.3f} s; answers: {bodies}")
    assert not silent, (f"{len(silent)} connections got neither an answer nor their end within "
                        f"{STOP_ANSWERED_WITHIN} s of the stop: {[(when[i], got[i][:60]) for i in silent][:5]}")
