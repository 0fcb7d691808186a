"""Remote terminal sessions end to end: a node in one namespace, the
development server in another relaying its session to a test that plays
the dashboard (terminal_client.py)."""

import os
import re

import pytest

from mesh import Mesh, wait_until
from terminal_client import TerminalClient


@pytest.fixture
def mesh(rig, tmp_path):
    m = Mesh(rig, tmp_path)
    yield m
    m.stop()


def in_session(sid: int) -> list[int]:
    """Processes of the session sid that haven't ended."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = open(f"/proc/{name}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(name))
    return found


def test_shell_session_and_switch(mesh):
    node = mesh.add("a")
    assert node.up().returncode == 0
    wait_until(lambda: node.snapshot().get("backendState") == "Running", 30, "the node running")
    log = node.service.proc

    # Off by default: a session the server announces is refused without a dial.
    mesh.ds.set_features(["terminal:s0"], machine="a")
    log.wait_for_line(r"terminal session s0: refused, terminal sessions are off on this machine", timeout=30)
    assert not mesh.ds.requests(path="/machine/terminal/s0")

    r = node.cli("terminal", "on")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Terminal sessions are on: ")

    # The shell gets the start frame's size and its own TERM, and its exit
    # code comes back in the exit frame, after all its output.
    mesh.ds.set_features(["terminal:s0", "terminal:s1"], machine="a")
    t = TerminalClient.open(mesh.ds, "s1")
    try:
        t.start(cols=100, rows=30)
        t.type("stty size; echo $TERM; exit 3\n")
        out, exit_frame = t.until_exit()
        lines = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", out).splitlines()
        assert "30 100" in lines, out
        assert "xterm-256color" in lines, out
        assert exit_frame == {"code": 3}, (out, exit_frame)
        assert t.ended(15), "the connection ends after the exit frame"
    finally:
        t.close()
    log.wait_for_line(r"terminal session s1: opened as ann@example.com", timeout=5)
    log.wait_for_line(r"terminal session s1: closed", timeout=15)

    # Switching off mid-session ends it, and no process of the shell is left.
    mesh.ds.set_features(["terminal:s0", "terminal:s1", "terminal:s2"], machine="a")
    t = TerminalClient.open(mesh.ds, "s2")
    try:
        t.start()
        t.type("sleep 300 & echo shell=$$\n")
        sid = int(re.search(r"shell=(\d+)", t.read_until(r"shell=\d+")).group(1))
        wait_until(lambda: len(in_session(sid)) >= 2, 10, "the shell and its job")
        r = node.cli("terminal", "off")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("Terminal sessions are off on this machine")
        assert t.ended(15), "switching off closes the session's connection"
    finally:
        t.close()
    wait_until(lambda: not in_session(sid), 10, "no process of the shell's session left")
    assert node.snapshot().get("terminalOn") is False
