"""Release updates end to end: the node (built with the development
server's test release key) checks the releases the server publishes under
/download, refuses what isn't the maker's or is older than itself, removes a
download whose checksum fails, refuses an installer that isn't the version
its release announces (and offers that release no more), and starts a good
installer with "--update" detached from itself: the installer's marker
appears after the service stopped."""

import base64
import hashlib
import json
import os
import platform
import time

import pytest

import netrig
from mesh import Mesh, wait_until
from test_daemon_localapi import Service

ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), "unknown")
PLATFORM = f"linux-{ARCH}"
CURRENT = "0.8.23"
FOREIGN_SEED = base64.b64encode(bytes(range(32))).decode()


def release_program():
    return netrig.program("cmd", "vintrel", "vintrel-release-test")


def publish(ds, version, name, content: bytes, digest_of: bytes | None = None, sign_seed=None):
    """A manifest for this platform naming one file, signed by the server's
    test key (or sign_seed), with the digest of digest_of (default content)."""
    manifest = {"version": version, "released": "2024-05-01T12:00:00Z",
                "files": {PLATFORM: {"name": name, "sha256": hashlib.sha256(digest_of or content).hexdigest(),
                                     "size": len(content)}}}
    body = {"manifest": json.dumps(manifest), "files": {f"{version}/{name}": base64.b64encode(content).decode()}}
    if sign_seed:
        body["signSeed"] = sign_seed
    ds.control("POST", "/release", body)


def update_status(svc, method="GET"):
    r = svc.curl("/localapi/v0/update", method=method)
    assert r["status"] == (202 if method == "POST" else 200), r
    return json.loads(r["body"])


def snapshot_update(svc):
    return svc.snapshot().get("update") or {}


@pytest.fixture
def node(rig, tmp_path):
    mesh = Mesh(rig, tmp_path)
    n = mesh.add("a", start=False)
    n.service = Service(n.m.ns, n.state_dir, env=mesh.ds.node_env(), program=release_program())
    assert n.up().returncode == 0
    wait_until(lambda: n.snapshot().get("backendState") == "Running", 30, "the node running")
    yield mesh, n
    mesh.stop()


def test_refusals(node):
    mesh, n = node
    svc, ds = n.service, mesh.ds

    publish(ds, "0.9.0", "vintrel-setup", b"#!/bin/sh\n", sign_seed=FOREIGN_SEED)
    st = update_status(svc)
    assert st["state"] == "error" and st["error"] == "the release isn't signed by the release key", st
    assert st["current"] == CURRENT and "latest" not in st

    publish(ds, "0.8.22", "vintrel-setup", b"#!/bin/sh\n")
    st = update_status(svc)
    assert st["error"] == "the release manifest offers 0.8.22, older than this build (0.8.23)", st
    assert st["available"] is False
    update_status(svc, "POST")
    wait_until(lambda: snapshot_update(svc).get("state") == "error", 30, "the refused install")
    assert not ds.requests(path="/download/0.8.22/vintrel-setup"), "an older release is never downloaded"

    # A file that isn't the one the manifest names is removed, and says so.
    publish(ds, "0.9.0", "vintrel-setup", b"#!/bin/sh\necho tampered\n", digest_of=b"#!/bin/sh\necho original\n")
    st = update_status(svc)
    assert st["latest"] == "0.9.0" and st["available"] is True, st
    update_status(svc, "POST")
    wait_until(lambda: snapshot_update(svc).get("error"), 30, "the failed install")
    st = snapshot_update(svc)
    assert st["state"] == "error" and st["error"] == "vintrel-setup doesn't match the release (checksum)", st
    folder = n.state_dir / "update"
    assert not folder.exists() or not os.listdir(folder), os.listdir(folder)
    assert svc.proc.running, "nothing was started"

    # The same build published under a higher number: its installer says
    # so when asked, and is never started.
    marker = n.state_dir / "started"
    publish(ds, "0.9.0", "vintrel-setup",
            f'#!/bin/sh\n[ "$1" = --version ] && echo "VelmoraSetup {CURRENT}" && exit\ntouch {marker}\n'.encode())
    assert update_status(svc)["available"] is True
    update_status(svc, "POST")
    why = (f"release 0.9.0 carries the installer of version {CURRENT}: "
           "publish the installer of a 0.9.0 build instead")
    wait_until(lambda: snapshot_update(svc).get("error") == why, 30, "the refused installer")
    assert snapshot_update(svc) == {"current": CURRENT, "available": False, "state": "error", "error": why}
    assert update_status(svc) == snapshot_update(svc), "a check doesn't offer it again"
    assert f"update: {why}" in svc.proc.output()
    assert (n.state_dir / "update.log").read_text().splitlines()[-1].endswith(f" not updating to 0.9.0: {why}")
    assert not marker.exists() and svc.proc.running
    assert not os.listdir(folder), os.listdir(folder)


def test_signed_release_installs(node, tmp_path):
    mesh, n = node
    svc, ds = n.service, mesh.ds
    pid = svc.proc.pid
    marker = tmp_path / "installed"
    # Stands in for the installer: stops the service, waits for its end,
    # then leaves its marker.
    installer = f"""#!/bin/sh
[ "$1" = --version ] && echo "VelmoraSetup 0.9.0" && exit
[ "$1" = --update ] || exit 2
kill -TERM {pid}
while [ -d /proc/{pid} ] && [ "$(cut -d' ' -f3 /proc/{pid}/stat)" != Z ]; do sleep 0.1; done
echo "installed after the service stopped" > {marker}.tmp
mv {marker}.tmp {marker}
""".encode()
    publish(ds, "0.9.0", "vintrel-setup", installer)
    st = update_status(svc)
    assert st["available"] is True and st["latest"] == "0.9.0", st
    st = update_status(svc, "POST")
    assert st["current"] == CURRENT
    wait_until(lambda: marker.exists(), 60, "the installer's marker")
    assert marker.read_text() == "installed after the service stopped\n"
    assert not svc.proc.running, "the service was stopped by the installer"
    assert (n.state_dir / "update" / "vintrel-setup").read_bytes() == installer
    assert "update: installing 0.9.0" in svc.proc.output()
