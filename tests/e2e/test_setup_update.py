# Takes: systemd
# Timeout: 1200
"""The installer's updates under a real systemd (systemd-ns):

- `--update`, started by the service's updater from inside its unit,
  outlives the service's stop, logs to update.log, and a write that fails
  during it leaves the previous version running.
- An update killed after each of its systemctl calls in turn leaves a
  service that starts, and the next update mends what it left.

Each update stops and starts the service and reloads the service manager a
few times (some 6 s on a quiet machine); the second test makes about two
dozen of them, so this file declares a longer time than the default."""

import hashlib
import json
import os
import shutil

import pytest

import netrig
from devserver import Devserver
from test_release_update import publish
from test_setup_install import OPT, add_user, ok, packed, stripped, systemd  # noqa: F401


@pytest.fixture
def served(systemd, rig, tmp_path):
    """A systemd namespace with a user, and the development server on its
    loopback (so plain http is allowed): (ns, ds)."""
    ns = systemd("update")
    add_user(ns)
    ds = Devserver.start(tmp_path / "ds", ns=ns.named(rig), listen="127.0.0.1:0", plain=True)
    try:
        yield ns, ds
    finally:
        ds.stop()


def test_silent_update_outlives_the_service_and_puts_back_a_failed_one(served, tmp_path):
    ns, ds = served
    release = netrig.program("cmd", "vintrel", "vintrel-release-test")
    first = stripped(release, tmp_path / "vintrel-1")
    second = stripped(release, tmp_path / "vintrel-2", b"\nsecond")
    third = stripped(release, tmp_path / "vintrel-3", b"\nthird")
    (ns.root / "tmp/VelmoraSetup").write_bytes(packed(tmp_path, "setup-1", first))
    os.chmod(ns.root / "tmp/VelmoraSetup", 0o755)
    ok(ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120))
    ok(ns.run(f"{OPT}/vintrel", "up", "--server", ds.url, "--auth-key", ds.add_auth_key(), timeout=60))
    log = ns.root / "var/lib/VintrelService/update.log"
    vintrel = ns.root / "opt/Vintrel/vintrel"

    def main_pid() -> int:
        """The service's process, in the namespace's numbering."""
        return int(ns.run("/usr/bin/systemctl", "show", "-P", "MainPID", "vintrel").stdout.strip() or 0)

    def ask_update():
        token = (ns.root / "run/VintrelGUI/localapi.token").read_text().strip()
        ok(ns.run("/usr/bin/curl", "-s", "-f", "-X", "POST", "-H", f"X-Vintrel-Token: {token}",
                  "http://127.0.0.1:41112/localapi/v0/update"))

    # A good release: the installer stops the service it was started from
    # and installs; the new program runs.
    old_pid = main_pid()
    publish(ds, "0.9.0", "VelmoraSetup", packed(tmp_path, "setup-2", second, "0.9.0"))
    ask_update()
    netrig.wait_until(lambda: log.exists() and "installed" in log.read_text(), timeout=90,
                      what="the update's installed line")
    lines = [line.split(" ", 1)[1] for line in log.read_text().splitlines()]
    assert lines == ["updating to 0.9.0", "installed"], lines
    assert vintrel.read_bytes() == second.read_bytes()
    netrig.wait_until(lambda: main_pid() not in (0, old_pid), timeout=30, what="the new service")
    assert os.readlink(ns.root / f"proc/{main_pid()}/exe") == OPT + "/vintrel"

    # A release whose vintrel can't be written (the folder's file system
    # is full): the previous version stays, running.
    # Files are written in name order ("Velmora" before "vintrel"): room
    # for the app and the small ones, not for vintrel.
    setup3 = packed(tmp_path, "setup-3", third, "0.9.1")
    room = (tmp_path / "setup-3-Velmora").stat().st_size + (1 << 20)
    assert third.stat().st_size > room, "vintrel must not fit in the room left"
    used = shutil.disk_usage(ns.root / "opt").used
    ok(ns.run("/bin/mount", "-o", f"remount,size={used + room}", "/opt"))
    before = main_pid()
    publish(ds, "0.9.1", "VelmoraSetup", setup3)
    ask_update()
    netrig.wait_until(lambda: len(log.read_text().splitlines()) >= 4, timeout=90, what="the failed update's lines")
    lines = [line.split(" ", 1)[1] for line in log.read_text().splitlines()]
    assert lines[2] == "updating to 0.9.1", lines
    assert lines[3].startswith("install failed: install vintrel: write ") and \
        lines[3].endswith("No space left on device"), lines
    assert len(lines) == 4, lines
    assert vintrel.read_bytes() == second.read_bytes()
    # Nothing was touched, so the service that asked keeps running: it isn't
    # restarted (which would drop the tunnel and forget the attempt), and it
    # says the attempt failed.
    token = (ns.root / "run/VintrelGUI/localapi.token").read_text().strip()

    def update_state() -> dict:
        out = ok(ns.run("/usr/bin/curl", "-s", "-f", "-H", f"X-Vintrel-Token: {token}",
                        "http://127.0.0.1:41112/localapi/v0/status"))
        return json.loads(out).get("update") or {}
    netrig.wait_until(lambda: update_state().get("state") == "error", timeout=60, what="the failed attempt's state")
    assert main_pid() == before, "the service was restarted after an update that changed nothing"
    assert "replacing this service" in update_state()["error"], update_state()
    # The attempt outlives a restart of the service.
    assert (ns.root / "var/lib/VintrelService/update-attempt").exists()
    assert os.readlink(ns.root / f"proc/{main_pid()}/exe") == OPT + "/vintrel"
    assert hashlib.sha256((ns.root / f"proc/{main_pid()}/exe").read_bytes()).digest() == \
        hashlib.sha256(second.read_bytes()).digest()
    assert not [n for n in os.listdir(ns.root / "opt/Vintrel") if n.startswith(".")]


# Stands in for systemctl inside the namespace: runs the real one, and at
# the call numbered in /run/kill-at kills the update (the installer and
# every process below it) right after it.
KILLER = r'''#!/usr/bin/python3
import os, signal, sys
def read(p, d=0):
    try:
        return int(open(p).read())
    except (OSError, ValueError):
        return d
n = read("/run/kill-count") + 1
open("/run/kill-count", "w").write(str(n))
with open("/run/kill-log", "a") as log:
    log.write(f"{n} {os.getppid()} {' '.join(sys.argv[1:])}\n")
rc = os.spawnv(os.P_WAIT, "/usr/bin/systemctl.real", ["systemctl"] + sys.argv[1:])
if n == read("/run/kill-at"):
    procs = {}
    for d in filter(str.isdigit, os.listdir("/proc")):
        try:
            ppid = int(open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[1])
            cmd = open(f"/proc/{d}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        procs[int(d)] = (ppid, cmd[0])
    doomed = {p for p, (pp, c) in procs.items() if c == b"/tmp/VelmoraSetup"}
    while True:
        more = {p for p, (pp, c) in procs.items() if pp in doomed} - doomed
        if not more:
            break
        doomed |= more
    for p in doomed - {os.getpid()}:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    os._exit(137)
sys.exit(rc)
'''


def test_an_update_killed_at_any_step_leaves_a_service_that_starts(systemd, tmp_path):
    """Power lost or the update killed at each systemctl step of an update:
    the unit is still installed and enabled, so the next boot starts a
    service from the install folder."""
    ns = systemd("kill")
    add_user(ns)
    vintrel = stripped(netrig.program("cmd", "vintrel", "vintrel"), tmp_path / "vintrel")
    (ns.root / "tmp/VelmoraSetup").write_bytes(packed(tmp_path, "setup", vintrel))
    os.chmod(ns.root / "tmp/VelmoraSetup", 0o755)
    ok(ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120))
    usr_bin = ns.root / "usr/bin"
    os.rename(usr_bin / "systemctl", usr_bin / "systemctl.real")
    (usr_bin / "systemctl").write_text(KILLER)
    os.chmod(usr_bin / "systemctl", 0o755)
    systemctl = "/usr/bin/systemctl.real"

    def active() -> str:
        return ns.run(systemctl, "is-active", "vintrel").stdout.strip()

    # How many systemctl calls a whole update makes.
    (ns.root / "run/kill-count").write_text("0")
    ok(ns.run("/tmp/VelmoraSetup", "--update", timeout=120))
    calls = int((ns.root / "run/kill-count").read_text())
    assert calls >= 4, calls
    for at in range(1, calls + 1):
        (ns.root / "run/kill-count").write_text("0")
        (ns.root / "run/kill-log").write_text("")
        (ns.root / "run/kill-at").write_text(str(at))
        r = ns.run("/tmp/VelmoraSetup", "--update", timeout=120)
        assert r.returncode != 0, f"the update wasn't killed at call {at}"
        (ns.root / "run/kill-at").write_text("0")
        what = f"killed after systemctl call {at} of {calls}: " + (ns.root / "run/kill-log").read_text()
        assert (ns.root / "etc/systemd/system/vintrel.service").exists(), what
        assert ns.run(systemctl, "is-enabled", "vintrel").stdout.strip() == "enabled", what
        # What a boot does with it.
        ok(ns.run(systemctl, "daemon-reload"))
        ok(ns.run(systemctl, "start", "vintrel"))
        netrig.wait_until(lambda: active() == "active", timeout=30, what=f"the service active ({what})")
        # The next update mends what the killed one left half done.
        ok(ns.run("/tmp/VelmoraSetup", "--update", timeout=120))
        pid = int(ns.run(systemctl, "show", "-P", "MainPID", "vintrel").stdout.strip())
        assert os.readlink(ns.root / f"proc/{pid}/exe") == OPT + "/vintrel", what
    # The next update goes ahead, and clears what the killed ones left.
    ok(ns.run("/tmp/VelmoraSetup", "--update", timeout=120))
    assert not [n for n in os.listdir(ns.root / "opt/Vintrel") if n.startswith(".")]
    assert active() == "active"
