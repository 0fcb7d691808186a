"""UDP echo for the end-to-end rig: answers each datagram with the sender's
address as seen here ("seen <ip> <port>") and logs it.

    udp_echo.py ADDR:PORT [[V6ADDR]:PORT ...]
"""

import selectors
import signal
import socket
import sys


def parse(arg: str) -> tuple[int, str, int]:
    host, _, port = arg.rpartition(":")
    if host.startswith("["):
        return socket.AF_INET6, host[1:-1], int(port)
    return socket.AF_INET, host, int(port)


def main(argv: list[str]) -> int:
    if not argv:
        print("usage: udp_echo.py ADDR:PORT [...]", file=sys.stderr)
        return 2
    sel = selectors.DefaultSelector()
    for arg in argv:
        family, host, port = parse(arg)
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((host, port))
        sel.register(s, selectors.EVENT_READ)
        print(f"listening on {arg}")
    print("ready")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            data, src = s.recvfrom(65535)
            local = s.getsockname()
            print(f"from {src[0]}:{src[1]} to {local[0]}:{local[1]}: {data[:64]!r}")
            s.sendto(f"seen {src[0]} {src[1]}".encode(), src)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
