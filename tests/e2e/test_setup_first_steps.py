# Takes: systemd
"""What a new user does first with the installer, under a real systemd
(systemd-ns): asks it what it is (which installs nothing), and points the
installed service at the development server, trusting its test authority
as the README says. And the README's lines that make a browser trust that
authority, for an account whose browser never made its certificate
database, and again for one that has it."""

import os
import shutil
import subprocess

import pytest

import netrig
from devserver import Devserver
from test_service_unit import group_entry
from test_setup_install import OPT, POLICY, add_user, ok, setup_program, systemd, unit_state  # noqa: F401


def test_help_and_version_install_nothing(systemd):
    """Asked on a terminal what it is, the installer only answers."""
    ns = systemd("help")
    shutil.copy(setup_program(), ns.root / "tmp/VelmoraSetup")
    etc_before = sorted(os.listdir(ns.root / "etc"))
    for args, want in ((["--help"], "Usage: VelmoraSetup [--update | --help | --version]\n"),
                       (["-h"], "Usage: VelmoraSetup [--update | --help | --version]\n"),
                       (["--version"], "VelmoraSetup 0.8.23\n")):
        r = ns.run("/tmp/VelmoraSetup", *args, env={"SUDO_USER": "nobody"}, timeout=60)
        assert r.returncode == 0 and r.stderr == "" and r.stdout.startswith(want), (args, r.stdout, r.stderr)
    for gone in (OPT, "/etc/systemd/system/vintrel.service", "/var/lib/VintrelSetup", "/var/lib/VintrelService",
                 "/run/VintrelGUI", "/usr/local/bin/vintrel", "/etc/xdg/autostart/vintrel-tray.desktop",
                 "/usr/lib/sysusers.d/vintrel.conf", POLICY):
        assert not os.path.lexists(ns.root / gone.lstrip("/")), gone
    assert group_entry(ns.root, "vintrel") is None
    assert sorted(os.listdir(ns.root / "etc")) == etc_before
    assert ns.run("/usr/bin/systemctl", "is-active", "vintrel").stdout.strip() != "active"


def readme_block(heading: str, n: int = 0) -> str:
    """The n-th indented command block under a heading of the README, as
    a person pastes it."""
    lines = (netrig.REPO / "README.md").read_text().split(f"\n{heading}\n", 1)[1].split("\n")
    i = 0
    for _ in range(n + 1):
        while not lines[i].startswith("    "):
            i += 1
        block = []
        while i < len(lines) and lines[i].startswith("    "):
            block.append(lines[i][4:])
            i += 1
    return "\n".join(block) + "\n"


CERTUTIL = "/usr/bin/certutil"


def test_a_browser_trusts_the_development_server_as_the_readme_says(tmp_path):
    """The README's certutil lines, pasted by an account whose browser never
    made ~/.pki/nssdb, then again: the authority is in the database both
    times."""
    if not os.access(CERTUTIL, os.X_OK):
        pytest.fail(f"{CERTUTIL} is missing: run scripts/setup (libnss3-tools)")
    block = readme_block("### Machines and browsers that trust the development server", 1)
    assert "certutil" in block and "/etc/vintrel-devserver-ca.pem" in block, block
    ca = tmp_path / "ca.pem"
    subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", tmp_path / "ca.key", "-out", ca, "-days", "1", "-subj", "/CN=test CA"],
                   check=True, capture_output=True)
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin"}
    for attempt in ("a new account", "the same account again"):
        r = subprocess.run(["/bin/sh", "-ec", block.replace("/etc/vintrel-devserver-ca.pem", str(ca))], env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, (attempt, block, r.stdout, r.stderr)
        listed = subprocess.run([CERTUTIL, "-d", f"sql:{home}/.pki/nssdb", "-L", "-n", "vintrel-devserver"], env=env,
                                capture_output=True, text=True, timeout=60)
        assert listed.returncode == 0 and "test CA" in listed.stdout, (attempt, listed.stdout, listed.stderr)


@pytest.fixture
def machine_and_server(systemd, rig, tmp_path):
    """A fresh machine under systemd and the development server reachable
    from it (started here, so a server that can't start fails the setup)."""
    ns = systemd("ca")
    add_user(ns)
    ds = Devserver.start(tmp_path / "ds", ns=ns.named(rig), listen="127.0.0.1:0")
    try:
        yield ns, ds
    finally:
        ds.stop()


def test_the_installed_service_trusts_the_development_server_as_the_readme_says(machine_and_server):
    ns, ds = machine_and_server
    shutil.copy(setup_program(), ns.root / "tmp/VelmoraSetup")
    ok(ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120))
    key = ds.add_auth_key()
    # Without the authority the service can't reach the server.
    r = ns.run(f"{OPT}/vintrel", "up", "--server", ds.url, "--auth-key", key, timeout=60)
    assert r.returncode != 0, (r.stdout, r.stderr)
    block = readme_block("### Machines and browsers that trust the development server")
    assert "/tmp/vintrel-devserver-AbCdEf/ca.pem" in block, block
    (ns.root / "tmp/vintrel-devserver-AbCdEf").mkdir()
    shutil.copy(ds.ca_file, ns.root / "tmp/vintrel-devserver-AbCdEf/ca.pem")
    r = ns.run("/bin/sh", "-ec", block.replace("sudo ", ""))
    assert r.returncode == 0, (block, r.stdout, r.stderr)
    netrig.wait_until(lambda: unit_state(ns, "vintrel") == "active", timeout=30, what="the service again")
    netrig.wait_until(lambda: (ns.root / "run/VintrelGUI/localapi.token").exists(), timeout=30,
                      what="the token file")
    r = ns.run(f"{OPT}/vintrel", "up", "--server", ds.url, "--auth-key", key, timeout=60)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert [m["name"] for m in ds.machines()], "the machine registered"
