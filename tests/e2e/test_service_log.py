# Takes: systemd
"""The installed service's log as a record, against local callers who write
into it, under a real systemd (systemd-ns):

- a program in a folder whose name holds a line break and a journal
  priority ("<0>") asks a route that is the app's alone and knocks at the
  remote-desktop hand-off: daemon.log gets one line for each refusal, the
  line break escaped, and the journal one entry each at the service's own
  priority;
- an account outside the group vintrel knocks at the hand-off at full speed
  for 30 s from a program with a 3.9 KB path: daemon.log grows by the
  summed-up lines only, and the sum written when the service stops counts
  every knock."""

import json
import os
import re
import shutil
from pathlib import Path

import pytest

import netrig
import polkit
from test_service_unit import SETPRIV, stage, systemd  # noqa: F401 (fixtures)

STATE = Path("var/lib/VintrelService")
STAMP = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# A line the caller would like the log to hold as the service's own.
FORGED = ("x\n<0>2026/12/18 03:59:59 approver: uid 0 (root), process 1 (/usr/sbin/rtmember) asked to remove this "
          "computer's approver key\n")

# Asks an app-only route with the token, or knocks at the hand-off, for a
# while or once; prints how many answers it got.
CALLER = r"""
import socket, sys, time
what, seconds = sys.argv[1], float(sys.argv[2])

def knock():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/run/VintrelGUI/remote-desktop.sock")
    line = s.makefile("rb").readline()
    s.close()
    assert line.startswith(b"refused: "), line

def ask():
    token = open("/run/VintrelGUI/localapi.token").read().strip()
    s = socket.create_connection(("127.0.0.1", 41112))
    s.sendall(("POST /localapi/v0/approver/remove HTTP/1.1\r\nHost: 127.0.0.1:41112\r\n"
               f"X-Vintrel-Token: {token}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    # 409 where polkit can't confirm anything: the refusal is logged alike.
    assert answer.startswith((b"HTTP/1.1 403 ", b"HTTP/1.1 409 ")), answer[:300]

n, end = 0, time.monotonic() + seconds
while True:
    (ask if what == "ask" else knock)()
    n += 1
    if time.monotonic() >= end:
        break
print(n)
"""


def install(ns, stage_dir: Path) -> None:
    """The service installed with someuser in its group, its token there."""
    shutil.copytree(stage_dir / "opt/Vintrel", ns.root / "opt/Vintrel", symlinks=True)
    r = ns.run("/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "someuser")
    assert r.returncode == 0, r.stderr
    r = ns.run("/opt/Vintrel/vintrel", "service", "install", env={"SUDO_USER": "someuser"})
    assert r.returncode == 0, (r.stdout, r.stderr)
    netrig.wait_until((ns.root / "run/VintrelGUI/remote-desktop.sock").exists, timeout=30,
                      what="the hand-off socket")
    # With Velmora's polkit action, as installed: a refusal then says why
    # the caller isn't the app, naming its program.
    (ns.root / polkit.ACTIONS.lstrip("/") / "com.velmora.approver.policy").write_text(polkit.POLICY)
    r = ns.run("/usr/bin/systemctl", "try-restart", "polkit")
    assert r.returncode == 0, r.stderr

    def knows_velmora() -> bool:
        r = ns.run("/usr/bin/gdbus", "call", "--system", "--dest", "org.freedesktop.PolicyKit1", "--object-path",
                   "/org/freedesktop/PolicyKit1/Authority", "--method",
                   "org.freedesktop.PolicyKit1.Authority.EnumerateActions", "")
        return r.returncode == 0 and polkit.ACTION in r.stdout

    netrig.wait_until(knows_velmora, timeout=30, what="polkitd knowing Velmora's action")


def program_in(ns, folder: str) -> str:
    """A copy of Python (the caller's program) in folder, inside the
    namespace, reachable by every account."""
    inside = Path(folder)
    outside = ns.root / inside.relative_to("/")
    outside.mkdir(parents=True, mode=0o755)
    for p in [outside, *outside.parents]:
        if p == ns.root / "tmp":
            break
        p.chmod(0o755)
    shutil.copy2(os.path.realpath("/usr/bin/python3"), outside / "py")
    (ns.root / "tmp/caller.py").write_text(CALLER)
    return str(inside / "py")


def call(ns, account: list[str], program: str, what: str, seconds: float = 0) -> int:
    r = ns.run(SETPRIV, *account, program, "/tmp/caller.py", what, str(seconds),
               timeout=(seconds + 60) * netrig.FACTOR)
    assert r.returncode == 0, (r.stdout, r.stderr[-2000:])
    return int(r.stdout)


MEMBER = ["--reuid=someuser", "--regid=someuser", "--init-groups"]
OUTSIDER = ["--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def log_lines(ns) -> list[str]:
    return (ns.root / STATE / "daemon.log").read_text().splitlines()


def journal(ns) -> list[dict]:
    r = ns.run("/usr/bin/journalctl", "-u", "vintrel", "-o", "json", "--no-pager")
    return [json.loads(line) for line in r.stdout.splitlines() if line.strip()]


def test_a_callers_line_breaks_stay_in_its_line(systemd, stage):
    ns = systemd
    install(ns, stage)
    program = program_in(ns, "/tmp/" + FORGED)
    assert call(ns, MEMBER, program, "ask") == 1
    assert call(ns, MEMBER, program, "knock") == 1

    escaped = program.replace("\n", r"\n")
    want = [f"local API: refused /localapi/v0/approver/remove from {escaped} (only the app may)",
            "remote desktop: refused a registration from process "]

    def refusals() -> list[str]:
        return [line for line in log_lines(ns) if "refused" in line]

    netrig.wait_until(lambda: len(refusals()) >= 2, timeout=10, what="two refusals in daemon.log")
    lines = log_lines(ns)
    for line in lines:
        assert STAMP.match(line), f"a line that isn't the service's: {line!r}\n" + "\n".join(lines)
    got = refusals()
    assert len(got) == 2, "\n".join(got)
    assert got[0][20:] == want[0], got
    assert got[1][20:].startswith(want[1]) and got[1].endswith(f"{escaped} isn't the installed Velmora app"), got

    def entries() -> list[dict]:
        return [e for e in journal(ns) if "refused" in str(e.get("MESSAGE"))]

    netrig.wait_until(lambda: len(entries()) >= 2, timeout=10, what="two refusals in the journal")
    got = entries()
    assert [e["MESSAGE"] for e in got] == [line[20:] for line in refusals()], got
    assert [e["PRIORITY"] for e in got] == ["3", "3"], got
    for e in journal(ns):
        message = str(e.get("MESSAGE"))
        assert not message.startswith(("<", "2026/12/18")), e
        assert int(e.get("PRIORITY", 6)) >= 3, e


def test_knocks_at_full_speed_are_summed_up(systemd, stage):
    ns = systemd
    install(ns, stage)
    # As long a path as the system lets a program have, nearly.
    program = program_in(ns, "/tmp" + "".join(f"/{i:02d}" + "d" * 197 for i in range(19)))
    assert len(program) > 3800
    log = ns.root / STATE / "daemon.log"
    netrig.wait_until(lambda: "daemon starting" in log.read_text(), timeout=30, what="the service's first line")
    before = log.stat().st_size
    lines_before = len(log_lines(ns))

    knocks = call(ns, OUTSIDER, program, "knock", 30)
    grown = log.stat().st_size - before
    added = log_lines(ns)[lines_before:]
    print(f"{knocks} knocks in 30 s; daemon.log grew by {grown} bytes: {added}")
    assert knocks > 100, knocks
    # One line for the first knock of the minute; the rest wait for the sum.
    knocked = [line for line in added if line[20:].startswith("remote desktop: ")]
    assert len(knocked) == 1 and "remote desktop: refused a registration from process" in knocked[0], added
    assert grown - sum(len(line.encode()) + 1 for line in added if line not in knocked) < 1024, added

    # Stopping writes the sum; with the lines written whole it counts every
    # knock.
    r = ns.run("/usr/bin/systemctl", "stop", "vintrel")
    assert r.returncode == 0, r.stderr
    uid = int(ns.run("/usr/bin/id", "-u", "nobody").stdout)
    added = log_lines(ns)[lines_before:]
    whole = [line for line in added if "remote desktop: refused a registration from process" in line]
    sums = [int(n) for line in added
            for n in re.findall(rf"remote desktop: … and (\d+) more refusals from uid {uid} in the last (?:minute|\d+s)$",
                                line)]
    assert sums and len(whole) + sum(sums) == knocks, (knocks, added)
