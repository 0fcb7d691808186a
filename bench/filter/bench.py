"""The packet filter's cost, measured in one run. Run it through
bench/filter/bench.sh (root; builds what it needs).

Two machines run the full node against the development server; iperf3
measures the tunnel's throughput both ways, in rounds that alternate
between maps with no filter and maps with a 100-rule filter and flow logs
on both machines (99 rules that match nothing of the test, one that lets
iperf3 in, one for ICMP). The medians and their ratio are printed, with the
goal: the filter costs at most 10 %. Then filter_bench measures the filter's
layer alone (packets per second through it) for the same comparison.

    bench.py --build-dir DIR [--seconds 5] [--rounds 3]
"""

from __future__ import annotations

import json
import os
import platform
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench" / "mesh"))

import netrig  # noqa: E402
from benchkit import bench_args, in_turn, iperf, log, medians, ready, rtt_ms, up_all  # noqa: E402
from mesh import Mesh, wait_until  # noqa: E402

GOAL = 0.10
MESH_NET = "100.64.0.0/10"


def hundred_rules() -> dict:
    rules = []
    for i in range(98):
        rules.append({"src": [f"10.{i}.0.0/16"], "dst": [f"100.64.{100 + i}.0/24"],
                      "proto": "udp" if i % 3 == 0 else "tcp",
                      "ports": [[1000 + i, 1000 + i], [20000 + i, 20100 + i]]})
    rules.append({"src": [MESH_NET], "dst": [MESH_NET], "proto": "icmp", "ports": [[0, 65535]]})
    rules.append({"src": [MESH_NET], "dst": [MESH_NET], "proto": "tcp", "ports": [[5201, 5201]]})
    return {"rules": rules}


def set_filter(mesh: Mesh, nodes, on: bool) -> None:
    """Every machine's map with or without the filter; returns once each one
    has applied it and polls again."""
    mesh.ds.set_map({"filter": hundred_rules() if on else None, "flowLogs": on})
    for n in nodes:
        wait_until(lambda: (m := mesh.ds.machine(n.name))["lastRequest"].get("since") == m["version"], 30,
                   f"{n.name} holding the new map")


def filter_bench(build: Path) -> tuple[str, dict]:
    prog = build / "bench" / "filter" / "filter_bench"
    if not os.access(prog, os.X_OK):
        return f"{prog} is not built (Debian's libbenchmark-dev is needed)\n", {}
    r = subprocess.run([str(prog), "--benchmark_format=json"], capture_output=True, text=True, timeout=600)
    try:
        runs = json.loads(r.stdout)["benchmarks"]
    except (ValueError, KeyError):
        return f"filter_bench failed ({r.returncode}): {r.stderr.strip()[-500:]}\n", {}
    what = {
        "BM_Inbound/mode:0": "inbound, no filter",
        "BM_Inbound/mode:1": "inbound, answers to this side (reply tracking)",
        "BM_Inbound/mode:2": "inbound, judged by the rules (100)",
        "BM_Inbound/mode:3": "inbound, refused",
        "BM_Outbound/mode:0": "outbound, no filter",
        "BM_Outbound/mode:2": "outbound, noted and counted",
    }
    ns = {b["name"]: 1e9 / b["items_per_second"] for b in runs if b.get("items_per_second")}
    lines = [f"  {what.get(k, k):<48} {v:8.1f} ns per packet" for k, v in ns.items()]
    return "\n".join(lines) + "\n", ns


def main() -> int:
    args = bench_args("bench/filter/bench.sh", rounds=True).parse_args()
    build = args.build_dir.resolve()
    if not ready(build):
        return 1

    print(f"Filter benchmark: {os.cpu_count()} cores, kernel {platform.release()}, "
          f"{args.seconds} s per iperf3 run, {args.rounds} rounds", file=sys.stderr)
    runs: dict[str, list[dict]] = {"none": [], "filter": []}
    flow_reports = 0
    with tempfile.TemporaryDirectory(prefix="vintrel-bench-") as tmp:
        work = Path(tmp)
        rig = netrig.Rig(work)
        try:
            mesh = Mesh(rig, work, map_hold=5)
            a, b = mesh.add("a"), mesh.add("b")
            up_all((a, b))
            mesh.wait_connected(timeout=60, settle=40)
            log(f"a <-> b: {a.path_to(b)}")
            for i in range(args.rounds):
                for kind in in_turn(i, ("none", "filter")):
                    set_filter(mesh, (a, b), kind == "filter")
                    a.ping(b, count=3)
                    v = {"ab": iperf(a.m.ns, b.m.ns, b.mesh_ip, args.seconds, False),
                         "ba": iperf(a.m.ns, b.m.ns, b.mesh_ip, args.seconds, True),
                         "rtt": rtt_ms(a.m.ns, b.mesh_ip)}
                    runs[kind].append(v)
                    log(f"round {i + 1}, {kind}: a->b {v['ab']:.2f} Gbit/s, b->a {v['ba']:.2f} Gbit/s, "
                        f"ping {v['rtt']:.3f} ms")
            flow_reports = len(mesh.ds.machine("b").get("flows") or [])
            mesh.stop()
        finally:
            rig.close()

    log("filter_bench: the filter's layer alone")
    layer_out, layer = filter_bench(build)

    med = medians(runs)
    print()
    print("== Tunnel throughput between two full nodes, 100-rule filter and flow logs vs no filter ==")
    print(f"{'maps':<34} {'a->b Gbit/s':>12} {'b->a Gbit/s':>12} {'ping ms':>9}")
    for label, k in (("no filter", "none"), ("100 rules + flow logs", "filter")):
        print(f"{label:<34} {med[k]['ab']:>12.2f} {med[k]['ba']:>12.2f} {med[k]['rtt']:>9.3f}")
    worst = 0.0
    for d in ("ab", "ba"):
        ratio = med["filter"][d] / med["none"][d] if med["none"][d] else 0.0
        worst = max(worst, 1 - ratio)
        print(f"filter / no filter, {'a->b' if d == 'ab' else 'b->a'}: {ratio:.3f} ({(1 - ratio) * 100:+.1f} % cost)")
    print(f"goal: at most {GOAL * 100:.0f} % cost: {'met' if worst <= GOAL else 'not met'} "
          f"(medians of {args.rounds} interleaved rounds; {flow_reports} flow reports reached the server from b)")
    print()
    print("== The filter's layer alone (batches of 128 packets of 1240 bytes) ==")
    print(layer_out, end="")
    if layer.get("BM_Inbound/mode:0") is not None and layer.get("BM_Inbound/mode:2"):
        print(f"  per packet the filter adds {layer['BM_Inbound/mode:2'] - layer['BM_Inbound/mode:0']:.1f} ns inbound "
              f"(rules), {layer.get('BM_Outbound/mode:2', 0) - layer.get('BM_Outbound/mode:0', 0):.1f} ns outbound")
    return 0


if __name__ == "__main__":
    sys.exit(main())
