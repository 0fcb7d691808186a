"""Small networks of Linux network namespaces for the end-to-end tests.

A Rig owns everything one test creates: namespaces (with the veths inside
them), nftables rules and processes. Rig.close() removes it all; the pytest
fixtures in conftest.py call it even when a test fails, and an atexit hook
catches what an interrupted run leaves behind.

A Topology builds the usual world on top of a Rig: an "internet" router
namespace and machines attached to it, either directly (public) or behind a
router that forwards, masquerades, or masquerades with random ports. NAT
routers drop unsolicited packets to their own WAN address, as home routers do.

Programs are always started by absolute path with argument lists.
"""

from __future__ import annotations

import atexit
import ctypes
import ipaddress
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

IP = "/usr/sbin/ip"
NFT = "/usr/sbin/nft"
SYSCTL = "/usr/sbin/sysctl"
PYTHON = "/usr/bin/python3"
DMESG = "/usr/bin/dmesg"

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent


def systemd_ns_tool() -> str | None:
    """The tool that boots a real systemd in namespaces: VINTREL_SYSTEMD_NS,
    else ../shared/tools/systemd-ns beside this checkout or beside the main
    checkout of a worktree, else the workplace's own copy."""
    places = [os.environ.get("VINTREL_SYSTEMD_NS"), REPO.parent / "shared/tools/systemd-ns"]
    r = subprocess.run(["/usr/bin/git", "-C", str(REPO), "rev-parse", "--path-format=absolute", "--git-common-dir"],
                       capture_output=True, text=True)
    if r.returncode == 0 and r.stdout.strip():
        places.append(Path(r.stdout.strip()).parent.parent / "shared/tools/systemd-ns")
    places.append("/work/shared/tools/systemd-ns")
    for p in places:
        if p and os.access(p, os.X_OK):
            return str(p)
    return None

def systemd_ns_blind_to(pid, *paths) -> str | None:
    """Why the systemd that systemd-ns started (PID 1 of its namespaces is
    pid here) can't see one of paths (default: the build folder), or None.
    It makes /tmp, /run and /opt private, so a checkout under /tmp is
    invisible inside."""
    root = Path(f"/proc/{pid}/root")
    for p in paths or (build_dir(),):
        full = Path(p).resolve()
        if not (root / str(full).lstrip("/")).exists():
            return (f"{full} can't be seen inside the systemd namespace, which makes /tmp, /run and /opt "
                    "private: put the checkout and its build folder elsewhere")
    return None


# Namespaces are named "vr-<pid>-<random>-<name>", so parallel runs never
# collide and a later run can tell which ones a dead run left behind.
_PREFIX = "vr-"
_STALE = re.compile(r"^vr-(\d+)-[0-9a-f]+-")
_NAME = re.compile(r"^[a-z][a-z0-9-]{0,14}$")
# "ip netns exec NAME" bind-mounts the files of /etc/netns/NAME over /etc:
# every program of a namespace gets a resolv.conf of its own there, so a
# node that points its machine's lookups at its resolver changes only its
# namespace's file, never the host's.
NETNS_ETC = Path("/etc/netns")
_CLONE_NEWNET = 0x40000000


class RigError(Exception):
    """A rig command failed; the message holds the command and its error."""


def build_dir() -> Path:
    """The CMake build folder: $VINTREL_BUILD_DIR (set by ctest), else <repo>/build."""
    env = os.environ.get("VINTREL_BUILD_DIR")
    return Path(env) if env else REPO / "build"


def program(*relpath: str) -> Path:
    """Path of a built program under the build folder; RigError when it is missing."""
    path = build_dir().joinpath(*relpath)
    if not os.access(path, os.X_OK):
        raise RigError(f"{path} is not built: build the project first (ninja -C {build_dir()})")
    return path


# -- how long a step may take ---------------------------------------------------
#
# Every wait of the rig is a guess at how long a step takes on a quiet machine,
# times FACTOR: how much slower this run may be. CI can raise it through
# VINTREL_TEST_TIME_FACTOR; otherwise it follows the machine's load when the
# test file starts (runnable tasks per core), between 1 and MAX_FACTOR.
# A wait that sees progress (its `progress` says what is still going on) keeps
# going past its time, up to CEILING times it.

MAX_FACTOR = 4.0
CEILING = 4.0

# Steps the desktop tests meet, in seconds on a quiet machine (waits scale them).
STEPS = {
    "display": 10,         # Xvfb's socket
    "bus socket": 10,      # a D-Bus session's socket
    "driver": 20,          # WebKitWebDriver listening
    "first page": 15,      # the app's page showing its first screen
}


def _derived_factor() -> float:
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    return min(MAX_FACTOR, max(1.0, load / (os.cpu_count() or 1)))


def time_factor() -> float:
    env = os.environ.get("VINTREL_TEST_TIME_FACTOR")
    if env:
        try:
            return max(1.0, float(env))
        except ValueError:
            raise RigError(f"VINTREL_TEST_TIME_FACTOR={env!r} is not a number") from None
    return _derived_factor()


FACTOR = time_factor()


def cpu_seconds(pids) -> float:
    """CPU time used so far by the given processes and all their descendants."""
    children: dict[int, list[int]] = {}
    used: dict[int, float] = {}
    tick = os.sysconf("SC_CLK_TCK")
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        pid = int(entry.name)
        children.setdefault(int(fields[1]), []).append(pid)
        used[pid] = (int(fields[11]) + int(fields[12])) / tick
    total, todo, seen = 0.0, [p for p in pids if p], set()
    while todo:
        pid = todo.pop()
        if pid in seen:
            continue
        seen.add(pid)
        total += used.get(pid, 0.0)
        todo.extend(children.get(pid, []))
    return total


def cpu_progress(pids_of, what: str):
    """A progress function for wait_until: says how much CPU the processes
    (pids_of() gives their pids) used since it was last asked, or None when
    they used none (or are gone)."""
    last = [None]

    def progress():
        now = cpu_seconds(pids_of())
        before, last[0] = last[0], now
        if before is not None and now > before:
            return f"{what} used {now - before:.2f}s of CPU since the last look"
        return None

    progress()
    return progress


def wait_until(pred, timeout: float = 20.0, what: str = "condition", interval: float = 0.1,
               error: type[Exception] = AssertionError, progress=None, scale: bool = True):
    """Polls pred() until it returns something true and returns that value;
    raises error, naming what, when timeout seconds (times FACTOR, unless
    scale is false) pass first. With progress, a wait whose time is up goes
    on while progress() reports something (a text: what is still going on),
    up to CEILING times the time; the error says what was seen last."""
    budget = timeout * FACTOR if scale else timeout
    start = time.monotonic()
    deadline = start + budget
    ceiling = start + budget * CEILING
    seen = None
    while True:
        v = pred()
        if v:
            return v
        now = time.monotonic()
        if now > deadline:
            seen = progress() if progress else None
            if not seen or now > ceiling:
                took = f"{now - start:.3g}s"
                detail = f"; still going on: {seen}" if seen else (
                    "; no progress seen at the end" if progress else "")
                raise error(f"{what} not reached within {took}{detail}")
            deadline = min(ceiling, now + max(interval, 1.0))
        time.sleep(interval)


class StateFolder:
    """What the tests read in a node's state folder, self.dir."""

    dir: Path

    def status(self) -> dict:
        """status.json; {} while it is missing or half written."""
        try:
            return json.loads((self.dir / "status.json").read_text())
        except (FileNotFoundError, ValueError):
            return {}

    def state(self) -> dict:
        return json.loads((self.dir / "state.json").read_text())


def _run(argv, input=None, check=True, timeout=30) -> subprocess.CompletedProcess:
    timeout *= FACTOR
    try:
        res = subprocess.run(argv, input=input, capture_output=True, text=True,
                             timeout=timeout, stdin=None if input is not None else subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        raise RigError(f"{' '.join(map(str, argv))}: no answer after {timeout}s") from e
    if check and res.returncode != 0:
        raise RigError(f"{' '.join(map(str, argv))} failed ({res.returncode}): "
                       f"{(res.stderr or res.stdout).strip()}")
    return res


_probe_lock = threading.Lock()
_probe_result: list = []


def unavailable_reason() -> str | None:
    """Why namespaces cannot be built here (None when they can); probed once."""
    with _probe_lock:
        if not _probe_result:
            _probe_result.append(_probe())
        return _probe_result[0]


def _probe() -> str | None:
    if os.geteuid() != 0:
        return "end-to-end tests need root (network namespaces and nftables)"
    for tool in (IP, NFT, SYSCTL, PYTHON):
        if not os.access(tool, os.X_OK):
            return f"{tool} is missing: install it (bash scripts/setup)"
    sweep_stale()
    name = f"{_PREFIX}{os.getpid()}-{secrets.token_hex(2)}-probe"
    try:
        _netns_add(name)
    except RigError as e:
        return f"cannot create a network namespace: {e}"
    try:
        _run([IP, "netns", "exec", name, NFT, "add", "table", "inet", "probe"])
    except RigError as e:
        return f"nftables does not work in a network namespace: {e}"
    finally:
        _run([IP, "netns", "del", name], check=False)
    return None


# The kernel's words for a process that faulted or was killed for memory.
_KERNEL_FAULT = re.compile(r"segfault at|traps:|general protection|Out of memory|Killed process")
_KERNEL_LINE = re.compile(r"\[\s*(\d+\.\d+)\]\s*(.*)")


def uptime() -> float:
    """Seconds since boot, the clock of the kernel's log."""
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def kernel_faults(since: float) -> list[str]:
    """The kernel's lines since the uptime given about processes that
    faulted: a program that vanished without a word (WebKit's web process
    in a graphics driver, say) is named there, with the library it was in.
    They are the whole machine's, so another run's processes show too."""
    res = _run([DMESG], check=False)
    out = []
    for line in res.stdout.splitlines():
        m = _KERNEL_LINE.match(line)
        if m and float(m.group(1)) >= since and _KERNEL_FAULT.search(m.group(2)):
            out.append(line)
    return out


def _netns_add(name: str) -> None:
    # Two first-ever "ip netns add" racing on the /run/netns mount can fail once.
    try:
        _run([IP, "netns", "add", name])
    except RigError:
        time.sleep(0.2)
        _run([IP, "netns", "add", name])


def _kill_netns(name: str) -> None:
    res = _run([IP, "netns", "pids", name], check=False)
    pids = [int(p) for p in res.stdout.split() if p.isdigit()]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    # A killed process takes a moment to end on a busy machine; the
    # namespace goes only once nothing of it runs.
    deadline = time.monotonic() + 10
    while any(_pid_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    _run([IP, "netns", "del", name], check=False)
    shutil.rmtree(NETNS_ETC / name, ignore_errors=True)


def _pid_alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def sweep_stale() -> None:
    """Remove namespaces left by rig runs whose process is gone (killed by a timeout)."""
    res = _run([IP, "netns", "list"], check=False)
    for line in res.stdout.splitlines():
        name = line.split(" ", 1)[0]
        m = _STALE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _kill_netns(name)
    if NETNS_ETC.is_dir():
        for d in NETNS_ETC.iterdir():
            m = _STALE.match(d.name)
            if m and not _pid_alive(int(m.group(1))):
                shutil.rmtree(d, ignore_errors=True)


_libc = ctypes.CDLL(None, use_errno=True)


class Rule:
    """nftables rules added together; remove() takes them out again."""

    def __init__(self, ns: Namespace, handles: list[tuple[str, int]]):
        self.ns = ns
        self._handles = handles

    def remove(self) -> None:
        while self._handles:
            chain, handle = self._handles.pop()
            self.ns.run(NFT, "delete", "rule", "inet", "rigdrop", chain, "handle", str(handle))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


class Proc:
    """A program running inside a namespace, its output in a log file."""

    def __init__(self, ns: Namespace, name: str, argv: list[str], log_path: Path,
                 env: dict | None, cwd):
        self.ns = ns
        self.name = name
        self.argv = argv
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.popen = subprocess.Popen(
                [IP, "netns", "exec", ns.name, *argv], stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                start_new_session=True)
        self.pid = self.popen.pid  # "ip netns exec" execs the program: same pid

    @property
    def running(self) -> bool:
        return self.popen.poll() is None

    @property
    def returncode(self) -> int | None:
        return self.popen.poll()

    def output(self, since: int = 0) -> str:
        with open(self.log_path, "rb") as f:
            f.seek(since)
            return f.read().decode(errors="replace")

    def mark(self) -> int:
        """Current end of the log; pass it as since= to wait only for newer lines."""
        return self.log_path.stat().st_size

    def tail(self, lines: int = 40) -> str:
        return "\n".join(self.output().splitlines()[-lines:])

    def wait_for_line(self, pattern: str, timeout: float = 10, since: int = 0) -> re.Match:
        """First log line (after offset since) matching the regex; RigError on timeout or exit."""
        rx = re.compile(pattern)
        timeout *= FACTOR
        deadline = time.monotonic() + timeout
        while True:
            exited = not self.running
            for line in self.output(since).splitlines():
                m = rx.search(line)
                if m:
                    return m
            if exited:
                raise RigError(f"{self.name} exited ({self.returncode}) before printing "
                               f"/{pattern}/; last lines:\n{self.tail()}")
            if time.monotonic() > deadline:
                raise RigError(f"{self.name} printed no line matching /{pattern}/ within "
                               f"{timeout:.3g}s; last lines:\n{self.tail()}")
            time.sleep(0.05)

    def wait(self, timeout: float = 10) -> int:
        """Wait for the program to exit by itself; RigError on timeout."""
        timeout *= FACTOR
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise RigError(f"{self.name} still running after {timeout}s; last lines:\n"
                           f"{self.tail()}") from None

    def signal(self, sig: int) -> None:
        if self.running:
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, timeout: float = 5) -> int:
        """SIGTERM to the program's process group, SIGKILL after timeout; the exit code."""
        self.signal(signal.SIGTERM)
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            return self.popen.wait()


class Namespace:
    """One network namespace of a rig."""

    def __init__(self, rig: Rig, short: str):
        self.rig = rig
        self.short = short
        self.name = f"{rig.tag}-{short}"
        self._drop_ready = False

    def __repr__(self):
        return f"Namespace({self.name})"

    @property
    def resolv_conf(self) -> Path:
        """The file its programs see as /etc/resolv.conf (naming no nameserver at first)."""
        return NETNS_ETC / self.name / "resolv.conf"

    def run(self, *argv, input=None, check=True, timeout=30) -> subprocess.CompletedProcess:
        """Run a command inside the namespace and wait for it."""
        return _run([IP, "netns", "exec", self.name, *map(str, argv)],
                    input=input, check=check, timeout=timeout)

    def ip(self, *args) -> str:
        """`ip -n <namespace> args...`; its output."""
        return _run([IP, "-n", self.name, *map(str, args)]).stdout

    def nft(self, script: str) -> None:
        """Load an nftables script (nft -f -) into the namespace."""
        self.run(NFT, "-f", "-", input=script)

    def sysctl(self, key: str, value) -> None:
        self.run(SYSCTL, "-q", "-w", f"{key}={value}")

    def enable_forwarding(self, ipv6: bool = False) -> None:
        self.sysctl("net.ipv4.ip_forward", 1)
        if ipv6:
            self.sysctl("net.ipv6.conf.all.forwarding", 1)

    def add_address(self, iface: str, cidr: str) -> None:
        extra = ["nodad"] if ipaddress.ip_interface(cidr).version == 6 else []
        self.ip("addr", "add", cidr, "dev", iface, *extra)

    def default_route(self, via: str) -> None:
        family = "-6" if ipaddress.ip_address(via).version == 6 else "-4"
        self.ip(family, "route", "replace", "default", "via", via)

    def pids(self) -> list[int]:
        return [int(p) for p in _run([IP, "netns", "pids", self.name]).stdout.split()]

    # -- programs -------------------------------------------------------------

    def spawn(self, argv, name: str | None = None, env: dict | None = None, cwd=None) -> Proc:
        """Start argv (absolute program path first) in the namespace, output to
        <rig workdir>/logs/<namespace>-<name>.log; the rig stops it at close."""
        argv = [str(a) for a in argv]
        if not os.path.isabs(argv[0]):
            raise RigError(f"start programs by absolute path, not {argv[0]!r}")
        name = name or Path(argv[0]).name
        full_env = dict(os.environ)
        full_env.update(env or {})
        log_path = self.rig.log_dir / f"{self.short}-{name}.log"
        n = 1
        while log_path.exists():
            n += 1
            log_path = self.rig.log_dir / f"{self.short}-{name}.{n}.log"
        proc = Proc(self, f"{self.short}/{name}", argv, log_path, full_env, cwd)
        self.rig.procs.append(proc)
        return proc

    # -- sockets from the test process ------------------------------------------

    def call(self, fn):
        """fn() on a short-lived thread that has entered this namespace; sockets it
        opens stay in the namespace."""
        out: dict = {}

        def body():
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        err = ctypes.get_errno()
                        raise OSError(err, f"setns {self.name}: {os.strerror(err)}")
                finally:
                    os.close(fd)
                out["value"] = fn()
            except BaseException as e:  # handed to the caller's thread
                out["error"] = e

        t = threading.Thread(target=body, name=f"netns-{self.short}")
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def socket(self, family=socket.AF_INET, type=socket.SOCK_DGRAM) -> socket.socket:
        """A socket living in this namespace, usable from the test."""
        return self.call(lambda: socket.socket(family, type))

    def udp_request(self, dest: tuple[str, int], payload: bytes, bind: tuple[str, int] | None = None,
                    timeout: float = 4.0) -> bytes | None:
        """Send one datagram from this namespace and return the first reply (None on timeout)."""
        family = socket.AF_INET6 if ":" in dest[0] else socket.AF_INET
        # UDP may lose the first datagram while neighbours are being resolved
        # on a loaded machine: send again a few times within the timeout.
        tries = 4
        with self.socket(family, socket.SOCK_DGRAM) as s:
            if bind:
                s.bind(bind)
            s.settimeout(timeout / tries)
            for _ in range(tries):
                s.sendto(payload, dest)
                try:
                    return s.recv(65535)
                except socket.timeout:
                    continue
            return None

    def listening(self, proto: str = "tcp") -> set[int]:
        """Ports with a listening TCP socket (or a bound UDP socket) in the namespace."""
        if proto not in ("tcp", "udp"):
            raise ValueError(f"proto must be tcp or udp, not {proto!r}")

        def read():
            text = ""
            for suffix in ("", "6"):
                try:
                    with open(f"/proc/thread-self/net/{proto}{suffix}") as f:
                        text += f.read()
                except FileNotFoundError:
                    pass
            return text

        ports = set()
        for line in self.call(read).splitlines()[1:]:
            cols = line.split()
            if len(cols) < 4 or cols[0] == "sl":
                continue
            if proto == "tcp" and cols[3] != "0A":  # 0A: LISTEN
                continue
            ports.add(int(cols[1].rsplit(":", 1)[1], 16))
        return ports

    def wait_port(self, port: int, proto: str = "tcp", timeout: float = 10,
                  proc: Proc | None = None) -> None:
        """Wait until something listens on the port; RigError on timeout or if proc exits."""
        timeout *= FACTOR
        deadline = time.monotonic() + timeout
        while port not in self.listening(proto):
            if proc is not None and not proc.running:
                raise RigError(f"{proc.name} exited ({proc.returncode}) before listening on "
                               f"{proto} {port}; last lines:\n{proc.tail()}")
            if time.monotonic() > deadline:
                raise RigError(f"nothing listens on {proto} port {port} in {self.short} "
                               f"after {timeout}s")
            time.sleep(0.05)

    # -- drop rules -------------------------------------------------------------

    def drop(self, *matches: str, chains=("forward",)) -> Rule:
        """Drop packets matching each nftables expression (e.g. "ip saddr 1.2.3.4")
        in the given chains (input, output, forward), before any other rule."""
        if not self._drop_ready:
            self.nft("table inet rigdrop {\n" + "".join(
                f"  chain {c} {{ type filter hook {c} priority -10; policy accept; }}\n"
                for c in ("input", "output", "forward")) + "}\n")
            self._drop_ready = True
        handles = []
        rule = Rule(self, handles)
        try:
            for chain in chains:
                for match in matches:
                    out = self.run(NFT, "--echo", "--handle", "add", "rule", "inet", "rigdrop",
                                   chain, *match.split(), "drop").stdout
                    m = re.search(r"# handle (\d+)", out)
                    if not m:
                        raise RigError(f"nft gave no handle for rule {match!r}: {out.strip()}")
                    handles.append((chain, int(m.group(1))))
        except BaseException:
            rule.remove()
            raise
        return rule


_live_rigs: set = set()
_live_lock = threading.Lock()


def _close_live_rigs():
    with _live_lock:
        rigs = list(_live_rigs)
    for rig in rigs:
        rig.close()


atexit.register(_close_live_rigs)


class Rig:
    """Everything one test builds; close() removes it."""

    def __init__(self, workdir: Path):
        reason = unavailable_reason()
        if reason:
            raise RigError(reason)
        self.tag = f"{_PREFIX}{os.getpid()}-{secrets.token_hex(2)}"
        self.started = uptime()
        self.workdir = Path(workdir)
        self.log_dir = self.workdir / "logs"
        self.log_dir.mkdir(parents=True, exist_ok=True)
        self.namespaces: dict[str, Namespace] = {}
        self.procs: list[Proc] = []
        self._links: list[Path] = []
        self._closed = False
        with _live_lock:
            _live_rigs.add(self)

    def socket_address(self, path: Path) -> str:
        """A name to bind or reach a Unix socket at path by: path itself, or,
        when it is longer than a socket address holds (a checkout in a deep
        folder), the same file through a short link in /tmp that close()
        removes."""
        path = Path(path)
        if len(str(path).encode()) < 100:
            return str(path)
        link = Path(f"/tmp/{self.tag}-s{len(self._links)}")
        link.symlink_to(path.parent)
        self._links.append(link)
        return str(link / path.name)

    def namespace(self, short: str) -> Namespace:
        """A new namespace with lo up."""
        if not _NAME.match(short):
            raise RigError(f"namespace name {short!r}: use 1-15 of a-z, 0-9, '-', starting with a letter")
        if short in self.namespaces:
            raise RigError(f"namespace {short!r} already exists in this rig")
        ns = Namespace(self, short)
        _netns_add(ns.name)
        self.namespaces[short] = ns
        ns.resolv_conf.parent.mkdir(parents=True, exist_ok=True)
        # No nameserver: nothing here reaches the host's.
        ns.resolv_conf.write_text("# this test namespace's own resolv.conf\n")
        ns.ip("link", "set", "lo", "up")
        return ns

    def link(self, a: Namespace, b: Namespace, a_if: str, b_if: str,
             a_addrs=(), b_addrs=()) -> None:
        """A veth between two namespaces (created inside them, never in the host's),
        with addresses ("10.0.0.1/24", "2001:db8::1/64"), brought up."""
        a.ip("link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name)
        for ns, iface, addrs in ((a, a_if, a_addrs), (b, b_if, b_addrs)):
            for cidr in addrs:
                ns.add_address(iface, cidr)
            ns.ip("link", "set", iface, "up")

    def close(self, timeout: float = 5) -> None:
        """Stop every process (SIGTERM, SIGKILL after timeout), then delete every
        namespace (their veths go with them)."""
        if self._closed:
            return
        self._closed = True
        for p in self.procs:
            p.signal(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        for p in self.procs:
            try:
                p.popen.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.signal(signal.SIGKILL)
                p.popen.wait()
        for ns in self.namespaces.values():
            _kill_netns(ns.name)  # also whatever the programs started themselves
        for link in self._links:
            link.unlink(missing_ok=True)
        with _live_lock:
            _live_rigs.discard(self)


# -- topology ---------------------------------------------------------------------

PUBLIC, FORWARD, MASQUERADE, RANDOM = None, "forward", "masquerade", "random"
_NAT_RULE = {MASQUERADE: "masquerade", RANDOM: "masquerade fully-random"}


@dataclass
class Router:
    """A router between the internet and a LAN (bridge "lan" in its namespace)."""
    name: str
    ns: Namespace
    kind: str              # FORWARD, MASQUERADE or RANDOM
    wan_ip: str            # its address on the internet
    lan: ipaddress.IPv4Network
    lan_ip: str            # its address on the LAN: the machines' gateway
    ports: int = 0
    firewall: bool = False  # drops unsolicited packets to its own WAN address


@dataclass
class Machine:
    """A host of a topology. Programs run in ns; eth0 is its uplink."""
    name: str
    ns: Namespace
    ip: str                # its own IPv4 address
    public_ip: str         # the address the internet sees (the router's with NAT)
    router: Router | None = None
    ip6: str | None = None
    topo: Topology | None = field(default=None, repr=False)
    attach_if: str = ""    # the interface facing it in the first hop (internet or router)

    def block_udp(self) -> Rule:
        """Drop all UDP the machine sends beyond its first hop (silently, like a firewall)."""
        if self.router is None:
            return self.topo.internet.drop(f'iifname "{self.attach_if}" meta l4proto udp')
        return self.router.ns.drop(f"ip saddr {self.ip} meta l4proto udp")


class Topology:
    """An "internet" router namespace and machines attached to it.

    Each attachment to the internet gets its own /24 from 198.18.0.0/15 (the
    internet at .1, the host at .2) and, with ipv6=True, 2001:db8:<n>::/64.
    Machines behind a router share its LAN (10.<n>.0.0/24, router at .1);
    they get no IPv6 so that NAT decides what reaches them.
    """

    def __init__(self, rig: Rig, ipv6: bool = False):
        self.rig = rig
        self.ipv6 = ipv6
        self.internet = rig.namespace("internet")
        self.internet.enable_forwarding(ipv6)
        self.machines: dict[str, Machine] = {}
        self.routers: dict[str, Router] = {}
        self._attachments = 0
        self._lans = 0

    def _attach(self, ns: Namespace, iface: str) -> tuple[str, str | None, str]:
        """Connect ns to the internet; its IPv4 (and IPv6) address and the internet's interface."""
        self._attachments += 1
        n = self._attachments
        if n > 255:
            raise RigError("a topology holds at most 255 internet attachments")
        inet_if = f"to-{ns.short}" if len(ns.short) <= 12 else f"to-{n}"
        a6 = [f"2001:db8:{n:x}::1/64"] if self.ipv6 else []
        b6 = [f"2001:db8:{n:x}::2/64"] if self.ipv6 else []
        self.rig.link(self.internet, ns, inet_if, iface,
                      [f"198.18.{n}.1/24", *a6], [f"198.18.{n}.2/24", *b6])
        ns.default_route(f"198.18.{n}.1")
        if self.ipv6:
            ns.default_route(f"2001:db8:{n:x}::1")
        return f"198.18.{n}.2", (f"2001:db8:{n:x}::2" if self.ipv6 else None), inet_if

    def router(self, name: str, kind: str = MASQUERADE, lan: str | None = None,
               firewall: bool = True, nat_ports: str | None = None,
               nat_ports_for: dict[str, str] | None = None) -> Router:
        """A router on the internet with an empty LAN; add machines with add(..., behind=).

        A NAT router (masquerade, random) drops new connections and datagrams
        from the internet to its own WAN address, as home routers do; with
        firewall=False it accepts them. That matters for hole punching: a
        router that accepts a peer's first punch to itself keeps a
        connection-tracking entry for it and then gives the machine's own punch
        another port, so two routers punching at the same moment block each
        other for good. A forwarding router has no such firewall.
        nat_ports ("20000-20999") narrows the outside ports a NAT router
        gives out; with kind random each destination still gets its own.
        nat_ports_for ({"udp sport 41642 udp dport 3478": "20480-20543"}) gives
        the datagrams an nftables match picks their own outside ports, ahead
        of nat_ports."""
        if kind not in (FORWARD, MASQUERADE, RANDOM):
            raise RigError(f"router kind must be forward, masquerade or random, not {kind!r}")
        ns = self.rig.namespace(name)
        wan_ip, _, _ = self._attach(ns, "wan")
        self._lans += 1
        net = ipaddress.ip_network(lan or f"10.{self._lans}.0.0/24")
        lan_ip = str(net.network_address + 1)
        ns.ip("link", "add", "lan", "type", "bridge")
        ns.add_address("lan", f"{lan_ip}/{net.prefixlen}")
        ns.ip("link", "set", "lan", "up")
        ns.enable_forwarding()
        firewall = firewall and kind != FORWARD
        if kind == FORWARD:
            self.internet.ip("route", "add", str(net), "via", wan_ip)
        else:
            nat_rule = _NAT_RULE[kind]
            if nat_ports:
                # Ports are for TCP and UDP; the rest (ICMP) is masqueraded.
                ported = (f"snat to {wan_ip}:{nat_ports} random" if kind == RANDOM
                          else f"masquerade to :{nat_ports}")
                nat_rule = f'meta l4proto {{ tcp, udp }} {ported}\n    oifname "wan" masquerade'
            for match, ports in (nat_ports_for or {}).items():
                ported = (f"snat to {wan_ip}:{ports} random" if kind == RANDOM else f"masquerade to :{ports}")
                nat_rule = f'{match} {ported}\n    oifname "wan" {nat_rule}'

            wan_input = ('  chain input { type filter hook input priority filter; policy accept;\n'
                         '    iifname "wan" ct state new drop\n'
                         "  }\n") if firewall else ""
            ns.nft(
                "table ip rignat {\n"
                "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n"
                f'    oifname "wan" {nat_rule}\n'
                "  }\n"
                "}\n"
                "table inet rigfw {\n"
                "  chain forward { type filter hook forward priority filter; policy drop;\n"
                "    ct state established,related accept\n"
                '    iifname "lan" accept\n'
                "  }\n"
                f"{wan_input}"
                "}\n")
        r = Router(name, ns, kind, wan_ip, net, lan_ip, firewall=firewall)
        self.routers[name] = r
        return r

    def add(self, name: str, nat: str | None = PUBLIC, behind: Router | None = None,
            block_udp: bool = False, router_firewall: bool = True, nat_ports: str | None = None,
            nat_ports_for: dict[str, str] | None = None) -> Machine:
        """A machine: public (nat=None), behind a new router of kind nat
        ("forward", "masquerade", "random") named "<name>-gw", or on the LAN of
        an existing router (behind=); with block_udp its outgoing UDP is dropped.
        router_firewall=False makes the new NAT router accept unsolicited
        packets to its own address (see router()); nat_ports and
        nat_ports_for narrow its outside ports (see router())."""
        if nat is not None and behind is not None:
            raise RigError("give either nat= (a new router) or behind= (an existing one)")
        if nat is not None:
            behind = self.router(f"{name}-gw", nat, firewall=router_firewall, nat_ports=nat_ports,
                                 nat_ports_for=nat_ports_for)
        ns = self.rig.namespace(name)
        if behind is None:
            ip, ip6, attach_if = self._attach(ns, "eth0")
            m = Machine(name, ns, ip, ip, None, ip6, self, attach_if)
        else:
            behind.ports += 1
            ip = str(behind.lan.network_address + 1 + behind.ports)
            port = f"p{behind.ports}"
            self.rig.link(behind.ns, ns, port, "eth0", (), [f"{ip}/{behind.lan.prefixlen}"])
            behind.ns.ip("link", "set", port, "master", "lan")
            ns.default_route(behind.lan_ip)
            public = ip if behind.kind == FORWARD else behind.wan_ip
            m = Machine(name, ns, ip, public, behind, None, self, port)
        if block_udp:
            m.block_udp()
        self.machines[name] = m
        return m

    @staticmethod
    def _addr(x) -> str:
        return x.public_ip if isinstance(x, Machine) else str(ipaddress.ip_address(x))

    def block(self, a, b) -> Rule:
        """Drop everything between two machines (or addresses) in the internet, both ways."""
        a, b = self._addr(a), self._addr(b)
        fam = "ip6" if ":" in a else "ip"
        return self.internet.drop(f"{fam} saddr {a} {fam} daddr {b}",
                                  f"{fam} saddr {b} {fam} daddr {a}")

    def blackhole(self, m) -> Rule:
        """Drop everything to and from a machine's public address in the internet."""
        a = self._addr(m)
        fam = "ip6" if ":" in a else "ip"
        return self.internet.drop(f"{fam} saddr {a}", f"{fam} daddr {a}")


# -- tools ------------------------------------------------------------------------

UDP_ECHO = HERE / "udp_echo.py"


def start_udp_echo(ns: Namespace, *binds: tuple[str, int], name: str = "udp-echo") -> Proc:
    """udp_echo.py in ns on each (address, port); returns once all are bound.
    It answers every datagram with "seen <ip> <port>" of the sender as it arrived."""
    proc = ns.spawn([PYTHON, "-u", UDP_ECHO, *(f"{a}:{p}" if ":" not in a else f"[{a}]:{p}"
                                              for a, p in binds)], name=name)
    proc.wait_for_line(r"^ready$")
    return proc
