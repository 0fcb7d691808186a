"""The development coordination server for end-to-end tests.

    ds = Devserver.start(workdir=tmp_path)             # HTTPS on 127.0.0.1
    ds = Devserver.start(ns=m.ns, listen=f"{m.ip}:0", workdir=tmp_path)
    ds = Devserver.start(workdir=tmp_path, relay_listen="127.0.0.1:0", stun=["127.0.0.1:0"])
    ds.relay_url, ds.stun_servers   # the in-process relay and STUN servers the maps name
    key = ds.add_auth_key()
    env = ds.node_env()      # SSL_CERT_FILE for a node that must trust it
    ds.approve("my-host"); ds.expire("my-host"); ds.remove("my-host")
    ds.set_features(["remote-desktop"]); ds.set_relay(url, ticket); ds.set_stun([...])
    ds.set_certs(validity=29 * 86400); ds.cert_ca       # node certificates and their authority
    tid = ds.power_task("pc", "wake", macs=[...], networks=[...]); ds.power(tid)
    ds.fault("silent", path="/machine/map", count=1); ds.clear_faults()
    ds.requests(path="/machine/map")
    ds.stop()

It prints one JSON line at start ({"url", "control", "token", "caFile",
"relay", "stun", ...});
the control API under /control/ needs that token as a bearer token. Inside a
namespace of the rig, the server is started there and the control calls are
made from that namespace too.
"""

from __future__ import annotations

import json
import os
import select
import ssl
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import netrig

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent


class DevserverError(Exception):
    """A control call failed, or the server did not start. Suites let it
    fail the test: a server that does not start is a fault, never a skip."""


def binary() -> Path:
    """$VINTREL_DEVSERVER, else <build>/devserver/vintrel-devserver."""
    env = os.environ.get("VINTREL_DEVSERVER")
    if env:
        return Path(env)
    build = Path(os.environ.get("VINTREL_BUILD_DIR") or REPO / "build")
    path = build / "devserver" / "vintrel-devserver"
    if not os.access(path, os.X_OK):
        raise DevserverError(f"{path} is not built: build the project first (ninja -C {build})")
    return path


def _duration(v) -> str | None:
    if v is None:
        return None
    return v if isinstance(v, str) else f"{int(v * 1000)}ms"


class Devserver:
    def __init__(self, info: dict, proc, ns=None, workdir: Path | None = None):
        self.info = info
        self.url: str = info["url"]
        self.control_url: str = info["control"]
        self.token: str = info["token"]
        self.ca_file: str = info.get("caFile") or ""
        self.cert_ca: str = info.get("certCa") or ""  # the authority of node certificates
        self.relay_url: str = info.get("relay") or ""  # the relay run in the same process
        self.stun_servers: list[str] = info.get("stun") or []
        self.proc = proc  # netrig.Proc inside a namespace, else subprocess.Popen
        self.ns = ns
        self.workdir = workdir
        self._ssl = ssl.create_default_context(cafile=self.ca_file) if self.ca_file else None

    # -- lifetime ----------------------------------------------------------------

    @classmethod
    def start(cls, workdir: Path, ns=None, *, listen: str | None = None, plain: bool = False,
              state: str | Path | None = None, domain: str | None = None, tls_dir: str | Path | None = None,
              tls_names=(), url: str | None = None, map_hold=None, login_hold=None, login_ttl=None,
              online_window=None, relay_listen: str | None = None, relay_secret: str | None = None,
              stun=(), extra_args=(), timeout: float = 10) -> "Devserver":
        """Starts the server (in the rig namespace ns when given) and waits for its
        URL line. Durations are seconds (float) or texts like "500ms".

        relay_listen ("ip:port", port 0 picks one) also runs the development
        relay in the same process, over TLS with the server's test CA (plain
        with plain=True, on loopback only), its tickets made with relay_secret
        (random when None); stun ("ip:port" each) runs STUN servers there. Every
        map names them from the start."""
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        argv = [str(binary()), "--listen", listen or ("0.0.0.0:0" if ns is not None else "127.0.0.1:0")]
        if plain:
            argv.append("--plain")
        else:
            argv += ["--tls-dir", str(tls_dir or workdir / "devserver-tls")]
        for flag, value in (("--state", state), ("--domain", domain), ("--url", url),
                            ("--map-hold", _duration(map_hold)), ("--login-hold", _duration(login_hold)),
                            ("--login-ttl", _duration(login_ttl)),
                            ("--online-window", _duration(online_window)),
                            ("--relay-listen", relay_listen), ("--relay-secret", relay_secret)):
            if value is not None:
                argv += [flag, str(value)]
        for n in tls_names:
            argv += ["--tls-name", n]
        for addr in stun:
            argv += ["--stun", addr]
        argv += list(extra_args)

        if ns is not None:
            proc = ns.spawn(argv, name="devserver")
            try:
                line = proc.wait_for_line(r'^\{"url":.*\}$', timeout=timeout).group(0)
            except netrig.RigError as e:
                raise DevserverError(f"devserver did not start: {e}") from None
            return cls(json.loads(line), proc, ns, workdir)

        log = open(workdir / "devserver.log", "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([proc.stdout], [], [], max(left, 0))
            if not ready:
                proc.kill()
                raise DevserverError(f"devserver printed no URL within {timeout}s; see {workdir / 'devserver.log'}")
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                code = proc.wait()
                err = (workdir / "devserver.log").read_text(errors="replace").strip()
                raise DevserverError(f"devserver exited ({code}) before printing its URL: {err}")
            line += chunk
        return cls(json.loads(line.decode().splitlines()[0]), proc, None, workdir)

    def stop(self, timeout: float = 5) -> int:
        if self.ns is not None:
            return self.proc.stop(timeout)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def node_env(self) -> dict:
        """Environment for a node that must trust this server's certificate."""
        return {"SSL_CERT_FILE": self.ca_file} if self.ca_file else {}

    # -- raw HTTP ----------------------------------------------------------------

    def request(self, method: str, path: str, body=None, headers: dict | None = None,
                timeout: float = 30, raw: bool = False) -> tuple[int, object, dict]:
        """(status, decoded JSON or text, headers) of one request to this server;
        the body's bytes as they came with raw."""
        data = None
        hdrs = dict(headers or {})
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=hdrs)

        def call():
            try:
                with urllib.request.urlopen(req, timeout=timeout, context=self._ssl) as r:
                    return r.status, r.read(), dict(r.headers)
            except urllib.error.HTTPError as e:
                return e.code, e.read(), dict(e.headers)

        status, body_bytes, got = self.ns.call(call) if self.ns is not None else call()
        if raw:
            return status, body_bytes, got
        text = body_bytes.decode(errors="replace")
        try:
            return status, json.loads(text), got
        except ValueError:
            return status, text, got

    def node_call(self, path: str, body: dict, token: str | None = None, timeout: float = 30):
        """A node's POST: (status, answer)."""
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        status, answer, _ = self.request("POST", path, body, headers, timeout)
        return status, answer

    def control(self, method: str, path: str, body=None):
        status, answer, _ = self.request(method, "/control" + path, body,
                                         {"Authorization": f"Bearer {self.token}"})
        if status >= 300:
            msg = answer.get("error") if isinstance(answer, dict) else answer
            raise DevserverError(f"{method} /control{path}: {status}: {msg}")
        return answer

    # -- control API -------------------------------------------------------------

    def configure(self, map_hold=None, login_hold=None, login_ttl=None, online_window=None) -> dict:
        """Changes hold times and windows (seconds) while running."""
        body = {}
        for key, v in (("mapHoldMs", map_hold), ("loginHoldMs", login_hold),
                       ("loginTtlMs", login_ttl), ("onlineWindowMs", online_window)):
            if v is not None:
                body[key] = int(v * 1000)
        return self.control("POST", "/config", body)

    def state(self) -> dict:
        return self.control("GET", "/state")

    def add_auth_key(self, key: str | None = None, user: str | None = None, reusable: bool = True,
                     approved: bool = True, expires_in: float | None = None) -> str:
        body = {"reusable": reusable, "approved": approved}
        if key:
            body["key"] = key
        if user:
            body["user"] = user
        if expires_in is not None:
            body["expiresInMs"] = int(expires_in * 1000)
        return self.control("POST", "/authkeys", body)["key"]

    def logins(self) -> list[dict]:
        return self.control("GET", "/logins")["logins"]

    def approve_login(self, ref: str, user: str | None = None) -> dict:
        """Approves a sign-in by its id or its authUrl; returns {"id", "machine"}."""
        login_id = ref.rstrip("/").rsplit("/", 1)[-1]
        return self.control("POST", f"/logins/{login_id}/approve", {"user": user} if user else {})

    def expire_login(self, ref: str) -> None:
        login_id = ref.rstrip("/").rsplit("/", 1)[-1]
        self.control("POST", f"/logins/{login_id}/expire")

    def machines(self) -> list[dict]:
        return self.control("GET", "/machines")["machines"]

    def machine(self, ref: str) -> dict:
        """A machine by id, name or node key."""
        return self.control("GET", f"/machines/{ref}")

    def approve(self, ref: str) -> dict:
        return self.control("POST", f"/machines/{ref}/approve")

    def remove(self, ref: str) -> None:
        self.control("POST", f"/machines/{ref}/remove")

    def expire(self, ref: str) -> dict:
        return self.control("POST", f"/machines/{ref}/expire")

    def set_features(self, features: list[str], machine: str | None = None) -> None:
        """The network's feature strings, or one machine's own (added to the network's)."""
        if machine:
            self.control("POST", f"/machines/{machine}/features", {"features": features})
        else:
            self.control("POST", "/features", {"features": features})

    def set_routes(self, machine: str, routes: list[str]) -> None:
        """The prefixes a machine serves, as every map shows it."""
        self.control("POST", f"/machines/{machine}/routes", {"routes": routes})

    def set_relay(self, url: str, ticket: str = "", machine: str | None = None, secret: str | None = None) -> None:
        """The relay in the maps (url "" removes it); per machine when given.
        With the relay's secret instead of a ticket, every machine gets a ticket
        made for its own node key."""
        relay = {"url": url, "secret": secret} if secret is not None else {"url": url, "ticket": ticket}
        if machine:
            self.set_map({"relay": relay if url else None}, machine=machine)
        else:
            self.control("POST", "/relay", relay)

    def set_stun(self, servers: list[str]) -> None:
        self.control("POST", "/stun", {"servers": servers})

    def set_map(self, fields: dict, machine: str | None = None) -> None:
        """Map fields ("dns", "filter", "services", ...) for every map or one
        machine's; a None value removes the field."""
        path = f"/machines/{machine}/map" if machine else "/map"
        self.control("POST", path, fields)

    def set_apps(self, apps: list[dict]) -> None:
        """The workspace's apps: [{id, name, domains, connectors: [machine, ...]}];
        connectors get them as duties, every map the addresses they report."""
        self.control("POST", "/apps", {"apps": apps})

    def set_certs(self, validity: float | None = None, pending_polls: int | None = None,
                  fail: str | None = None) -> dict:
        """How node certificates are issued: validity (seconds), polls a job
        stays pending, and a failure text for every job ("" for none)."""
        body = {}
        if validity is not None:
            body["validityMs"] = int(validity * 1000)
        if pending_polls is not None:
            body["pendingPolls"] = pending_polls
        if fail is not None:
            body["fail"] = fail
        return self.control("POST", "/certs", body)

    def power_task(self, machine: str, kind: str, **fields) -> str:
        """A wake or restart task for a machine (fields: target, macs, networks,
        entry, entryName); the machine finds "<kind>:<id>" in its features."""
        return self.control("POST", "/power", {"machine": machine, "kind": kind, **fields})["id"]

    def power(self, task_id: str) -> dict:
        """A power task with its fetch count and reported result (None until reported)."""
        return self.control("GET", f"/power/{task_id}")

    def set_peer(self, machine: str, fields: dict) -> None:
        """Fields of a machine's record in every map ("remoteId", "lockSig", ...)."""
        self.control("POST", f"/machines/{machine}/peer", fields)

    def set_hostile(self, machine: str, fields: dict | None) -> None:
        """Hostile maps: fields put over the machine's map answers as they
        stand ("version", "self" included; a dict for "self" is merged into
        its record). None clears them all."""
        if fields is None:
            self.control("DELETE", f"/machines/{machine}/hostile")
        else:
            self.control("POST", f"/machines/{machine}/hostile", fields)

    def fault(self, mode: str, path: str = "*", status: int | None = None, delay: float | None = None,
              count: int | None = None) -> int:
        """Makes requests misbehave: mode "silent" (never answer), "slow" (delay
        seconds, then answer), "error" (status, 500 by default, JSON error),
        "html" (an HTML error page, 502 by default) or "drop" (close without an
        answer); path is exact, a prefix ending in "*", or "*"; count limits it
        to the next requests. Returns the fault's id."""
        body = {"mode": mode, "path": path}
        if status is not None:
            body["status"] = status
        if delay is not None:
            body["delayMs"] = int(delay * 1000)
        if count is not None:
            body["count"] = count
        return self.control("POST", "/faults", body)["id"]

    def clear_faults(self) -> None:
        self.control("DELETE", "/faults")

    def requests(self, path: str | None = None, since: int = 0) -> list[dict]:
        """Requests received (outside the control API), oldest first: seq, time,
        method, path, query, remote, headers ([name, value] pairs, Authorization
        masked), body (JSON when it parsed), status (0: no answer), fault."""
        q = f"?since={since}" + (f"&path={urllib.request.quote(path, safe='')}" if path else "")
        return self.control("GET", "/requests" + q)["requests"]

    def clear_requests(self) -> None:
        self.control("DELETE", "/requests")

    def wait_for(self, predicate, timeout: float = 10, interval: float = 0.1, what: str = "condition"):
        """Polls predicate() until it returns something true; that value."""
        return netrig.wait_until(predicate, timeout, what, interval, error=DevserverError)


__all__ = ["Devserver", "DevserverError", "binary"]
