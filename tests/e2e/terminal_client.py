"""The dashboard's side of a remote terminal session, for tests: it dials
the development server's GET /control/terminal/{id} with the upgrade
"velmora-terminal", and the server relays its frames to the node that
dialled /machine/terminal/{id} for the same id.

    t = TerminalClient.open(ds, "s1")     # waits for the 101 answer
    t.start(cols=100, rows=30)            # the start frame
    t.type("stty size; exit 3\n")         # a data frame
    out, code, error = t.until_exit()     # output up to the exit frame
    t.close()

Frames: a type byte, a big-endian u32 length, the payload (1 start JSON,
2 data, 3 resize, 4 exit JSON, 5 keep-alive).
"""

from __future__ import annotations

import json
import re
import socket
import ssl
import struct
import time
import urllib.parse

START, DATA, RESIZE, EXIT, KEEPALIVE = 1, 2, 3, 4, 5


class TerminalClient:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    @classmethod
    def open(cls, ds, session_id: str, timeout: float = 30) -> "TerminalClient":
        u = urllib.parse.urlsplit(ds.url)
        host, port = u.hostname, u.port or 443

        def dial():
            raw = socket.create_connection((host, port), timeout=timeout)
            if u.scheme == "https":
                ctx = ssl.create_default_context(cafile=ds.ca_file)
                return ctx.wrap_socket(raw, server_hostname=host)
            return raw

        s = ds.ns.call(dial) if ds.ns is not None else dial()
        s.settimeout(timeout)
        req = (f"GET /control/terminal/{urllib.parse.quote(session_id, safe='')} HTTP/1.1\r\n"
               f"Host: {u.netloc}\r\nAuthorization: Bearer {ds.token}\r\n"
               "Upgrade: velmora-terminal\r\nConnection: Upgrade\r\n\r\n")
        s.sendall(req.encode())
        c = cls(s)
        head = c._read_until(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        if not re.match(r"HTTP/1\.1 101 ", status):
            raise AssertionError(f"terminal upgrade refused: {head!r}")
        return c

    def _fill(self) -> bool:
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _read_until(self, sep: bytes) -> bytes:
        while sep not in self.buf:
            if not self._fill():
                raise EOFError("connection ended")
        head, _, self.buf = self.buf.partition(sep)
        return head

    def _read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self._fill():
                raise EOFError("connection ended")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, kind: int, payload: bytes = b"") -> None:
        self.sock.sendall(struct.pack(">BI", kind, len(payload)) + payload)

    def start(self, user: str = "ann@example.com", cols: int = 80, rows: int = 24) -> None:
        self.send(START, json.dumps({"user": user, "cols": cols, "rows": rows}).encode())

    def type(self, text: str) -> None:
        self.send(DATA, text.encode())

    def resize(self, cols: int, rows: int) -> None:
        self.send(RESIZE, struct.pack(">HH", cols, rows))

    def frame(self, timeout: float = 30) -> tuple[int, bytes] | None:
        """The next frame other than a keep-alive; None when the connection
        ended; TimeoutError when nothing whole came in time."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 5:
                kind, n = struct.unpack(">BI", self.buf[:5])
                if len(self.buf) >= 5 + n:
                    payload, self.buf = self.buf[5:5 + n], self.buf[5 + n:]
                    if kind == KEEPALIVE:
                        continue
                    return kind, payload
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no whole frame in time")
            self.sock.settimeout(left)
            try:
                if not self._fill():
                    return None
            except TimeoutError:
                raise
            except (ConnectionError, ssl.SSLError, OSError):
                return None

    def read_until(self, pattern: str, timeout: float = 30) -> str:
        """Output until it matches pattern; AssertionError when it doesn't in time."""
        out = ""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, out):
            try:
                f = self.frame(max(deadline - time.monotonic(), 0.01))
            except TimeoutError:
                f = None
            if f is None:
                raise AssertionError(f"no {pattern!r} in the terminal's output: {out!r}")
            if f[0] == DATA:
                out += f[1].decode(errors="replace")
        return out

    def until_exit(self, timeout: float = 30) -> tuple[str, dict | None]:
        """(output, the exit frame's JSON or None when the connection ended without one)."""
        out = ""
        while True:
            f = self.frame(timeout)
            if f is None:
                return out, None
            if f[0] == DATA:
                out += f[1].decode(errors="replace")
            elif f[0] == EXIT:
                return out, json.loads(f[1])

    def ended(self, timeout: float = 15) -> bool:
        """True when the connection ends within timeout (frames before that are dropped)."""
        deadline = time.monotonic() + timeout
        try:
            while self.frame(max(deadline - time.monotonic(), 0.01)) is not None:
                pass
            return True
        except TimeoutError:
            return False

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass
