"""The installed program run as the systemd unit runs it, where systemd
itself isn't running: `cmake --install` stages the program, a private mount
namespace puts it at /opt/Vintrel with a /run and a /var/lib of its own, and
the unit's command line starts under what systemd would give it (the state
and runtime folders, the umask, INVOCATION_ID, a notification socket, the
journal on standard error)."""

import os
import re
import signal
import socket
import stat
import subprocess

import pytest

import netrig

CMAKE = "/usr/bin/cmake"

# What the unit gives the service, done by hand: folders, umask, journal.
SYSTEMD_LIKE = r"""
set -e
mount -t tmpfs -o mode=0755 run /run
mount -t tmpfs -o mode=0755 varlib /var/lib
mkdir -p /opt/Vintrel && mount --bind "$STAGE/opt/Vintrel" /opt/Vintrel
mkdir -m 0700 /var/lib/VintrelService
mkdir -m 0755 /run/VintrelGUI
umask 0077
export JOURNAL_STREAM=$(stat -L -c '%d:%i' /proc/self/fd/2)
exec /opt/Vintrel/vintrel daemon --state-dir /var/lib/VintrelService
"""


def test_installed_program_runs_as_the_unit_starts_it(rig, build_dir, tmp_path):
    if not os.access(CMAKE, os.X_OK):
        pytest.skip("cmake is not installed")
    stage = tmp_path / "stage"
    r = subprocess.run([CMAKE, "--install", str(build_dir)], env={**os.environ, "DESTDIR": str(stage)},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    program = stage / "opt" / "Vintrel" / "vintrel"
    assert os.access(program, os.X_OK), r.stdout
    version = subprocess.run([str(program), "version"], capture_output=True, text=True, timeout=10)
    assert re.fullmatch(r"vintrel \d+\.\d+\.\d+\n", version.stdout), version

    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(str(tmp_path / "notify"))
    notify.settimeout(15)
    ns = rig.namespace("svc")
    ns.ip("link", "set", "lo", "up")
    proc = ns.spawn(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", SYSTEMD_LIKE],
                    name="vintrel-unit",
                    env={"STAGE": str(stage), "INVOCATION_ID": "0123456789abcdef0123456789abcdef",
                         "NOTIFY_SOCKET": str(tmp_path / "notify")})
    try:
        assert notify.recv(64) == b"READY=1", proc.tail()
        root = f"/proc/{proc.pid}/root"
        gui = f"{root}/run/VintrelGUI"
        assert stat.S_IMODE(os.stat(gui).st_mode) == 0o755
        assert stat.S_IMODE(os.stat(f"{gui}/localapi.token").st_mode) in (0o640, 0o644)
        assert stat.S_IMODE(os.stat(f"{gui}/localapi.root-token").st_mode) == 0o600
        state = f"{root}/var/lib/VintrelService"
        assert stat.S_IMODE(os.stat(f"{state}/daemon.log").st_mode) == 0o600

        # The journal gets priorities and no time; daemon.log keeps its own.
        first = proc.output().splitlines()[0]
        assert re.fullmatch(r"<6>vintrel \S+ daemon starting \(state /var/lib/VintrelService, local API "
                            r"127\.0\.0\.1:41112\)", first), proc.output()
        log = open(f"{state}/daemon.log").read()
        assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d vintrel \S+ daemon starting", log), log
    finally:
        notify.close()
    proc.signal(signal.SIGTERM)
    assert proc.wait(15) == 0, proc.tail()
    assert "<6>daemon stopped" in proc.output(), proc.tail()
