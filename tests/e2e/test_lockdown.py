"""Server lockdown end to end: a server ("box") running sshd and the node
service, a laptop of the same owner on the mesh, and two machines out on
the internet ("outsider", "stranger") that only have the emergency key.

The nodes run vintrel-lockdown-test, the `vintrel` program with lockdown's
periods in seconds (a trial of 10 s, the system's rollback 3 s later, a
knock listener that takes knocks after 1 s), so a trial runs out within
the test.

- `vintrel lockdown on` loads the ruleset into its own table "inet velmora_lockdown";
  from the internet SSH is closed and an allowed port stays open, while
  the laptop still reaches SSH over the mesh;
- `vintrel emergency open` from the outsider opens SSH for its address
  only; the copies of its knock are refused as seen before, and a knock
  bound to the outsider's address sent by the stranger opens nothing;
- an unconfirmed trial is undone by the service, and by the rollback the
  service left to the system after it was killed with SIGKILL;
- with the service stopped, the rescue process takes the knock; a knock the
  service took before it handed the port to the rescue process is refused
  as seen before when it comes again;
- `vintrel emergency open` says SSH is open only when SSH answers, and
  without --ip learns this computer's address from the network's own STUN
  servers;
- every use of the key reaches the devserver: the rescue process's when
  the service is back, and a report the coordinator failed from the
  pending file after the service's next start."""

import base64
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest

import netrig
import test_daemon_localapi
from mesh import Mesh, wait_until
from test_cli_connection import skip_without_tunnel

NFT = "/usr/sbin/nft"
SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
UNSHARE = "/usr/bin/unshare"
SOCAT = "/usr/bin/socat"
TABLE = ("inet", "velmora_lockdown")
WEB_PORT = 8443

# sshd wants /run/sshd: a /run of its own.
SSHD_RUN = 'mount -t tmpfs -o mode=0755 sshd-run /run && mkdir -m 0755 /run/sshd && exec "$0" "$@"'


def driver():
    return netrig.program("cmd", "vintrel", "vintrel-lockdown-test")


@pytest.fixture
def world(rig, tmp_path, monkeypatch):
    for prog in (NFT, SSHD, SSH_KEYGEN, SOCAT):
        if not os.access(prog, os.X_OK):
            pytest.skip(f"{prog} is not installed")
    drv = driver()
    # The nodes and their command line are the driver.
    monkeypatch.setattr(test_daemon_localapi, "vintrel", lambda: drv)
    mesh = Mesh(rig, tmp_path)
    try:
        box, laptop = mesh.add("box"), mesh.add("laptop")
        outsider, stranger = mesh.topo.add("outsider"), mesh.topo.add("stranger")
        key = tmp_path / "ssh_host_ed25519_key"
        subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True, timeout=30)
        cfg = tmp_path / "sshd_config"
        cfg.write_text(f"Port 22\nListenAddress 0.0.0.0\nHostKey {key}\nPidFile none\nUsePAM no\n")
        sshd = box.m.ns.spawn([UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", SSHD_RUN,
                               SSHD, "-D", "-e", "-f", str(cfg)], name="sshd")
        box.m.ns.wait_port(22, proc=sshd)
        web = box.m.ns.spawn([SOCAT, f"TCP-LISTEN:{WEB_PORT},reuseaddr,fork", "PIPE"], name="web")
        box.m.ns.wait_port(WEB_PORT, proc=web)
        for n in (box, laptop):
            r = n.up()
            skip_without_tunnel(r.stderr + r.stdout)
            assert r.returncode == 0, (r.stdout, r.stderr, n.service.proc.tail())
        mesh.wait_connected(settle=0)
        yield mesh, box, laptop, outsider, stranger
    finally:
        mesh.stop()


def reaches(ns, ip: str, port: int, timeout: float = 1.5) -> bool:
    """Whether a TCP connection from the namespace to ip:port is accepted."""
    s = ns.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect((ip, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def table(box) -> str | None:
    """`nft list table inet velmora_lockdown` on the box; None when there is none."""
    r = box.m.ns.run(NFT, "list", "table", *TABLE, check=False)
    return r.stdout if r.returncode == 0 else None


def rules(text: str) -> list[str]:
    """The table's lines without indentation."""
    return [l.strip() for l in text.splitlines() if l.strip()]


def lockdown_on(box, *args) -> subprocess.CompletedProcess:
    r = box.cli("lockdown", "on", *args)
    assert r.returncode == 0, (r.stdout, r.stderr, box.service.proc.tail())
    return r


def knock(machine, target: str, key: str, *args) -> subprocess.CompletedProcess:
    """`vintrel emergency open` on a machine without a node."""
    return machine.ns.run(driver(), "emergency", "open", target, "--key", key, *args, check=False, timeout=30)


def make_knock(key: str, source_ip: str) -> bytes:
    """A knock as `vintrel emergency open` sends it, bound to source_ip, made now."""
    body = key[len("vmk_"):].replace("-", "").upper()
    secret = base64.b32decode(body + "=" * (-len(body) % 8))[:32]
    signed = (bytes([2]) + int(time.time()).to_bytes(8, "big") + os.urandom(16) + bytes([0])
              + bytes(10) + b"\xff\xff" + socket.inet_aton(source_ip))
    return signed + hmac.new(secret, signed, hashlib.sha256).digest()


def send_knock(machine, target: str, packet: bytes):
    s = machine.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(packet, (target, 62201))
    finally:
        s.close()


def golden(iface: str, listen_port: int) -> list[str]:
    """The ruleset as nft (1.0) lists it back, for --allow 8443/tcp and no bridges."""
    dnat = f'ct state new ct status dnat iifname != "{iface}"'
    return [
        "table inet velmora_lockdown {",
        "set emergency4 {", "type ipv4_addr", "flags timeout", "}",
        "set emergency6 {", "type ipv6_addr", "flags timeout", "}",
        "chain input {",
        "type filter hook input priority filter; policy drop;",
        'iif "lo" accept',
        "ct state established,related accept",
        "ct state invalid drop",
        f'iifname "{iface}" accept',
        f"udp dport {listen_port} accept",
        "ip protocol icmp icmp type { destination-unreachable, time-exceeded, parameter-problem } accept",
        "ip protocol icmp icmp type echo-request limit rate 5/second accept",
        "icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, mld-listener-query, "
        "mld-listener-report, mld-listener-done, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
        "mld2-listener-report } accept",
        "icmpv6 type echo-request limit rate 5/second accept",
        "udp sport 67 udp dport 68 accept",
        "ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept",
        f"tcp dport {WEB_PORT} accept",
        "ip saddr @emergency4 tcp dport 22 accept",
        "ip6 saddr @emergency6 tcp dport 22 accept",
        "}",
        "chain forward {",
        "type filter hook forward priority filter - 1; policy accept;",
        f"{dnat} meta l4proto tcp ct original proto-dst != {WEB_PORT} drop",
        f"{dnat} meta l4proto udp drop",
        f"{dnat} meta l4proto sctp drop",
        "}",
        "}",
    ]


def test_lockdown_knocks_and_off(world):
    mesh, box, laptop, outsider, stranger = world
    assert reaches(outsider.ns, box.m.ip, 22), "sshd answers before lockdown"

    r = lockdown_on(box, "--allow", f"{WEB_PORT}/tcp")
    key = re.search(r"vmk_[A-Z2-7-]+", r.stdout)
    assert key and len(key.group(0)) == 69, r.stdout
    key = key.group(0)
    assert "sudo vintrel lockdown confirm" in r.stdout, r.stdout
    confirm = box.cli("lockdown", "confirm")
    assert confirm.returncode == 0, (confirm.stdout, confirm.stderr)

    # The ruleset, as nft lists it back.
    status = box.cli("lockdown", "status").stdout
    assert status.startswith("Lockdown is on: "), status
    listed = table(box)
    assert listed is not None
    iface = re.search(r'iifname "([^"]+)" accept', listed).group(1)
    port = int(re.search(r"udp dport (\d+) accept", listed).group(1))
    assert rules(listed) == golden(iface, port), listed

    # Outside: SSH closed, the allowed port open. Inside the mesh: SSH open.
    assert not reaches(outsider.ns, box.m.ip, 22)
    assert reaches(outsider.ns, box.m.ip, WEB_PORT)
    assert reaches(laptop.m.ns, box.mesh_ip, 22), "the mesh itself is never cut"
    assert laptop.ping(box, count=1).received == 1

    # The outsider's knock opens SSH for it, within a second. The coordinator
    # fails its report once, so the report waits in the pending file.
    mesh.ds.fault("error", path="/machine/emergency", count=1)
    mark = knocked = box.service.proc.mark()
    k = knock(outsider, box.m.ip, key, "--ip", outsider.ip)
    assert k.returncode == 0, k.stderr
    assert k.stdout.startswith(f"SSH is open for {outsider.ip} for 15 minutes; connect now.\n"), k.stdout
    t0 = time.monotonic()
    wait_until(lambda: reaches(outsider.ns, box.m.ip, 22, timeout=0.3), 5, "SSH open for the outsider")
    assert time.monotonic() - t0 < 2
    box.service.proc.wait_for_line(r"lockdown: emergency key used: SSH \(port \[22\]\) is open for "
                                   + re.escape(outsider.ip) + r" for 15m0s", since=mark)
    # The two copies of the knock are replays.
    box.service.proc.wait_for_line(r"lockdown: refused an emergency knock from " + re.escape(outsider.ip)
                                   + r": knock seen before", since=mark)
    elements = box.m.ns.run(NFT, "list", "set", *TABLE, "emergency4").stdout
    assert outsider.ip in elements, elements

    # The stranger, with the outsider's knock (bound to its address), gets
    # nothing, and the command says so instead of claiming SSH is open.
    mark = box.service.proc.mark()
    k = knock(stranger, box.m.ip, key, "--ip", outsider.ip)
    assert k.returncode == 1, (k.stdout, k.stderr)
    assert k.stdout == "", k.stdout
    assert (f"sent the knock to {box.m.ip}:62201, but SSH (port 22) still doesn't answer: the server didn't open "
            "it for this computer.") in k.stderr, k.stderr
    box.service.proc.wait_for_line(r"lockdown: refused an emergency knock from " + re.escape(stranger.ip)
                                   + r": knock signed for another address", since=mark)
    assert not reaches(stranger.ns, box.m.ip, 22)
    assert stranger.ip not in box.m.ns.run(NFT, "list", "set", *TABLE, "emergency4").stdout

    # The opening is recorded and its report waits for the coordinator.
    opens = list((box.state_dir / "emergency-opens").glob("*.json"))
    assert len(opens) == 1 and opens[0].name.endswith("-" + outsider.ip.replace(".", "_") + ".json"), opens
    box.service.proc.wait_for_line(r"lockdown: couldn't tell the coordinator about the emergency key's use; "
                                   r"will retry", since=knocked)
    pending = json.loads((box.state_dir / "emergency-reports.json").read_text())
    assert [r["ip"] for r in pending] == [outsider.ip], pending
    assert mesh.ds.machine(box.name)["emergency"] == []

    # A new ruleset (another allowed port) keeps the opening.
    lockdown_on(box, "--allow", f"{WEB_PORT}/tcp,53/udp")
    assert outsider.ip in box.m.ns.run(NFT, "list", "set", *TABLE, "emergency4").stdout
    assert reaches(outsider.ns, box.m.ip, 22)

    off = box.cli("lockdown", "off")
    assert off.returncode == 0, off.stderr
    assert table(box) is None
    assert reaches(stranger.ns, box.m.ip, 22)
    prefs = json.loads((box.state_dir / "prefs.json").read_text())
    assert "lockdown" not in prefs, prefs

    # Started again, the service sends the waiting report after its first
    # status, and the pending file goes.
    assert box.stop() == 0
    box.start()
    reports = mesh.ds.wait_for(lambda: mesh.ds.machine(box.name)["emergency"], 20, what="the report at the devserver")
    assert [(r["ip"], r["at"]) for r in reports] == [(pending[0]["ip"], pending[0]["at"])], reports
    wait_until(lambda: not (box.state_dir / "emergency-reports.json").exists(), 5, "the pending reports file gone")


def test_unconfirmed_trial_rolls_back_even_without_the_service(world):
    mesh, box, laptop, outsider, stranger = world

    # Unconfirmed, the service undoes it when the trial ends.
    mark = box.service.proc.mark()
    lockdown_on(box)
    assert table(box) is not None
    box.service.proc.wait_for_line(r"lockdown: not confirmed within 10s; undoing it", timeout=20, since=mark)
    wait_until(lambda: table(box) is None, 5, "the table removed by the service")
    assert reaches(outsider.ns, box.m.ip, 22)

    # Killed during the trial, the service leaves it to the system.
    lockdown_on(box)
    assert table(box) is not None
    box.service.proc.signal(signal.SIGKILL)
    box.service.proc.wait(10)
    wait_until(lambda: table(box) is None, 25, "the table removed after the service was killed")
    assert reaches(outsider.ns, box.m.ip, 22)

    # The service comes back and finds the trial it can't have confirmed.
    box.start()
    box.service.proc.wait_for_line(r"lockdown: it wasn't confirmed before the service restarted; undoing it",
                                   timeout=20)
    wait_until(lambda: "lockdown" not in json.loads((box.state_dir / "prefs.json").read_text()), 10,
               "the trial gone from the preferences")


def test_rescue_process_takes_knocks_while_the_service_is_down(world):
    mesh, box, laptop, outsider, stranger = world
    r = lockdown_on(box)
    key = re.search(r"vmk_[A-Z2-7-]+", r.stdout).group(0)
    assert box.cli("lockdown", "confirm").returncode == 0

    rescue = box.m.ns.spawn([driver(), "rescue", "--state-dir", box.state_dir], name="rescue")
    rescue.wait_for_line(r"rescue: lockdown is on: knocks open SSH", timeout=10)
    # The service sees the rescue process listening and hands knocks over.
    box.service.proc.wait_for_line(r"lockdown: the rescue process listens for the emergency key now", timeout=20)
    assert box.stop() == 0
    assert table(box) is not None, "stopping the service leaves lockdown in force"
    assert not reaches(outsider.ns, box.m.ip, 22)

    mark = rescue.mark()
    k = knock(outsider, box.m.ip, key, "--ip", outsider.ip)
    assert k.returncode == 0, k.stderr
    rescue.wait_for_line(r"rescue: emergency key used: SSH \(port \[22\]\) is open for " + re.escape(outsider.ip),
                         timeout=5, since=mark)
    assert reaches(outsider.ns, box.m.ip, 22)
    assert not reaches(stranger.ns, box.m.ip, 22)
    opens = [json.loads(p.read_text()) for p in (box.state_dir / "emergency-opens").glob("*.json")]
    assert [o["ip"] for o in opens] == [outsider.ip] and not opens[0].get("reported"), opens

    rescue.signal(signal.SIGTERM)
    assert rescue.wait(10) == 0, rescue.tail()
    assert not (box.state_dir / "rescue.json").exists()

    # Back, the service reports the rescue process's opening straight away.
    box.start()
    reports = mesh.ds.wait_for(lambda: mesh.ds.machine(box.name)["emergency"], 20, what="the report at the devserver")
    assert [(r["ip"], r["at"]) for r in reports] == [(outsider.ip, opens[0]["at"])], reports
    records = lambda: [json.loads(p.read_text()) for p in (box.state_dir / "emergency-opens").glob("*.json")]
    wait_until(lambda: all(o.get("reported") for o in records()), 5, "the opening marked reported")
    assert not (box.state_dir / "emergency-reports.json").exists()


def test_knocks_across_the_hand_over_to_the_rescue_process(world):
    mesh, box, laptop, outsider, stranger = world
    r = lockdown_on(box)
    key = re.search(r"vmk_[A-Z2-7-]+", r.stdout).group(0)
    assert box.cli("lockdown", "confirm").returncode == 0

    # The outsider's knock, sent until the service's listener is past its
    # start-up wait and takes one.
    taken = []

    def service_takes() -> bool:
        mark = box.service.proc.mark()
        packet = make_knock(key, outsider.ip)
        send_knock(outsider, box.m.ip, packet)
        try:
            box.service.proc.wait_for_line(r"lockdown: emergency key used: SSH \(port \[22\]\) is open for "
                                           + re.escape(outsider.ip), timeout=3, since=mark)
        except netrig.RigError:
            return False
        taken.append(packet)
        return True

    wait_until(service_takes, 30, "the service taking the outsider's knock")

    # Without --ip, the laptop learns its address from the network's own
    # STUN servers (its map's), and the command sees SSH answer.
    mark = box.service.proc.mark()
    k = laptop.cli("emergency", "open", box.m.ip, "--key", key)
    assert k.returncode == 0, (k.stdout, k.stderr)
    assert k.stdout == f"SSH is open for {laptop.m.ip} for 15 minutes; connect now.\n", k.stdout
    box.service.proc.wait_for_line(r"lockdown: emergency key used: SSH \(port \[22\]\) is open for "
                                   + re.escape(laptop.m.ip), since=mark)

    # The rescue process takes the port over once it is ready...
    mark = box.service.proc.mark()
    rescue = box.m.ns.spawn([driver(), "rescue", "--state-dir", box.state_dir], name="rescue")
    box.service.proc.wait_for_line(r"lockdown: the rescue process listens for the emergency key now", timeout=20,
                                   since=mark)
    def holds_the_port() -> bool:
        try:
            return json.loads((box.state_dir / "rescue.json").read_text()).get("listening", False)
        except (OSError, ValueError):
            return False

    wait_until(holds_the_port, 10, "the rescue process holding the knock port")

    # ... and refuses the knock the service took, sent again within its 90 s.
    mark = rescue.mark()
    send_knock(outsider, box.m.ip, taken[0])
    rescue.wait_for_line(r"lockdown: refused an emergency knock from " + re.escape(outsider.ip)
                         + r": knock seen before", timeout=10, since=mark)
    assert "emergency key used" not in rescue.output(since=mark), rescue.output(since=mark)
    # A new knock it takes.
    send_knock(outsider, box.m.ip, make_knock(key, outsider.ip))
    rescue.wait_for_line(r"rescue: emergency key used: SSH \(port \[22\]\) is open for " + re.escape(outsider.ip),
                         timeout=10, since=mark)
    rescue.signal(signal.SIGTERM)
    assert rescue.wait(10) == 0, rescue.tail()



def test_lockdown_keeps_the_links_the_node_opened_before_it(rig, tmp_path, monkeypatch):
    """A laptop that can't send UDP reaches the box only through the relay,
    over the TCP link the box opened before lockdown. Were connection
    tracking to start with the lockdown table, that link's incoming segments
    would count as new connections and be dropped until the box next wrote
    on it. A probe chain ahead of lockdown's counts what arrives from the
    server's machine as new: nothing may."""
    if not os.access(NFT, os.X_OK):
        pytest.skip(f"{NFT} is not installed")
    drv = driver()
    monkeypatch.setattr(test_daemon_localapi, "vintrel", lambda: drv)
    mesh = Mesh(rig, tmp_path)
    try:
        box, laptop = mesh.add("box"), mesh.add("laptop", block_udp=True)
        for n in (box, laptop):
            r = n.up()
            skip_without_tunnel(r.stderr + r.stdout)
            assert r.returncode == 0, (r.stdout, r.stderr, n.service.proc.tail())
        mesh.wait_connected()
        # The path shows once the laptop's traffic went through the relay.
        wait_until(lambda: laptop.ping(box, count=1, wait=1).received == 1 and laptop.path_to(box) == "relay", 30,
                   "the laptop reaching the box through the relay")

        lockdown_on(box)
        assert box.cli("lockdown", "confirm").returncode == 0
        server = urllib.parse.urlsplit(mesh.ds.relay_url).hostname
        box.m.ns.nft((
            "table inet probe {\n"
            "  chain input { type filter hook input priority filter - 10; policy accept;\n"
            f"    ip saddr {server} ct state new counter\n"
            "  }\n}\n"))
        wait_until(lambda: laptop.ping(box, count=1, wait=1).received == 1, 40,
                   "the laptop pinging the box through the relay after lockdown")
        probe = box.m.ns.run(NFT, "list", "chain", "inet", "probe", "input").stdout
        assert re.search(r"counter packets 0 bytes 0", probe), probe
    finally:
        mesh.stop()
