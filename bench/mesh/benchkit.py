"""What the mesh benchmarks share: their options, the rig's readiness,
iperf3 and ping runs, and rounds taken in turn with their medians. Imported
by bench/mesh/bench.py and the benchmarks of bench/filter and
bench/forwarding, under a name none of their own scripts has.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import netrig  # noqa: E402

IPERF = "/usr/bin/iperf3"
PING = "/usr/bin/ping"


def log(msg: str) -> None:
    print(f"  {msg}", file=sys.stderr, flush=True)


def iperf(client: netrig.Namespace, server: netrig.Namespace, addr: str, secs: int, reverse: bool = False,
          streams: int = 1, moved: list | None = None) -> float:
    """Gbit/s received in one iperf3 TCP run from client to addr (in server);
    with reverse, from the server to the client. The bytes received are
    appended to moved."""
    srv = server.spawn([IPERF, "-s", "-1", "-p", "5201"], name="iperf3-server")
    server.wait_port(5201, "tcp", proc=srv)
    r = client.run(IPERF, "-c", addr, "-p", "5201", "-t", secs, "-P", streams, "-J", *(["-R"] if reverse else []),
                   check=False, timeout=secs + 60)
    srv.stop(5)
    try:
        got = json.loads(r.stdout)["end"]["sum_received"]
        if moved is not None:
            moved.append(got["bytes"])
        return got["bits_per_second"] / 1e9
    except (ValueError, KeyError):
        log(f"iperf3 {addr} failed: {(r.stdout + r.stderr).strip()[-300:]}")
        return 0.0


def rtt_ms(ns: netrig.Namespace, addr: str) -> float:
    """Average round trip of the last 50 of 70 pings 20 ms apart: the first
    20 let the path settle, on every path alike (bench/wireguard/bench.sh
    says why)."""
    r = ns.run(PING, "-n", "-c", 70, "-i", 0.02, "-W", 1, addr, check=False, timeout=60)
    times = [float(line.split("time=")[1].split()[0]) for line in r.stdout.splitlines() if "time=" in line]
    return statistics.mean(times[20:]) if len(times) > 20 else 0.0


def in_turn(i: int, kinds):
    """The kinds in the order of round i: as given, then reversed, so no
    kind always runs right after the same other."""
    return list(kinds) if i % 2 == 0 else list(kinds)[::-1]


def medians(runs: dict) -> dict:
    """Per kind, the median of each figure over its rounds."""
    return {k: {m: statistics.median(r[m] for r in v) for m in v[0]} for k, v in runs.items()}


def bench_args(prog: str, rounds: bool = False) -> argparse.ArgumentParser:
    """The options every mesh benchmark takes."""
    ap = argparse.ArgumentParser(prog=prog)
    ap.add_argument("--build-dir", type=Path, default=REPO / "build")
    ap.add_argument("--seconds", type=int, default=5, help="length of each iperf3 run")
    if rounds:
        ap.add_argument("--rounds", type=int, default=3, help="runs of each kind, interleaved")
    return ap


def ready(build: Path, tools=(IPERF, PING)) -> bool:
    """Points the rig at the build; False (and says why) when the rig or a
    tool is missing."""
    os.environ["VINTREL_BUILD_DIR"] = str(build)
    reason = netrig.unavailable_reason()
    if reason:
        print(f"bench: {reason}", file=sys.stderr)
        return False
    for p in tools:
        if not os.access(p, os.X_OK):
            print(f"bench: {p} is missing: bash scripts/setup", file=sys.stderr)
            return False
    return True


def up_all(nodes) -> None:
    """`vintrel up` on every node, stopping the benchmark on a failure."""
    for n in nodes:
        r = n.up()
        if r.returncode != 0:
            raise SystemExit(f"bench: vintrel up failed on {n.name}: {r.stdout}{r.stderr}")
