# Takes: systemd
"""The installed program run as the systemd unit runs it.

- Where systemd itself isn't running: `cmake --install` stages the program,
  a private mount namespace puts it at /opt/Vintrel with a /run and a
  /var/lib of its own, and the unit's command line starts under what systemd
  would give it (the state and runtime folders, the umask, INVOCATION_ID, a
  notification socket, the journal on standard error).
- Under a real systemd (systemd-ns): `SUDO_USER=someuser vintrel service
  install` makes the group vintrel and adds the user; the token belongs to
  root and that group alone, an account outside it is told how to get in, a
  member gets the status, and the log names the member who disconnects."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

import netrig
from test_daemon_localapi import token_access

CMAKE = "/usr/bin/cmake"
SETPRIV = "/usr/bin/setpriv"

# What the unit gives the service, done by hand: folders, umask, journal.
SYSTEMD_LIKE = r"""
set -e
mount -t tmpfs -o mode=0755 run /run
mount -t tmpfs -o mode=0755 varlib /var/lib
mount -t tmpfs -o mode=0755 opt /opt
mkdir /opt/Vintrel && mount --bind "$STAGE/opt/Vintrel" /opt/Vintrel
mkdir -m 0700 /var/lib/VintrelService
mkdir -m 0755 /run/VintrelGUI
umask 0077
export JOURNAL_STREAM=$(stat -L -c '%d:%i' /proc/self/fd/2)
exec /opt/Vintrel/vintrel daemon --state-dir /var/lib/VintrelService
"""


@pytest.fixture
def stage(build_dir, tmp_path) -> Path:
    """What `cmake --install` installs, staged under a folder of the test."""
    if not os.access(CMAKE, os.X_OK):
        pytest.skip("cmake is not installed")
    stage = tmp_path / "stage"
    r = subprocess.run([CMAKE, "--install", str(build_dir)], env={**os.environ, "DESTDIR": str(stage)},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert os.access(stage / "opt" / "Vintrel" / "vintrel", os.X_OK), r.stdout
    return stage


def test_installed_program_runs_as_the_unit_starts_it(rig, stage, tmp_path):
    program = stage / "opt" / "Vintrel" / "vintrel"
    version = subprocess.run([str(program), "version"], capture_output=True, text=True, timeout=10)
    assert re.fullmatch(r"vintrel \d+\.\d+\.\d+\n", version.stdout), version

    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify_address = rig.socket_address(tmp_path / "notify")
    notify.bind(notify_address)
    notify.settimeout(15 * netrig.FACTOR)
    ns = rig.namespace("svc")
    ns.ip("link", "set", "lo", "up")
    proc = ns.spawn(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", SYSTEMD_LIKE],
                    name="vintrel-unit",
                    env={"STAGE": str(stage), "INVOCATION_ID": "0123456789abcdef0123456789abcdef",
                         "NOTIFY_SOCKET": notify_address})
    try:
        assert notify.recv(64) == b"READY=1", proc.tail()
        root = f"/proc/{proc.pid}/root"
        gui = f"{root}/run/VintrelGUI"
        assert stat.S_IMODE(os.stat(gui).st_mode) == 0o755
        # Root and the group vintrel read the token; without the group, root only.
        st = os.stat(f"{gui}/localapi.token")
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == token_access(), st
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




CGROUPS = Path("/sys/fs/cgroup")


def own_cgroups(name: str) -> list[Path]:
    """A new cgroup under this process's own in each hierarchy systemd keeps
    its units in, or a controller's it may use (not cpuset, whose new groups
    start with no CPUs). A systemd given no cgroup namespace takes the group
    it starts in as its root: in one shared group, two of them running at
    once put their units in the same groups and remove them under each
    other ("Failed at step CGROUP")."""
    made = []
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        mount = {"": "unified", "name=systemd": "systemd"}.get(controllers, controllers)
        if "cpuset" in mount.split(",") or "=" in mount:
            continue
        group = CGROUPS / mount / path.lstrip("/") / name
        if not (group.parent / "cgroup.procs").exists():
            continue
        try:
            group.mkdir()
        except OSError:
            continue
        made.append(group)
    return made


def remove_cgroups(groups: list[Path]) -> None:
    """Removes the groups and what systemd made in them, once their
    processes are gone (the namespace's end kills them a moment later)."""
    def emptied() -> bool:
        for g in groups:
            for d in sorted((p for p in [g, *g.rglob("*")] if p.is_dir()), key=lambda p: -len(p.parts)):
                try:
                    d.rmdir()
                except FileNotFoundError:
                    pass
                except OSError:
                    return False
        return True

    try:
        netrig.wait_until(emptied, timeout=10, what="the namespace's cgroups emptied")
    except AssertionError:
        pass  # left behind empty-ish; nothing else depends on them


class SystemdNS:
    """A real systemd as PID 1 of namespaces of its own (see systemd-ns)."""

    def __init__(self, tool: str, workdir: Path, resolved: bool = False, sees: Path | None = None):
        self.tool = tool
        self.net: netrig.Namespace | None = None
        self.cgroups = own_cgroups(f"vintrel-ns-{os.getpid()}-{workdir.parent.name}-{time.monotonic_ns()}")
        # The tool starts systemd from the shell's cgroups, which go down to it.
        join = ['for g; do [ "$g" = -- ] && break; echo $$ > "$g/cgroup.procs" || exit 97; shift; done; '
                'shift; exec "$@"', "sh", *map(str, self.cgroups), "--"]
        start = [tool, "start", *(["--resolved"] if resolved else []), str(workdir)]
        # The first start with resolved fetches its package.
        r = subprocess.run(["/bin/sh", "-c", *join, *start], capture_output=True, text=True,
                           timeout=(180 if resolved else 60) * netrig.FACTOR, stdin=subprocess.DEVNULL)
        if r.returncode == 0:
            self.pid = int(r.stdout.split()[-1])
        else:
            self.pid = self._started_systemd()
            if not (resolved and self.pid and self._resolved_restarted()):
                # Its systemd stays up when a later step fails: it goes now.
                why = r.stderr
                if self.pid:
                    why += self.run("/usr/bin/systemctl", "status", "--no-pager", "systemd-resolved").stdout
                    subprocess.run([tool, "stop", str(self.pid)], capture_output=True, timeout=30)
                remove_cgroups(self.cgroups)
                pytest.fail(f"systemd-ns didn't start: {why}")
        self.root = Path(f"/proc/{self.pid}/root")
        blind = netrig.systemd_ns_blind_to(self.pid, *([sees] if sees else []))
        if blind:
            self.stop()
            pytest.fail(blind)
        # The tool leaves /home, /root and the journal's folder the
        # machine's own: users made in here would share (and leave behind)
        # their home folders with every other namespace running at the same
        # time, and every journal would go into the machine's one.
        for path, mode in (("/home", "0755"), ("/root", "0700"), ("/var/log/journal", "2755")):
            r = self.run("/bin/sh", "-c", 'mkdir -p "$1" && mount -t tmpfs -o "mode=$2" tmpfs "$1"', "sh", path, mode)
            if r.returncode != 0:
                self.stop()
                pytest.fail(f"can't give the namespace a {path} of its own: {r.stderr.strip()}")
        # The journal goes on in /run, which is the namespace's own.
        self.run("/usr/bin/journalctl", "--relinquish-var")

    def _started_systemd(self) -> int | None:
        """The pid of the systemd the tool started in our cgroups (PID 1 of
        its namespace), when the tool failed after starting it."""
        name = self.cgroups[0].name if self.cgroups else None
        for d in Path("/proc").iterdir():
            if not d.name.isdigit():
                continue
            try:
                status = (d / "status").read_text()
                groups = (d / "cgroup").read_text()
            except OSError:
                continue
            nspid = next((line.split()[1:] for line in status.splitlines() if line.startswith("NSpid:")), [])
            if name and f"/{name}" in groups and nspid[-1:] == ["1"] and len(nspid) > 1 and \
                    "\nName:\tsystemd\n" in "\n" + status:
                return int(d.name)
        return None

    def _resolved_restarted(self) -> bool:
        """systemd-resolved's first start can fail setting up its mount
        namespace ("Failed at step NAMESPACE") on a loaded machine; its unit
        restarts it at once. Whether it then runs."""
        def active() -> bool:
            return self.run("/usr/bin/systemctl", "is-active", "systemd-resolved").stdout.strip() == "active"

        try:
            netrig.wait_until(active, timeout=30, what="systemd-resolved restarted by its unit")
            return True
        except AssertionError:
            return False

    def run(self, *cmd, env: dict | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
        """cmd inside, with only the variables given (and a PATH)."""
        words = ["/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"]
        words += [f"{k}={v}" for k, v in (env or {}).items()]
        return subprocess.run([self.tool, "exec", str(self.pid), *words, *map(str, cmd)],
                              capture_output=True, text=True, timeout=timeout)

    def named(self, rig: netrig.Rig) -> netrig.Namespace:
        """Its network namespace under a name of the rig's (for what
        enters it by name: `ip netns exec`, the rig's programs, a thread
        of the test); the name goes with the namespace."""
        if self.net is None:
            net = netrig.Namespace(rig, f"sysd-{self.pid}")
            subprocess.run(["/usr/sbin/ip", "netns", "attach", net.name, str(self.pid)], check=True, timeout=10)
            self.net = net
        return self.net

    def stop(self) -> None:
        if self.net is not None:
            subprocess.run(["/usr/sbin/ip", "netns", "delete", self.net.name], timeout=10)
            self.net = None
        subprocess.run([self.tool, "stop", str(self.pid)], capture_output=True, timeout=30)
        remove_cgroups(self.cgroups)


@pytest.fixture
def systemd(rig, tmp_path):
    tool = netrig.systemd_ns_tool()
    if not tool:
        pytest.skip("systemd-ns is not on this machine (set VINTREL_SYSTEMD_NS)")
    ns = SystemdNS(tool, tmp_path / "systemd-ns")
    try:
        yield ns
    finally:
        ns.stop()


def test_what_a_namespace_makes_stays_inside(systemd):
    """Users made in a namespace get their home folders in it, and its
    systemd its units' cgroups: not on the machine, where other namespaces
    running at the same time would share them."""
    ns = systemd
    groups = dict(line.split(":", 2)[1:] for line in Path(f"/proc/{ns.pid}/cgroup").read_text().splitlines())
    assert (groups["name=systemd"] + "/").startswith(f"/{ns.cgroups[0].name}/"), groups
    r = ns.run("/usr/bin/systemctl", "show", "-P", "ControlGroup", "systemd-journald")
    assert r.stdout.strip() == f"/{ns.cgroups[0].name}/system.slice/systemd-journald.service", (r.stdout, r.stderr)
    assert (ns.cgroups[0] / "system.slice/systemd-journald.service").is_dir(), ns.cgroups
    name = f"homecheck{ns.pid}"
    r = ns.run("/usr/sbin/useradd", "--create-home", "--shell", "/usr/sbin/nologin", name)
    assert r.returncode == 0, r.stderr
    r = ns.run("/bin/sh", "-c", f"echo here > /root/{name}")
    assert r.returncode == 0, r.stderr
    assert (ns.root / "home" / name).is_dir() and (ns.root / "root" / name).is_file()
    for outside in (Path("/home") / name, Path("/root") / name):
        assert not outside.exists(), f"{outside} was made on the machine itself"


def group_entry(root: Path, name: str) -> tuple[int, list[str]] | None:
    """The id and members of a group in the /etc/group under root."""
    for line in (root / "etc/group").read_text().splitlines():
        f = line.split(":")
        if f[0] == name:
            return int(f[2]), [m for m in f[3].split(",") if m]
    return None


def test_service_install_lets_the_group_in_and_nobody_else(systemd, stage):
    ns = systemd
    assert (stage / "usr/lib/sysusers.d/vintrel.conf").read_text() == \
        (netrig.REPO / "cmd/vintrel/sysusers.conf").read_text()
    # The ns has a /tmp and an /opt of its own: the program goes in from here.
    shutil.copytree(stage / "opt/Vintrel", ns.root / "opt/Vintrel", symlinks=True)
    r = ns.run("/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "someuser")
    assert r.returncode == 0, r.stderr
    assert group_entry(ns.root, "vintrel") is None

    r = ns.run("/opt/Vintrel/vintrel", "service", "install", env={"SUDO_USER": "someuser"})
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout == ("Installed and started the Velmora service.\n"
                        "someuser may now use the Velmora service without sudo (as a member of the group vintrel), "
                        "once logged out and back in.\n"), r.stdout
    assert r.stderr == ""
    assert ns.run("/usr/bin/systemctl", "is-active", "vintrel").stdout.strip() == "active"
    assert (ns.root / "usr/lib/sysusers.d/vintrel.conf").read_text() == \
        (netrig.REPO / "cmd/vintrel/sysusers.conf").read_text()

    entry = group_entry(ns.root, "vintrel")
    assert entry is not None and entry[1] == ["someuser"], entry
    gid = entry[0]
    assert gid < 1000, f"a system group: {gid}"
    gui = ns.root / "run/VintrelGUI"
    token = gui / "localapi.token"
    netrig.wait_until(token.exists, timeout=30, what="the token file")
    st = os.stat(gui)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o755, 0, 0)
    st = os.stat(token)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, 0, gid)
    st = os.stat(gui / "localapi.root-token")
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o600, 0, 0)

    # An account outside the group hears how to get in, by its name.
    r = ns.run(SETPRIV, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/opt/Vintrel/vintrel", "status")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr == ("vintrel: this account (nobody) isn't allowed to use the Velmora service: join the group "
                        "vintrel (sudo usermod -aG vintrel nobody), then log out and back in, or use sudo\n"), r.stderr
    # The member whose session began before the install only logs in again.
    r = ns.run(SETPRIV, "--reuid=someuser", "--regid=someuser", "--clear-groups", "/opt/Vintrel/vintrel", "status")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr == ("vintrel: this account (someuser) is in the group vintrel, but this session began before it "
                        "was added: log out and back in (or run `newgrp vintrel` in a shell) to use the Velmora "
                        "service, or use sudo\n"), r.stderr

    # A member gets the status, and disconnecting says who asked.
    member = [SETPRIV, "--reuid=someuser", "--regid=someuser", "--init-groups", "/opt/Vintrel/vintrel"]
    r = ns.run(*member, "status")
    assert r.returncode == 0, (r.stdout, r.stderr)
    r = ns.run(*member, "down")
    assert r.returncode == 0, (r.stdout, r.stderr)
    uid = int(ns.run("/usr/bin/id", "-u", "someuser").stdout)
    log = ns.root / "var/lib/VintrelService/daemon.log"
    line = f"local API: uid {uid} (someuser) asked to disconnect"
    netrig.wait_until(lambda: line in log.read_text(), timeout=10, what=f"{line!r} in daemon.log")
