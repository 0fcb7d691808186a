# Takes: systemd
"""The README's update guide ("Updates from the development server") as a
user follows it, under a real systemd (systemd-ns):

- its build commands configure new build folders that ninja can build the
  installer in, with the server's key and the newer version;
- the installer of the first build installs, the machine joins the server
  (trusting its authority as the README says), the newer build's installer
  is published with the server guide's own step, the server restarts on its
  --state, and "Update" (the app's call) ends with the newer version
  running and nothing more offered;
- the issue the guide used to lead to: the same build published under a
  higher number is refused before it runs, says why in the status,
  update.log and the service's log, and is offered no more.

The build folders are configured for real, but not built: the installers
are this build's programs, with the version of the guide's second build
written into their version field (base/version.h), as that build would
have it. Followed by hand in new folders, the guide builds them for real."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import netrig
from devserver import Devserver
from test_devserver_guide import run_step
from test_setup_first_steps import readme_block
from test_setup_install import OPT, STATE, add_user, ok, packed, stripped, systemd  # noqa: F401

GUIDE = "### Updates from the development server"
CMAKE = "/usr/bin/cmake"
NINJA = "/usr/bin/ninja"
FIRST = "0.8.23"


def guide_blocks() -> list[str]:
    """The indented command blocks of the update guide, in order."""
    text = (netrig.REPO / "README.md").read_text().split(f"\n{GUIDE}\n", 1)[1].split("\n#", 1)[0]
    return ["\n".join(line[4:] for line in m.group(0).splitlines())
            for m in re.finditer(r"^(?:    \S.*\n)+", text, re.M)]


def test_the_guide_configures_build_folders_ninja_builds_the_installer_in(tmp_path):
    """Each cmake line of the guide, in a new folder: ninja then knows how
    to build VelmoraSetup there, with the key and version the guide gives."""
    for n in (CMAKE, NINJA):
        if not os.access(n, os.X_OK):
            pytest.skip(f"{n} is missing: run scripts/setup")
    first, second = guide_blocks()[:2]
    want = {"build": {"VINTREL_VERSION": FIRST}, "build-next": {"VINTREL_VERSION": "0.8.24"}}
    for block in (first, second):
        cmake, build = block.splitlines()[:2]
        folder = re.search(r" -B (\S+) ", cmake).group(1)
        assert build == f"ninja -C {folder} VelmoraSetup", block
        where = tmp_path / folder
        argv = cmake.split()
        argv[argv.index("-B") + 1] = str(where)
        r = subprocess.run([CMAKE, *argv[1:]], cwd=netrig.REPO, capture_output=True, text=True,
                           timeout=300 * netrig.FACTOR)
        assert r.returncode == 0, (cmake, r.stdout[-2000:], r.stderr[-2000:])
        r = subprocess.run([NINJA, "-C", str(where), "-n", "VelmoraSetup"], capture_output=True, text=True,
                           timeout=60 * netrig.FACTOR)
        assert r.returncode == 0, (build, r.stdout[-2000:], r.stderr[-2000:])
        cache = dict(re.findall(r"^(VINTREL_\w+):\w+=(.*)$", (where / "CMakeCache.txt").read_text(), re.M))
        assert cache["VINTREL_RELEASE_KEY"] == "8wCscSEWxkDjwC9noDwPajtcnYg8EuL9aiXAfabt+CE=", cache
        assert {k: cache[k] for k in want[folder]} == want[folder], cache


@pytest.fixture
def machine(systemd, rig, tmp_path):
    """A fresh machine under systemd with a user, and a way to start the
    development server on its loopback, on one port and one --state."""
    ns = systemd("guide")
    add_user(ns)
    servers = []

    def serve() -> Devserver:
        if servers:
            servers[-1].stop()
        ds = Devserver.start(tmp_path / "ds", ns=ns.named(rig), listen="127.0.0.1:8443",
                             state=tmp_path / "ds-state.json", tls_dir=tmp_path / "ds-tls")
        servers.append(ds)
        return ds
    try:
        # Started at once: a server that can't start fails the set-up.
        yield ns, serve, serve()
    finally:
        if servers:
            servers[-1].stop()


def test_the_guide_ends_with_the_newer_version_and_nothing_more_offered(machine, tmp_path):
    ns, serve, ds = machine
    first, second = guide_blocks()[:2]
    next_version = re.search(r"-DVINTREL_VERSION=(\S+)", second).group(1)
    release = netrig.program("cmd", "vintrel", "vintrel-release-test")
    assert f"-DVINTREL_RELEASE_KEY={ds.info['releaseKey']}" in first and \
        f"-DVINTREL_RELEASE_KEY={ds.info['releaseKey']}" in second, "both builds take the server's releases"

    # The first build's installer, installed as the guide's third line does.
    assert first.splitlines()[2] == "sudo build/cmd/velmora-setup/dist/VelmoraSetup", first
    (ns.root / "tmp/VelmoraSetup").write_bytes(packed(tmp_path, "setup-1", stripped(release, tmp_path / "vintrel-1")))
    os.chmod(ns.root / "tmp/VelmoraSetup", 0o755)
    ok(ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120))
    # Trusting the server's authority as the README says, the machine joins.
    (ns.root / "tmp/vintrel-devserver-AbCdEf").mkdir()
    shutil.copy(ds.ca_file, ns.root / "tmp/vintrel-devserver-AbCdEf/ca.pem")
    block = readme_block("### Machines and browsers that trust the development server")
    ok(ns.run("/bin/sh", "-ec", block.replace("sudo ", "")))
    netrig.wait_until(lambda: (ns.root / "run/VintrelGUI/localapi.token").exists(), timeout=30, what="the service")
    ok(ns.run(f"{OPT}/vintrel", "up", "--server", ds.url, "--auth-key", ds.add_auth_key(), timeout=60))
    vintrel = ns.root / OPT.lstrip("/") / "vintrel"
    log = ns.root / STATE.lstrip("/") / "update.log"

    def version() -> str:
        return ok(ns.run(f"{OPT}/vintrel", "version")).strip()

    def main_pid() -> int:
        return int(ns.run("/usr/bin/systemctl", "show", "-P", "MainPID", "vintrel").stdout.strip() or 0)

    def local_api(method: str) -> dict:
        """/localapi/v0/update as the app and the tray call it: GET checks,
        POST installs (what "Update" does); {} while no service answers."""
        token = ns.root / "run/VintrelGUI/localapi.token"
        r = ns.run("/usr/bin/curl", "-s", "-f", "-X", method, "-H",
                   f"X-Vintrel-Token: {token.read_text().strip() if token.exists() else ''}",
                   "http://127.0.0.1:41112/localapi/v0/update", timeout=90)
        return json.loads(r.stdout) if r.returncode == 0 else {}

    def log_lines() -> list[str]:
        return [line.split(" ", 1)[1] for line in log.read_text().splitlines()] if log.exists() else []

    assert version() == f"vintrel {FIRST}"

    # The second build's installer, published with the server guide's step;
    # the server restarts on its state before the machine looks.
    nxt = packed(tmp_path, "setup-2", stripped(release, tmp_path / "vintrel-2"), next_version)
    (tmp_path / "next").mkdir()
    (tmp_path / "next/VelmoraSetup").write_bytes(nxt)
    r = run_step(ds, "Publish a release", FILE=str(tmp_path / "next/VelmoraSetup"), VERSION=next_version)
    assert r.returncode == 0, (r.stdout, r.stderr)
    ds = serve()
    status, manifest, _ = ds.request("GET", "/download/latest/manifest.json")
    assert status == 200 and manifest["version"] == next_version, (status, manifest)

    st = local_api("GET")
    assert (st["latest"], st["available"]) == (next_version, True), st
    before = main_pid()
    assert local_api("POST").get("current") == FIRST
    netrig.wait_until(lambda: "installed" in log_lines(), timeout=120, what="the update's installed line")
    assert log_lines() == [f"updating to {next_version}", "installed"], log_lines()
    netrig.wait_until(lambda: main_pid() not in (0, before), timeout=30, what="the new service")
    assert version() == f"vintrel {next_version}"
    assert vintrel.read_bytes() == (tmp_path / "vintrel-2").read_bytes()
    # The app's update control is quiet: nothing offered, nothing under way.
    st = netrig.wait_until(lambda: local_api("GET"), timeout=30, what="the new service's check")
    assert st == {"current": next_version, "latest": next_version, "available": False}, st

    # What the guide used to lead to: the same build under a higher number.
    higher = "0.8.25"
    (tmp_path / "same").mkdir()
    (tmp_path / "same/VelmoraSetup").write_bytes((ns.root / "tmp/VelmoraSetup").read_bytes())
    r = run_step(ds, "Publish a release", FILE=str(tmp_path / "same/VelmoraSetup"), VERSION=higher)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert local_api("GET")["available"] is True
    running = main_pid()
    assert local_api("POST").get("current") == next_version
    why = f"release {higher} carries the installer of version {FIRST}: publish the installer of a {higher} build instead"
    netrig.wait_until(lambda: local_api("GET").get("error") == why, timeout=60, what="the refused release")
    assert local_api("GET") == {"current": next_version, "available": False, "state": "error", "error": why}
    assert log_lines()[2:] == [f"not updating to {higher}: {why}"], log_lines()
    journal = ok(ns.run("/usr/bin/journalctl", "-u", "vintrel", "--no-pager", "-o", "cat"))
    assert f"update: {why}" in journal, journal[-3000:]
    assert main_pid() == running and version() == f"vintrel {next_version}", "nothing was installed"
