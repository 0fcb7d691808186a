"""Throughput through an exit node, measured in one run. Run it through
bench/forwarding/bench.sh (root; builds what it needs).

A client ("c") and an exit node ("x") run the full node against the
development server; a web machine on the internet holds 198.51.100.10,
which the client may reach only through x. iperf3 measures c -> web and
web -> c in rounds that alternate between:
- stack: x offers itself as an exit node and its forwarding stack ends
  the connections and dials out through its own sockets;
- kernel: x does not offer (its stack diverts nothing, so the tunnel hands
  the packets to x's kernel), with IPv4 forwarding and masquerading on in
  x's namespace.
The medians and their ratio are printed, with the goal: the stack carries
at least 70 % of what kernel forwarding does.

    bench.py --build-dir DIR [--seconds 5] [--rounds 3]
"""

from __future__ import annotations

import os
import platform
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench" / "mesh"))

import netrig  # noqa: E402
from benchkit import bench_args, in_turn, iperf, log, medians, ready, rtt_ms  # noqa: E402
from exit_world import WEB, exit_world  # noqa: E402

GOAL = 0.70


def use_kernel(x, on: bool) -> None:
    """x forwards with its kernel (on) or with its forwarding stack (off)."""
    if on:
        x.m.ns.sysctl("net.ipv4.ip_forward", 1)
        x.m.ns.nft("table ip benchnat {\n"
                   "  chain post { type nat hook postrouting priority srcnat; policy accept;\n"
                   '    oifname "eth0" masquerade\n'
                   "  }\n"
                   "}\n")
        r = x.cli("set", "--advertise-exit-node=false")
    else:
        r = x.cli("set", "--advertise-exit-node")
    if r.returncode != 0:
        raise SystemExit(f"bench: vintrel set failed on x: {r.stdout}{r.stderr}")
    if not on:
        x.m.ns.run("/usr/sbin/nft", "delete", "table", "ip", "benchnat", check=False)
        x.m.ns.sysctl("net.ipv4.ip_forward", 0)
    time.sleep(5)  # the next map application takes the preferences


def main() -> int:
    args = bench_args("bench/forwarding/bench.sh", rounds=True).parse_args()
    build = args.build_dir.resolve()
    if not ready(build):
        return 1

    print(f"Forwarding benchmark: {os.cpu_count()} cores, kernel {platform.release()}, "
          f"{args.seconds} s per iperf3 run, {args.rounds} rounds", file=sys.stderr)
    runs: dict[str, list[dict]] = {"kernel": [], "stack": []}
    with tempfile.TemporaryDirectory(prefix="vintrel-bench-") as tmp:
        work = Path(tmp)
        rig = netrig.Rig(work)
        try:
            mesh, x, c, web = exit_world(rig, work, settle=40)
            log(f"c <-> x: {c.path_to(x)}")
            for i in range(args.rounds):
                for kind in in_turn(i, ("kernel", "stack")):
                    use_kernel(x, kind == "kernel")
                    v = {"up": iperf(c.m.ns, web.ns, WEB, args.seconds, False),
                         "down": iperf(c.m.ns, web.ns, WEB, args.seconds, True),
                         "rtt": rtt_ms(c.m.ns, WEB)}
                    runs[kind].append(v)
                    log(f"round {i + 1}, {kind}: c->web {v['up']:.2f} Gbit/s, web->c {v['down']:.2f} Gbit/s, "
                        f"ping {v['rtt']:.3f} ms")
            mesh.stop()
        finally:
            rig.close()

    med = medians(runs)
    print()
    print("== Through an exit node: forwarding stack vs kernel forwarding + masquerade ==")
    print(f"{'exit node':<34} {'c->web Gbit/s':>14} {'web->c Gbit/s':>14} {'ping ms':>9}")
    for label, k in (("kernel forwarding + masquerade", "kernel"), ("forwarding stack", "stack")):
        print(f"{label:<34} {med[k]['up']:>14.2f} {med[k]['down']:>14.2f} {med[k]['rtt']:>9.3f}")
    worst = 1.0
    for d in ("up", "down"):
        ratio = med["stack"][d] / med["kernel"][d] if med["kernel"][d] else 0.0
        worst = min(worst, ratio)
        print(f"stack / kernel, {'c->web' if d == 'up' else 'web->c'}: {ratio:.3f}")
    print(f"goal: at least {GOAL * 100:.0f} % of kernel forwarding: {'met' if worst >= GOAL else 'not met'} "
          f"(medians of {args.rounds} interleaved rounds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
