"""The full node measured end to end, side by side with its yardsticks, in
one run. Run it through bench/mesh/bench.sh (root; builds what it needs).

On the demo's kind of topology (a devserver with relay and STUN, machines
in network namespaces joined by an "internet" router namespace) it measures:
- throughput (iperf3, both ways) and latency (ping) between two machines
  through `vintrel daemon`, through our engine alone (`vintrel-wg`) and
  wireguard-go in the same two namespaces with the adapter's MTU (so the
  full node against the engine is the magic socket's cost), and over the
  bare underlay;
- the time from `vintrel up` to the first ping reply from a peer;
- the resident memory of `vintrel daemon` idle with a few peers and under
  load;
and then runs bench/wireguard/bench.sh (the WireGuard engine alone against
wireguard-go and the bare veth), the 500-peer map application benchmark
of bench/engine and the engine's memory after bursts (bench/memory), and
prints everything with ratios.

The full node, our engine alone and the underlay are measured in rounds,
interleaved, the order turning each round, and shown as medians with the
ratio of each round: on a virtual machine a single run swings 10-15 %.

    bench.py --build-dir DIR [--seconds 5] [--rounds 3] [--skip-others]
"""

from __future__ import annotations

import json
import os
import platform
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import netrig  # noqa: E402
from mesh import NSENTER, Mesh, wait_until  # noqa: E402

sys.path.insert(0, str(REPO / "bench" / "mesh"))
from benchkit import IPERF, PING, bench_args, in_turn, iperf, log, medians, ready, rtt_ms, up_all  # noqa: E402

WG = "/usr/bin/wg"
WGGO = "/usr/bin/wireguard-go"
IDLE_TARGET_MB = 30




# -- measurements ----------------------------------------------------------------

def cpu_secs(pids) -> float:
    """User and system CPU seconds the processes used so far."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def pair_numbers(a: netrig.Namespace, b: netrig.Namespace, a_addr: str, b_addr: str, secs: int,
                 pids=()) -> dict:
    """Throughput both ways, with four streams, latency, and the CPU seconds
    per gigabyte moved of the tunnel's processes (pids)."""
    a.run(PING, "-n", "-q", "-c", 3, "-i", 0.2, "-W", 2, b_addr, check=False)  # handshakes first
    rtt = rtt_ms(a, b_addr)  # on the quiet link, before the throughput runs
    moved: list = []
    c0 = cpu_secs(pids)
    r = {"ab": iperf(a, b, b_addr, secs, moved=moved), "ba": iperf(b, a, a_addr, secs, moved=moved),
         "p4": iperf(a, b, b_addr, secs, streams=4, moved=moved)}
    gb = sum(moved) / 1e9
    r["cpu"] = (cpu_secs(pids) - c0) / gb if pids and gb else 0.0
    r["rtt"] = rtt
    r["rtt_loaded"] = rtt_ms(a, b_addr)  # right after them
    return r


def fmt_numbers(r: dict) -> str:
    cpu = f", {r['cpu']:.2f} CPU s/GB" if r["cpu"] else ""
    return (f"a->b {r['ab']:.2f}, b->a {r['ba']:.2f}, -P 4 {r['p4']:.2f} Gbit/s{cpu}, "
            f"ping {r['rtt']:.3f} ms ({r['rtt_loaded']:.3f} after the load)")


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class RssPeak:
    """Samples the resident memory of some processes every 100 ms; max per pid."""

    def __init__(self, pids):
        self.peak = {p: 0.0 for p in pids}
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            for p in self.peak:
                try:
                    self.peak[p] = max(self.peak[p], rss_mb(p))
                except OSError:
                    pass
            self._stop.wait(0.1)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def _checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def first_reply(sock: socket.socket, target: str, t0: float, limit: float = 60) -> float | None:
    """Sends an ICMP echo to target every 10 ms from a raw socket; the seconds
    from t0 to the first reply (None after limit seconds). Sends that fail
    (no route yet) are part of the wait."""
    ident = os.getpid() & 0xFFFF
    sock.settimeout(0.01)
    seq = 0
    while time.monotonic() - t0 < limit:
        seq = (seq + 1) & 0xFFFF
        hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"vintrel-bench"
        pkt = struct.pack("!BBHHH", 8, 0, _checksum(hdr), ident, seq) + b"vintrel-bench"
        try:
            sock.sendto(pkt, (target, 0))
        except OSError:
            pass
        end = time.monotonic() + 0.01
        while time.monotonic() < end:
            try:
                data, src = sock.recvfrom(2048)
            except (socket.timeout, BlockingIOError):
                break
            ihl = (data[0] & 0x0F) * 4
            typ, _, _, rid, _ = struct.unpack("!BBHHH", data[ihl:ihl + 8])
            if typ == 0 and rid == ident and src[0] == target:
                return time.monotonic() - t0
    return None


def flood_udp(ns: netrig.Namespace, target: tuple[str, int], secs: float) -> int:
    """Datagrams of every kind the node must look at and drop (handshake
    initiations, transport messages for no session, junk, large ones) sent
    at target as fast as one socket goes; how many were sent."""
    def run():
        sizes = (148, 1400, 92, 64, 32, 60000, 9000)
        kinds = (1, 4, 2, 4, 3, 4, 1)
        bufs = [bytes([k]) + os.urandom(n - 1) for k, n in zip(kinds, sizes)]
        sent = 0
        end = time.monotonic() + secs
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setblocking(False)
            while time.monotonic() < end:
                for b in bufs:
                    try:
                        s.sendto(b, target)
                        sent += 1
                    except (BlockingIOError, OSError):
                        pass
        return sent
    return ns.call(run)


def up_to_first_ping(mesh: Mesh, node, target) -> tuple[float | None, float]:
    """(seconds to the first reply from target, seconds until `vintrel up` returned)."""
    sock = node.m.ns.call(lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
    try:
        argv = [NSENTER, "--target", str(node.pid), "--mount", "--net", "--", str(mesh_vintrel()), "up",
                "--auth-key", mesh.auth_key, "--server", mesh.ds.url, "--hostname", node.name]
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        got = first_reply(sock, target.mesh_ip, t0)
        p.communicate(timeout=60)
        return got, time.monotonic() - t0 if p.returncode == 0 else float("nan")
    finally:
        sock.close()


def mesh_vintrel() -> Path:
    return netrig.program("cmd", "vintrel", "vintrel")


# -- WireGuard engines in the same two namespaces ------------------------------------

def engine_pair(rig: netrig.Rig, a, b, workdir: Path, program: str, tag: str, subnet: str,
                port: int) -> tuple[str, str, list]:
    """A WireGuard engine (wireguard-go or ours) in a's and b's namespaces,
    joined over their underlay addresses with the MTU of our adapter; their
    tunnel addresses and pids."""
    tag = f"{tag}{os.getpid() % 10000}"  # control sockets share one folder on the host
    ifs = {a.name: f"{tag}a", b.name: f"{tag}b"}
    addrs = {a.name: f"{subnet}.1", b.name: f"{subnet}.2"}
    keys = {}
    pids = []
    for m in (a, b):
        priv = subprocess.run([WG, "genkey"], capture_output=True, text=True, check=True).stdout.strip()
        pub = subprocess.run([WG, "pubkey"], input=priv, capture_output=True, text=True, check=True).stdout.strip()
        f = workdir / f"{m.name}-{tag}.key"
        f.touch(mode=0o600)
        f.write_text(priv + "\n")
        keys[m.name] = (f, pub)
        pids.append(m.ns.spawn([program, ifs[m.name]], name=Path(program).name,
                               env={"WG_PROCESS_FOREGROUND": "1"}).pid)
    for m in (a, b):
        wait_until(lambda: Path(f"/var/run/wireguard/{ifs[m.name]}.sock").exists(), 10, f"{program} in {m.name}")
    for m, o in ((a, b), (b, a)):
        i = ifs[m.name]
        m.ns.run(WG, "set", i, "private-key", keys[m.name][0], "listen-port", port, "peer", keys[o.name][1],
                 "endpoint", f"{o.ip}:{port}", "allowed-ips", f"{addrs[o.name]}/32")
        m.ns.ip("addr", "add", f"{addrs[m.name]}/24", "dev", i)
        m.ns.ip("link", "set", i, "mtu", "1280", "up")
    return addrs[a.name], addrs[b.name], pids


def floor_pair(a, b, subnet: str, port: int) -> tuple[str, str]:
    """Two ends of bench/wireguard's kernel-path floor in a's and b's
    namespaces, spinning, with the MTU of our adapter; their addresses."""
    prog = netrig.program("bench", "wireguard", "wireguard_path_floor")
    addrs = {a.name: f"{subnet}.1", b.name: f"{subnet}.2"}
    for m, o in ((a, b), (b, a)):
        m.ns.spawn([prog, "--tun", "vpf0", "--listen", port, "--peer", f"{o.ip}:{port}", "--spin", "--mtu", 1280],
                   name="path_floor")
    for m in (a, b):
        wait_until(lambda: m.ns.run("/usr/sbin/ip", "link", "show", "vpf0", check=False).returncode == 0, 10,
                   f"the floor's TUN in {m.name}")
        m.ns.ip("addr", "add", f"{addrs[m.name]}/24", "dev", "vpf0")
    return addrs[a.name], addrs[b.name]


# -- the other benchmarks ---------------------------------------------------------------

def wireguard_bench(build: Path, secs: int, rounds: int) -> str:
    r = subprocess.run(["/bin/bash", str(REPO / "bench" / "wireguard" / "bench.sh"), str(build), str(secs),
                        str(rounds)], capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        return f"bench/wireguard/bench.sh failed ({r.returncode}): {r.stderr.strip()[-500:]}\n"
    return r.stdout.strip("\n") + "\n"


def apply_bench(build: Path) -> str:
    prog = build / "bench" / "engine" / "engine_apply_bench"
    if not os.access(prog, os.X_OK):
        return f"{prog} is not built (Debian's libbenchmark-dev is needed)\n"
    r = subprocess.run([str(prog), "--benchmark_filter=/500", "--benchmark_format=json"],
                       capture_output=True, text=True, timeout=900)
    try:
        runs = json.loads(r.stdout)["benchmarks"]
    except (ValueError, KeyError):
        return f"engine_apply_bench failed ({r.returncode}): {r.stderr.strip()[-500:]}\n"
    what = {
        "BM_BuildPeerSetup": "configuration text alone",
        "BM_ApplyInMemory": "engine over an in-memory system",
        "BM_ApplyRealFirst": "first map on a real engine (TUN, routes, WireGuard)",
        "BM_ApplyRealSteady": "a map that moves every endpoint",
        "BM_ApplyRealChurn": "half the peers leave or come back",
        "BM_RouteSyncReal": "550 routes on and off the adapter",
    }
    lines = []
    for b in runs:
        base = b["name"].split("/")[0]
        unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        ms = b["real_time"] * unit
        err = f"  ({b['error_message']})" if b.get("error_occurred") else ""
        lines.append(f"  {what.get(base, base):<52} {ms:10.2f} ms{err}")
    return "\n".join(lines) + "\n"


def memory_bench(build: Path) -> str:
    prog = build / "bench" / "memory" / "memory_bench"
    if not os.access(prog, os.X_OK):
        return f"{prog} is not built\n"
    r = subprocess.run([str(prog)], capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        return f"memory_bench failed ({r.returncode}): {r.stderr.strip()[-500:]}\n"
    return r.stdout


def wg_row(out: str, name: str) -> tuple[float, float, float, float] | None:
    """(a->b, b->a, ping, -P 4) of one row of bench/wireguard/bench.sh's table."""
    for line in out.splitlines():
        cols = line.split()
        if len(cols) == 6 and cols[0] == name:
            try:
                return float(cols[1]), float(cols[2]), float(cols[5]), float(cols[3])
            except ValueError:
                return None
    return None


# -- the run ------------------------------------------------------------------------------

def ratio(x: float, y: float) -> str:
    return f"{x / y:.2f}x" if y else "n/a"


def main() -> int:
    ap = bench_args("bench/mesh/bench.sh", rounds=True)
    ap.add_argument("--skip-others", action="store_true",
                    help="only the full-node measurements (not bench/wireguard and bench/engine)")
    args = ap.parse_args()
    build = args.build_dir.resolve()
    if not ready(build, (IPERF, PING, WG, WGGO)):
        return 1

    print(f"Mesh benchmark: {os.cpu_count()} cores, kernel {platform.release()}, "
          f"{args.seconds} s per iperf3 run, {args.rounds} rounds", file=sys.stderr)
    res: dict = {}
    with tempfile.TemporaryDirectory(prefix="vintrel-bench-") as tmp:
        work = Path(tmp)
        rig = netrig.Rig(work)
        try:
            mesh = Mesh(rig, work)
            names = ("a", "b", "c", "d")
            nodes = [mesh.add(n) for n in names]
            a, b = nodes[0], nodes[1]

            log("bringing up a, then b, c and d, timing each one's first ping to a")
            up_all([a])
            res["first_ping"], res["up_returned"] = [], []
            for n in nodes[1:]:
                got, returned = up_to_first_ping(mesh, n, a)
                res["first_ping"].append(got)
                res["up_returned"].append(returned)
                log(f"{n.name}: first reply from a after {got if got is None else round(got, 2)} s, "
                    f"`vintrel up` returned after {returned:.2f} s")
            mesh.wait_connected(timeout=60, settle=40)

            log("idle for 10 s")
            time.sleep(10)
            res["idle"] = {n.name: rss_mb(n.pid) for n in nodes}
            log("idle resident memory: " + ", ".join(f"{k} {v:.1f} MB" for k, v in res["idle"].items()))

            port = json.loads((a.state_dir / "state.json").read_text()).get("listenPort") or 41641
            log(f"flooding a's UDP port {port} from c for 5 s, then idle for 12 s")
            with RssPeak([a.pid]) as peak:
                res["flood_sent"] = flood_udp(nodes[2].m.ns, (a.m.ip, port), 5)
            res["flood_peak"] = peak.peak[a.pid]
            time.sleep(12)
            res["after_flood"] = rss_mb(a.pid)
            log(f"  {res['flood_sent']} datagrams; a peaked at {res['flood_peak']:.1f} MB, "
                f"{res['after_flood']:.1f} MB 12 s later")

            # The magic socket's cost: our engine alone on the same path, up
            # (idle) beside the full node, measured in rounds interleaved with
            # it and the underlay, the order turning each round.
            ea, eb, epids = engine_pair(rig, a.m, b.m, work, str(netrig.program("internal", "wireguard", "tool",
                                                                                 "vintrel-wg")),
                                        "vwe", "10.93.0", 51821)
            res["path"] = a.path_to(b)
            paths = {"underlay": ("underlay (no tunnel)", a.m.ip, b.m.ip, ()),
                     "ours": (f"full node ({res['path']})", a.mesh_ip, b.mesh_ip, (a.pid, b.pid)),
                     "engine": ("our engine alone (vintrel-wg)", ea, eb, epids)}
            rounds = {k: [] for k in paths}
            with RssPeak([a.pid, b.pid]) as peak:
                for i in range(args.rounds):
                    for k in in_turn(i, paths):
                        label, x, y, pids = paths[k]
                        rounds[k].append(pair_numbers(a.m.ns, b.m.ns, x, y, args.seconds, pids))
                        log(f"round {i + 1}, {label}: {fmt_numbers(rounds[k][-1])}")
            res["load"] = max(peak.peak.values())
            log(f"  full node's peak memory {res['load']:.1f} MB")
            res["rounds"] = rounds
            res.update(medians(rounds))
            mesh.stop()

            log("wireguard-go a <-> b in the same namespaces")
            wa, wb, wpids = engine_pair(rig, a.m, b.m, work, WGGO, "wgm", "10.92.0", 51820)
            res["wggo"] = pair_numbers(a.m.ns, b.m.ns, wa, wb, args.seconds, wpids)
            log(f"  {fmt_numbers(res['wggo'])}")

            # What any user-space tunnel can reach on this path: the kernel's
            # part alone, never sleeping (bench/wireguard/path_floor.cpp).
            log("the kernel path's floor (spinning, no crypto) a <-> b in the same namespaces")
            fa, fb = floor_pair(a.m, b.m, "10.94.0", 51822)
            res["floor"] = pair_numbers(a.m.ns, b.m.ns, fa, fb, args.seconds)
            log(f"  {fmt_numbers(res['floor'])}")
        finally:
            rig.close()

    if not args.skip_others:
        log("bench/wireguard/bench.sh")
        wg_out = wireguard_bench(build, args.seconds, args.rounds)
        log("bench/engine: map application for 500 peers")
        apply_out = apply_bench(build)
        log("bench/memory: the engine's memory after a flood and after a 20,000-peer map")
        memory_out = memory_bench(build)

    # -- the report ----------------------------------------------------------------------
    print()
    print("== Full node: two machines on the open network, through the internet namespace ==")
    print(f"{'path':<34} {'a->b Gbit/s':>12} {'b->a Gbit/s':>12} {'-P 4 Gbit/s':>12} {'CPU s/GB':>9} {'ping ms':>9}")
    rows = (("underlay (no tunnel)", "underlay"), (f"vintrel daemon ({res['path'].split(' ')[0]})", "ours"),
            ("our engine alone (MTU 1280)", "engine"), ("wireguard-go (MTU 1280, as ours)", "wggo"),
            ("kernel path's floor, spinning", "floor"))
    for label, k in rows:
        v = res[k]
        cpu = f"{v['cpu']:.2f}" if v["cpu"] else "n/a"
        print(f"{label:<34} {v['ab']:>12.2f} {v['ba']:>12.2f} {v['p4']:>12.2f} {cpu:>9} {v['rtt']:>9.3f}")
    o, g, u, e = res["ours"], res["wggo"], res["underlay"], res["engine"]
    print(f"vintrel / wireguard-go: a->b {ratio(o['ab'], g['ab'])}, b->a {ratio(o['ba'], g['ba'])}, "
          f"-P 4 {ratio(o['p4'], g['p4'])}, CPU per GB {ratio(o['cpu'], g['cpu'])}, ping {ratio(o['rtt'], g['rtt'])}")
    print(f"vintrel / underlay:     a->b {ratio(o['ab'], u['ab'])}, b->a {ratio(o['ba'], u['ba'])}, "
          f"-P 4 {ratio(o['p4'], u['p4'])}, ping {ratio(o['rtt'], u['rtt'])}")
    print(f"vintrel / our engine alone on this path: a->b {ratio(o['ab'], e['ab'])}, b->a {ratio(o['ba'], e['ba'])}, "
          f"-P 4 {ratio(o['p4'], e['p4'])}, CPU per GB {ratio(o['cpu'], e['cpu'])}, ping {ratio(o['rtt'], e['rtt'])}")
    f = res["floor"]
    print(f"vintrel / the kernel path's floor:       a->b {ratio(o['ab'], f['ab'])}, b->a {ratio(o['ba'], f['ba'])}, "
          f"-P 4 {ratio(o['p4'], f['p4'])}, ping {ratio(o['rtt'], f['rtt'])}")
    rr = res["rounds"]
    print(f"underlay, vintrel daemon and our engine alone: medians of {args.rounds} interleaved rounds; "
          "round by round:")
    for name, k in (("underlay", "underlay"), ("our engine alone", "engine")):
        per = "; ".join(f"{label} " + " ".join(ratio(x[m], y[m]) for x, y in zip(rr["ours"], rr[k]))
                        for m, label in (("ab", "a->b"), ("ba", "b->a"), ("rtt", "ping")))
        print(f"  vintrel / {name}: {per}")
    print()
    fp = [x for x in res["first_ping"] if x is not None]
    print("== Time from `vintrel up` to the first ping reply from a peer (3 machines joining) ==")
    if fp:
        print(f"first reply: median {statistics.median(fp):.2f} s, min {min(fp):.2f} s, max {max(fp):.2f} s"
              + ("" if len(fp) == len(res["first_ping"]) else f"; {len(res['first_ping']) - len(fp)} never answered"))
    else:
        print("no machine got a reply within 60 s")
    print("`vintrel up` itself returned after: " + ", ".join(f"{x:.2f} s" for x in res["up_returned"]))
    print()
    idle_max = max(res["idle"].values())
    print("== Resident memory of `vintrel daemon` ==")
    print(f"idle with 3 peers: {', '.join(f'{k} {v:.1f} MB' for k, v in res['idle'].items())} "
          f"(max {idle_max:.1f} MB; target at most {IDLE_TARGET_MB} MB: "
          f"{'met' if idle_max <= IDLE_TARGET_MB else 'NOT met'})")
    print(f"datagram flood on a's port ({res['flood_sent']} datagrams in 5 s): peak {res['flood_peak']:.1f} MB, "
          f"12 s later {res['after_flood']:.1f} MB (idle {res['idle']['a']:.1f} MB)")
    print(f"under load (iperf3 through it): peak {res['load']:.1f} MB, {ratio(res['load'], idle_max)} the idle size")
    if not args.skip_others:
        print()
        print("== Map application for 500 peers (bench/engine/engine_apply_bench) ==")
        print(apply_out, end="")
        print()
        print("== The engine's resident memory after bursts (bench/memory/memory_bench) ==")
        print(memory_out, end="")
        print()
        print("== WireGuard engine alone vs wireguard-go vs veth (bench/wireguard/bench.sh) ==")
        print(wg_out, end="")
        engine = wg_row(wg_out, "ours")
        if engine:
            print(f"full node / engine alone on veth (MTU 1420, no router between): a->b {ratio(o['ab'], engine[0])}, b->a {ratio(o['ba'], engine[1])}, "
                  f"-P 4 {ratio(o['p4'], engine[3])}, ping {ratio(o['rtt'], engine[2])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
