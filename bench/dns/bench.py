"""Queries per second and latency of the node's resolver under dnsperf,
side by side with dnsmasq answering the same names from a hosts file, in
one run on the loopback of a private network namespace (bench.sh makes it).

    bench.py --build-dir DIR [--seconds 10] [--clients 4] [--names 1000]
"""

from __future__ import annotations

import argparse
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DNSPERF = "/usr/bin/dnsperf"
DNSMASQ = "/usr/sbin/dnsmasq"
DOMAIN = "bench.test"


def addr_of(i: int) -> str:
    # The same addresses the bench server gives its names.
    return f"100.64.{i // 250}.{i % 250 + 1}"


def wait_answering(server: str, proc: subprocess.Popen, name: str) -> None:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"bench: {name} exited ({proc.returncode})")
        r = subprocess.run(["/usr/bin/dig", f"@{server}", f"n0.{DOMAIN}", "+short", "+tries=1", "+timeout=1"],
                           capture_output=True, text=True)
        if r.stdout.strip() == addr_of(0):
            return
        time.sleep(0.1)
    sys.exit(f"bench: {name} does not answer on {server}")


def dnsperf(server: str, queries: Path, seconds: int, clients: int) -> dict:
    r = subprocess.run([DNSPERF, "-s", server, "-p", "53", "-d", str(queries), "-l", str(seconds),
                        "-c", str(clients), "-T", str(clients), "-q", "200"],
                       capture_output=True, text=True, timeout=seconds + 60)
    out = r.stdout
    qps = re.search(r"Queries per second:\s+([\d.]+)", out)
    lat = re.search(r"Average Latency \(s\):\s+([\d.]+)", out)
    lost = re.search(r"Queries lost:\s+(\d+)", out)
    if not qps or not lat:
        sys.exit(f"bench: dnsperf against {server} printed no result:\n{out}\n{r.stderr}")
    return {"qps": float(qps.group(1)), "latency_us": float(lat.group(1)) * 1e6,
            "lost": int(lost.group(1)) if lost else 0}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--names", type=int, default=1000)
    a = ap.parse_args()
    ours_bin = Path(a.build_dir) / "bench" / "dns" / "vintrel-dns-bench-server"
    for p in (ours_bin, Path(DNSPERF), Path(DNSMASQ)):
        if not p.exists():
            sys.exit(f"bench: {p} is missing (build the project, or install dnsperf dnsmasq-base)")

    tmp = Path(tempfile.mkdtemp(prefix="dnsbench-"))
    hosts = tmp / "hosts"
    hosts.write_text("".join(f"{addr_of(i)} n{i}.{DOMAIN}\n" for i in range(a.names)))
    queries = tmp / "queries"
    order = list(range(a.names))
    random.Random(1).shuffle(order)
    queries.write_text("".join(f"n{i}.{DOMAIN} A\n" for i in order))

    ours_addr, theirs_addr = "127.0.0.1", "127.0.0.2"
    ours = subprocess.Popen([str(ours_bin), "--addr", ours_addr, "--port", "53", "--names", str(a.names),
                             "--domain", DOMAIN], stdout=subprocess.DEVNULL)
    theirs = subprocess.Popen([DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                               "--no-hosts", f"--addn-hosts={hosts}", f"--listen-address={theirs_addr}",
                               "--bind-interfaces", "--port=53", f"--local=/{DOMAIN}/", "--pid-file=",
                               "--user=root", "--log-facility=/dev/null"], stdout=subprocess.DEVNULL)
    try:
        wait_answering(ours_addr, ours, "vintrel-dns-bench-server")
        wait_answering(theirs_addr, theirs, "dnsmasq")
        print(f"DNS: {a.names} names, dnsperf with {a.clients} clients for {a.seconds} s each, loopback",
              flush=True)
        res = {}
        for name, server in (("vintrel resolver", ours_addr), ("dnsmasq", theirs_addr)):
            res[name] = dnsperf(server, queries, a.seconds, a.clients)
    finally:
        for p in (ours, theirs):
            p.terminate()
            p.wait(10)

    print(f"  {'server':<18} {'queries/s':>12} {'avg latency':>12} {'lost':>6}")
    for name, r in res.items():
        print(f"  {name:<18} {r['qps']:>12.0f} {r['latency_us']:>9.1f} us {r['lost']:>6}")
    o, t = res["vintrel resolver"], res["dnsmasq"]
    print(f"  ratio (vintrel / dnsmasq): rate {o['qps'] / t['qps']:.2f}x, latency {o['latency_us'] / t['latency_us']:.2f}x")


if __name__ == "__main__":
    main()
