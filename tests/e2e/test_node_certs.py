"""Node certificates end to end: `vintrel cert` against the development
server's certificate authority, checked with openssl, and the control loop
renewing a certificate that is close to its end.

The node runs the loop's test driver (vintrel-loop-test), whose clock moves
on by 61 s at each SIGUSR1, so the renewal's first check comes at once."""

import os
import signal
import stat
from pathlib import Path

import pytest

import netrig
from devserver import Devserver

OPENSSL = "/usr/bin/openssl"
ENV = "/usr/bin/env"
DAY = 86400
NAME = "alpha.vintrel.test"


def vintrel() -> Path:
    return netrig.program("cmd", "vintrel", "vintrel")


def loop_driver() -> Path:
    return netrig.program("internal", "client", "vintrel-loop-test")


@pytest.fixture
def net(topo, tmp_path):
    vintrel(), loop_driver()  # a missing program fails here, before any namespace exists
    assert os.access(OPENSSL, os.X_OK), "needs openssl: run scripts/setup"
    server, a = topo.add("server"), topo.add("a")
    ds = Devserver.start(tmp_path / "ds", ns=server.ns, listen=f"{server.ip}:0")
    state = tmp_path / "state-a"
    node = a.ns.spawn([loop_driver(), "-state", state, "-jump", "61s", "-server", ds.url,
                       "-auth-key", ds.add_auth_key(), "-hostname", "alpha"], name="loop", env=ds.node_env())
    node.wait_for_line(r"^apply: version=", timeout=15)
    yield a, ds, node, state
    ds.stop()


def cert_cmd(a, ds, state: Path, *flags):
    return a.ns.run(ENV, f"SSL_CERT_FILE={ds.ca_file}", vintrel(), "cert", "--state-dir", state, *flags,
                    check=False, timeout=60)


def public_key(*argv) -> str:
    return netrig._run([OPENSSL, *map(str, argv)]).stdout


def test_certificate_verifies_and_is_renewed_near_its_end(net, tmp_path):
    a, ds, node, state = net
    ds.set_certs(validity=29 * DAY, pending_polls=2)
    key_copy = tmp_path / "copies" / "alpha.key"
    r = cert_cmd(a, ds, state, "--key-file", key_copy)
    assert r.returncode == 0, r.stderr
    crt, key = state / "certs" / f"{NAME}.crt", state / "certs" / f"{NAME}.key"
    assert r.stdout == (f"Certificate: {crt}\nKey:         {key}\nIt renews automatically while vintrel runs. "
                        "Certificates are public record (certificate transparency), so this machine's name is too.\n")
    assert "waiting for the certificate authority\u2026" in r.stderr

    # The devserver's authority vouches for it, for this machine's name, and for our key.
    v = netrig._run([OPENSSL, "verify", "-CAfile", ds.cert_ca, crt], check=False)
    assert v.returncode == 0 and v.stdout.strip() == f"{crt}: OK", v.stdout + v.stderr
    assert f"DNS:{NAME}" in netrig._run([OPENSSL, "x509", "-in", crt, "-noout", "-ext", "subjectAltName"]).stdout
    assert public_key("x509", "-in", crt, "-noout", "-pubkey") == public_key("pkey", "-in", key, "-pubout")
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert key_copy.read_bytes() == key.read_bytes() and stat.S_IMODE(key_copy.stat().st_mode) == 0o600
    assert not (tmp_path / "copies" / "alpha.crt").exists()

    # 29 days left: the loop's first renewal check (60 s after it started) renews it.
    ds.set_certs(validity=90 * DAY, pending_polls=0)
    since = node.mark()
    node.signal(signal.SIGUSR1)
    node.wait_for_line(rf"renewed the certificate for {NAME}", timeout=20, since=since)
    assert netrig._run([OPENSSL, "x509", "-in", crt, "-noout", "-checkend", str(80 * DAY)], check=False).returncode == 0
    assert public_key("x509", "-in", crt, "-noout", "-pubkey") == public_key("pkey", "-in", key, "-pubout")


def test_refused_certificate_writes_nothing(net):
    a, ds, node, state = net
    ds.set_certs(fail="the authority is down")
    r = cert_cmd(a, ds, state)
    assert r.returncode == 1
    assert r.stderr.endswith("vintrel: certificate: the authority is down\n"), r.stderr
    assert not (state / "certs" / f"{NAME}.crt").exists()
