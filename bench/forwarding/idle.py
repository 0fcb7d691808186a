"""What idle connections through an exit node cost it. Run it through
bench/forwarding/idle.sh (root; builds what it needs).

A client ("c") and an exit node ("x") run the full node against the
development server; a web machine on the internet holds 198.51.100.10,
which the client may reach only through x, with a server that echoes and
keeps every connection open. The client opens N connections through x and
leaves them idle; x's resident memory and threads are read from /proc
before, with the connections idle, after one small exchange on each (idle
again), and after they closed.

    idle.py --build-dir DIR [--connections 1024]
"""

from __future__ import annotations

import argparse
import os
import platform
import resource
import socket
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench" / "mesh"))

import netrig  # noqa: E402
from benchkit import log, ready  # noqa: E402
from exit_world import WEB, exit_world  # noqa: E402
from mesh import wait_until  # noqa: E402

PORT = 9001
PYTHON = "/usr/bin/python3"
# Echoes what comes and holds every connection until its client ends it.
HOLD_SERVER = f"""
import asyncio, resource
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
async def conn(r, w):
    while data := await r.read(65536):
        w.write(data)
        await w.drain()
    w.close()
async def main():
    s = await asyncio.start_server(conn, {WEB!r}, {PORT}, backlog=4096)
    await s.serve_forever()
asyncio.run(main())
"""
SETTLE = 3.0


def status(pid: int) -> tuple[float, int]:
    """Resident MB and threads of a process."""
    rss, threads = 0.0, 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def exchange(s: socket.socket, payload: bytes) -> bool:
    s.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = s.recv(65536)
        if not chunk:
            return False
        got += chunk
    return got == payload


def main() -> int:
    ap = argparse.ArgumentParser(prog="bench/forwarding/idle.sh")
    ap.add_argument("--build-dir", type=Path, default=REPO / "build")
    ap.add_argument("--connections", type=int, default=1024)
    args = ap.parse_args()
    build = args.build_dir.resolve()
    if not ready(build, tools=()):
        return 1
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    print(f"Idle connections through an exit node: {os.cpu_count()} cores, kernel {platform.release()}, "
          f"{args.connections} connections", file=sys.stderr)
    rows: list[tuple[str, float, int]] = []
    with tempfile.TemporaryDirectory(prefix="vintrel-bench-") as tmp:
        work = Path(tmp)
        rig = netrig.Rig(work)
        try:
            mesh, x, c, web = exit_world(rig, work, settle=10)
            hold = web.ns.spawn([PYTHON, "-c", HOLD_SERVER], name="hold")
            web.ns.wait_port(PORT, proc=hold)
            if x.cli("set", "--advertise-exit-node").returncode != 0:
                raise SystemExit("bench: x can't offer itself as an exit node")

            def through() -> bool:
                try:
                    with c.m.ns.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                        s.settimeout(3)
                        s.connect((WEB, PORT))
                        return exchange(s, b"ping")
                except OSError:
                    return False
            wait_until(through, 60, "a connection through the exit node")
            time.sleep(SETTLE)
            rows.append(("before", *status(x.pid)))

            socks = []
            for i in range(args.connections):
                s = c.m.ns.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(15)
                s.connect((WEB, PORT))
                socks.append(s)
            time.sleep(SETTLE)
            rows.append((f"{len(socks)} idle connections", *status(x.pid)))

            ok = sum(exchange(s, b"x" * 1000) for s in socks)
            log(f"{ok} of {len(socks)} connections echoed 1000 bytes")
            time.sleep(SETTLE)
            rows.append(("after 1000 bytes each, idle again", *status(x.pid)))

            for s in socks:
                s.close()
            wait_until(lambda: status(x.pid)[1] <= rows[0][2] + 2, 30, "x's relay threads to end", interval=0.5)
            time.sleep(SETTLE)
            rows.append(("after they closed", *status(x.pid)))
            mesh.stop()
        finally:
            rig.close()

    print()
    print("== Exit node x: resident memory and threads ==")
    print(f"{'':<36} {'RSS MB':>8} {'threads':>8}")
    for label, rss, threads in rows:
        print(f"{label:<36} {rss:>8.1f} {threads:>8}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
