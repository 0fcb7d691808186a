# Takes: systemd
# Timeout: 1200
"""The installer and the Debian package under a real systemd (systemd-ns);
its updates are test_setup_update.py's:

- VelmoraSetup installed twice leaves one install: root-owned programs, the
  unit active and valid, the group with the installing user, the token's
  mode, one copy of the firewall rules bound to velmora0, valid desktop
  entries; `vintrel uninstall` keeps the state folder, `--remove-keys` not.
- `apt install ./vintrel_….deb`, `apt remove` and `apt purge` give the same.
- The firewall rules outlast nftables' own ruleset, and a host firewall that
  drops them is named; the app the install starts has the group it gave."""

import json
import os
import shutil
import stat
import subprocess
from pathlib import Path
from xml.etree import ElementTree

import pytest

import netrig
from test_service_unit import SystemdNS, group_entry

STRIP = "/usr/bin/strip"
READELF = "/usr/bin/readelf"
VALIDATE = "/usr/bin/desktop-file-validate"
CPACK = "/usr/bin/cpack"
OPT = "/opt/Vintrel"
POLICY = "/usr/share/polkit-1/actions/com.velmora.approver.policy"
STATE = "/var/lib/VintrelService"
PROGRAMS = ("vintrel", "Velmora")
# A login shell's PATH on Debian.
USER_PATH = "/usr/local/bin:/usr/bin:/bin"


def setup_program() -> Path:
    return netrig.program("cmd", "velmora-setup", "dist", "VelmoraSetup")


def pack_tool() -> Path:
    return netrig.program("cmd", "velmora-setup", "velmora-setup-pack")


@pytest.fixture
def systemd(rig, tmp_path):
    tool = netrig.systemd_ns_tool()
    if not tool:
        pytest.skip("systemd-ns is not on this machine (set VINTREL_SYSTEMD_NS)")
    for need in (VALIDATE, STRIP):
        if not os.access(need, os.X_OK):
            pytest.skip(f"{need} is missing: run scripts/setup")
    started = []

    def start(name="ns"):
        ns = SystemdNS(tool, tmp_path / f"systemd-{name}")
        started.append(ns)
        return ns

    yield start
    for ns in started:
        ns.stop()


def ok(r: subprocess.CompletedProcess) -> str:
    assert r.returncode == 0, (r.args, r.stdout, r.stderr)
    return r.stdout


def debug_sections(path: Path) -> list[str]:
    out = ok(subprocess.run([READELF, "-S", "--wide", str(path)], capture_output=True, text=True))
    return sorted({w for w in out.split() if w.startswith(".debug_")})


def mode_owner(path: Path) -> tuple[int, int, int]:
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def setup_chains(ns) -> list[dict]:
    """The chains named setup-input in the whole ruleset, with their rules."""
    doc = json.loads(ok(ns.run("/usr/sbin/nft", "-j", "list", "ruleset")))["nftables"]
    chains = [i["chain"] for i in doc if "chain" in i and i["chain"]["name"] == "setup-input"]
    for c in chains:
        c["rules"] = [i["rule"] for i in doc if "rule" in i and i["rule"]["chain"] == "setup-input"
                      and i["rule"]["table"] == c["table"]]
    return chains


def journal_of(ns) -> str:
    return ns.run("/usr/bin/journalctl", "--no-pager", "-n", "60", "-o", "short-precise").stdout


def unit_state(ns, unit: str) -> str:
    """The unit's state; when it isn't active, with its status and journal."""
    state = ns.run("/usr/bin/systemctl", "is-active", unit).stdout.strip()
    if state == "active":
        return state
    status = ns.run("/usr/bin/systemctl", "status", "--no-pager", "-l", unit).stdout
    return f"{state}\n{status}\n{journal_of(ns)}"


def check_installed(ns, apps_dir: str, programs=PROGRAMS, bin_dir: str = "/usr/local/bin"):
    root = ns.root
    # vintrel on PATH, as the next steps say.
    assert os.readlink(root / bin_dir.lstrip("/") / "vintrel") == f"{OPT}/vintrel"
    assert ns.run("vintrel", "version", env={"PATH": USER_PATH}).returncode == 0
    opt = root / OPT.lstrip("/")
    assert mode_owner(opt) == (0o755, 0, 0)
    for p in programs:
        assert mode_owner(opt / p) == (0o755, 0, 0), p
        # Shipped without their debug information.
        assert not debug_sections(opt / p), (p, debug_sections(opt / p))
    for f in ("install-stamp", "velmora.svg"):
        assert mode_owner(opt / f) == (0o644, 0, 0), f
    assert not (opt / "store-app").exists()
    assert not [n for n in os.listdir(opt) if n.startswith(".")], os.listdir(opt)

    # The service: a valid unit, running the installed program.
    for unit in ("/etc/systemd/system/vintrel.service", "/etc/systemd/system/vintrel-firewall.service"):
        r = ns.run("/usr/bin/systemd-analyze", "verify", unit)
        assert r.returncode == 0 and "vintrel" not in r.stderr, (unit, r.stderr)
    netrig.wait_until(lambda: ns.run("/usr/bin/systemctl", "is-active", "vintrel").stdout.strip() == "active",
                      timeout=30, what="vintrel.service active")
    assert ns.run("/usr/bin/systemctl", "is-enabled", "vintrel-firewall").stdout.strip() == "enabled"
    assert unit_state(ns, "vintrel-firewall") == "active"

    # The group, with the installing user; the token readable by it alone.
    entry = group_entry(root, "vintrel")
    assert entry is not None and entry[1] == ["someuser"], entry
    token = root / "run/VintrelGUI/localapi.token"
    netrig.wait_until(token.exists, timeout=30, what="the token file")
    assert mode_owner(token) == (0o640, 0, entry[0])

    # One copy of the rules, in the node's table, bound to velmora0.
    chains = setup_chains(ns)
    assert [(c["family"], c["table"]) for c in chains] == [("inet", "vintrel")], chains
    rules = chains[0]["rules"]
    assert len(rules) == 4, rules
    text = ok(ns.run("/usr/sbin/nft", "list", "chain", "inet", "vintrel", "setup-input"))
    assert 'iifname "velmora0" ip saddr 100.64.0.0/10 ip daddr 100.64.0.0/10 tcp dport { 41115, 41119 } accept' \
        in text, text
    assert "tcp dport { 41115, 41119 } drop" in text, text
    assert "ip daddr != 100.64.0.0/10 udp dport 41642 accept" in text, text

    # The desktop entries, as desktop-file-validate wants them.
    app = root / apps_dir.lstrip("/") / "com.velmora.app.desktop"
    tray = root / "etc/xdg/autostart/vintrel-tray.desktop"
    entries = [app] + ([tray] if "vintrel-tray" in programs else [])
    for e in entries:
        assert mode_owner(e) == (0o644, 0, 0), e
        r = subprocess.run([VALIDATE, str(e)], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and r.stdout == "", (e, r.stdout, r.stderr)
    assert f"Exec={OPT}/Velmora\n" in app.read_text()

    # The approver key's polkit action, where polkitd reads it: the person at
    # the screen confirms with their own password, nobody else may.
    policy = root / POLICY.lstrip("/")
    assert mode_owner(policy) == (0o644, 0, 0), policy
    action = ElementTree.parse(policy).getroot().find("action")
    assert action.get("id") == "com.velmora.approver.sign"
    assert {d.tag: d.text for d in action.find("defaults")} == \
        {"allow_any": "no", "allow_inactive": "no", "allow_active": "auth_self"}


def check_removed(ns, apps_dir: str, state_kept: bool, folder_gone: bool = True, bin_dir: str = "/usr/local/bin",
                  group_kept: bool | None = None):
    root = ns.root
    if folder_gone:
        assert not (root / OPT.lstrip("/")).exists(), os.listdir(root / OPT.lstrip("/"))
    for gone in ("etc/systemd/system/vintrel.service", "etc/systemd/system/vintrel-firewall.service",
                 "etc/xdg/autostart/vintrel-tray.desktop", apps_dir.lstrip("/") + "/com.velmora.app.desktop",
                 "var/lib/VintrelSetup", "run/VintrelGUI", POLICY.lstrip("/"), bin_dir.lstrip("/") + "/vintrel"):
        assert not os.path.lexists(root / gone), gone
    assert ns.run("/usr/bin/systemctl", "is-active", "vintrel").stdout.strip() != "active"
    assert ns.run("/usr/bin/systemctl", "is-active", "vintrel-firewall").stdout.strip() != "active"
    assert setup_chains(ns) == []
    # The node's table goes with the setup's chain: nothing of it is left.
    assert ns.run("/usr/sbin/nft", "list", "table", "inet", "vintrel").returncode != 0
    if group_kept is not None:
        assert (group_entry(root, "vintrel") is not None) == group_kept
        assert (root / "usr/lib/sysusers.d/vintrel.conf").exists() == group_kept
    assert (root / "var/lib/VintrelService/state.json").exists() == state_kept


DROPS = "var/lib/Velmora Drops"
# Where a removal may leave files (/usr holds only root's).
SWEPT = ("etc", "var", "opt", "run", "tmp", "home", "root", "srv")


def files_of_group(ns, gid: int) -> list[str]:
    """Every file and folder inside the namespace that the group owns."""
    found = []
    for top in SWEPT:
        for dirpath, dirnames, filenames in os.walk(ns.root / top):
            for name in dirnames + filenames:
                p = Path(dirpath) / name
                try:
                    if os.lstat(p).st_gid == gid:
                        found.append(str(p.relative_to(ns.root)))
                except FileNotFoundError:
                    pass
    return found


def drops_for_admins(ns, gid: int):
    """What the service keeps for the admins while nobody is signed in: the
    group's to read."""
    folder = ns.root / DROPS
    (folder / "photos").mkdir(parents=True, exist_ok=True)
    (folder / "report.pdf").write_text("pdf")
    (folder / "photos/a.jpg").write_text("jpg")
    for p in (folder, folder / "photos", folder / "report.pdf", folder / "photos/a.jpg"):
        os.chown(p, 0, gid)
    for p in (folder, folder / "photos"):
        os.chmod(p, 0o2750)
    for p in (folder / "report.pdf", folder / "photos/a.jpg"):
        os.chmod(p, 0o640)


def check_drops_kept_for_root(ns, said: str):
    folder = ns.root / DROPS
    assert (folder / "photos/a.jpg").read_text() == "jpg"
    for p in (folder, folder / "photos", folder / "report.pdf", folder / "photos/a.jpg"):
        assert mode_owner(p) == ((0o700 if p.is_dir() else 0o600), 0, 0), (p, oct(os.lstat(p).st_mode))
    assert f"Kept the files this machine received while nobody was signed in, for root alone, in /{DROPS}" in said, \
        said


def add_user(ns):
    ok(ns.run("/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "someuser"))


def test_installer_twice_then_uninstall(systemd, build_dir):
    setup = setup_program()
    ns = systemd()
    add_user(ns)
    shutil.copy(setup, ns.root / "tmp/VelmoraSetup")
    tray = netrig.build_dir() / "cmd/vintrel-tray/vintrel-tray"
    programs = PROGRAMS + (("vintrel-tray",) if tray.exists() else ())
    for _ in range(2):
        r = ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120)
        assert r.returncode == 0 and r.stderr == "", (r.stdout, r.stderr)
        assert r.stdout.startswith(f"Velmora 0.8.23 is installed in {OPT}: ") and \
            "\n  sudo vintrel up " in r.stdout, r.stdout
    check_installed(ns, "/usr/local/share/applications", programs)
    # Byte for byte the programs of this build, stripped; the debug
    # information is kept apart, in the file each names.
    stripped_dir = netrig.build_dir() / "cmd/velmora-setup/stripped"
    for p in ("vintrel", "Velmora"):
        assert (ns.root / "opt/Vintrel" / p).read_bytes() == (stripped_dir / p).read_bytes(), p
        assert ".debug_info" in debug_sections(stripped_dir / f"{p}.debug"), p
    assert setup.stat().st_size < 100 << 20, setup.stat().st_size
    record = json.loads((ns.root / "var/lib/VintrelSetup/uninstall.json").read_text())
    assert record["InstallLocation"] == OPT and record["UninstallString"] == f'"{OPT}/vintrel" uninstall', record
    netrig.wait_until(lambda: (ns.root / "var/lib/VintrelService/state.json").exists() or
                      (ns.root / "var/lib/VintrelService/daemon.log").exists(), timeout=30, what="state folder")
    (ns.root / "var/lib/VintrelService/state.json").write_text("{}")

    r = ns.run("vintrel", "uninstall", env={"PATH": USER_PATH}, timeout=60)
    assert r.returncode == 0 and r.stderr == "Velmora has been removed.\n", (r.stdout, r.stderr)
    assert "Kept this machine's keys and state (/var/lib/VintrelService) and the group vintrel" in r.stdout, r.stdout
    check_removed(ns, "/usr/local/share/applications", state_kept=True, group_kept=True)

    ok(ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120))
    check_installed(ns, "/usr/local/share/applications", programs)
    # State of a `vintrel` run without the service goes with the keys.
    (ns.root / "var/lib/vintrel").mkdir(mode=0o700, exist_ok=True)
    (ns.root / "var/lib/vintrel/state.json").write_text("{}")
    gid = group_entry(ns.root, "vintrel")[0]
    drops_for_admins(ns, gid)
    r = ns.run(f"{OPT}/vintrel", "uninstall", "--remove-keys", timeout=60)
    assert r.returncode == 0 and r.stderr == "Velmora has been removed.\n", (r.stdout, r.stderr)
    check_removed(ns, "/usr/local/share/applications", state_kept=False, group_kept=False)
    assert not (ns.root / "var/lib/VintrelService").exists()
    assert not (ns.root / "var/lib/vintrel").exists()
    # Nothing is left to the removed group's id; the files people sent stay,
    # root's alone, and the removal says where.
    check_drops_kept_for_root(ns, r.stdout)
    assert files_of_group(ns, gid) == []

    # An empty folder of them goes with the group.
    ok(ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120))
    shutil.rmtree(ns.root / DROPS)
    (ns.root / DROPS).mkdir(mode=0o2750)
    r = ns.run(f"{OPT}/vintrel", "uninstall", "--remove-keys", timeout=60)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert not (ns.root / DROPS).exists()
    assert "Kept the files" not in r.stdout, r.stdout


@pytest.fixture
def deb(build_dir, tmp_path) -> Path:
    """The Debian package of this build, made by CPack."""
    if not os.access(CPACK, os.X_OK):
        pytest.skip("cpack is not installed")
    out = tmp_path / "deb"
    r = subprocess.run([CPACK, "-G", "DEB", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out)],
                       capture_output=True, text=True, timeout=300, cwd=build_dir)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("vintrel_*.deb"))
    assert len(debs) == 1, debs
    # The debug information in a package of its own.
    assert list(out.glob("vintrel-dbgsym_*.ddeb")), os.listdir(out)
    return debs[0]


def apt_inside(ns, deb: Path) -> str:
    """The package copied in, with apt's and dpkg's caches and logs kept
    inside; its path there."""
    for d in ("var/cache", "var/log"):
        ok(ns.run("/bin/sh", "-ec", f"mkdir -p /run/.t/{d}.u /run/.t/{d}.w && mount -t overlay overlay "
                                    f"-o lowerdir=/{d},upperdir=/run/.t/{d}.u,workdir=/run/.t/{d}.w /{d}"))
    shutil.copy(deb, ns.root / "tmp" / deb.name)
    return f"/tmp/{deb.name}"


def apt(ns, *args):
    """apt-get inside, offline (pkexec, recommended, may not be here)."""
    return ns.run("/usr/bin/apt-get", "-y", "-q", "--no-install-recommends", *args,
                  env={"DEBIAN_FRONTEND": "noninteractive", "SUDO_USER": "someuser"}, timeout=240)


def test_debian_package_does_what_the_installer_does(systemd, deb):
    ns = systemd("apt")
    add_user(ns)
    package = apt_inside(ns, deb)
    r = apt(ns, "install", package)
    assert r.returncode == 0, r.stdout + r.stderr
    check_installed(ns, "/usr/share/applications", PROGRAMS, bin_dir="/usr/bin")
    (ns.root / "var/lib/VintrelService/state.json").write_text("{}")

    # apt updates a package's install: the service never offers to, nor tries.
    token = (ns.root / "run/VintrelGUI/localapi.token").read_text().strip()
    why = "installed from the Debian package vintrel: update it with apt"
    r = ns.run("/usr/bin/curl", "-s", "-H", f"X-Vintrel-Token: {token}", "http://127.0.0.1:41112/localapi/v0/status")
    assert json.loads(r.stdout)["update"].get("unsupported") == why, r.stdout
    r = ns.run("/usr/bin/curl", "-s", "-w", "\n%{http_code}", "-X", "POST", "-H", f"X-Vintrel-Token: {token}",
               "http://127.0.0.1:41112/localapi/v0/update")
    assert [line for line in r.stdout.splitlines() if line] == \
        [json.dumps({"error": why}, separators=(",", ":")), "409"], r.stdout

    # The installer's `uninstall` leaves a package's install to apt.
    r = ns.run(f"{OPT}/vintrel", "uninstall")
    assert r.returncode == 1 and "sudo apt remove vintrel" in r.stderr, r.stderr
    assert ns.run("/usr/bin/systemctl", "is-active", "vintrel").stdout.strip() == "active"

    r = apt(ns, "remove", "vintrel")
    assert r.returncode == 0, r.stdout + r.stderr
    check_removed(ns, "/usr/share/applications", state_kept=True, bin_dir="/usr/bin")
    gid = group_entry(ns.root, "vintrel")[0]
    drops_for_admins(ns, gid)
    r = apt(ns, "purge", "vintrel")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not (ns.root / "var/lib/VintrelService").exists()
    assert group_entry(ns.root, "vintrel") is None
    # A group made later with the same id reads nothing of what was kept.
    assert files_of_group(ns, gid) == []
    check_drops_kept_for_root(ns, r.stdout)


def stripped(src: Path, dst: Path, tag: bytes = b"") -> Path:
    """A stripped copy of a program (small enough for the devserver's release
    upload), tag appended (it still runs)."""
    ok(subprocess.run([STRIP, "-o", str(dst), str(src)], capture_output=True, text=True))
    with open(dst, "ab") as f:
        f.write(tag)
    return dst


VERSION_MARKER = b"VINTREL-VERSION:"
VERSION_FIELD = 32


def stamp(program: Path, version: str) -> Path:
    """Rewrites the program's version field (base/version.h) in place: it
    reports version from then on, as a build of that version would."""
    data = program.read_bytes()
    at = data.find(VERSION_MARKER)
    assert at >= 0 and data.find(VERSION_MARKER, at + 1) < 0, f"one version field in {program}"
    at += len(VERSION_MARKER)
    field = version.encode()
    assert len(field) < VERSION_FIELD, version
    program.write_bytes(data[:at] + field.ljust(VERSION_FIELD, b"\0") + data[at + VERSION_FIELD:])
    return program


def packed(tmp_path: Path, name: str, vintrel: Path, version: str | None = None) -> bytes:
    """An installer of this build carrying vintrel; with version, every
    program in it (vintrel too) says that version."""
    app = stripped(netrig.program("desktop", "Velmora"), tmp_path / f"{name}-Velmora")
    stub = stripped(netrig.program("cmd", "velmora-setup", "velmora-setup"), tmp_path / f"{name}-stub")
    if version:
        for p in (vintrel, app, stub):
            stamp(p, version)
    out = tmp_path / name
    ok(subprocess.run([str(pack_tool()), str(out), str(stub),
                       f"vintrel={vintrel}", f"Velmora={app}",
                       f"velmora.svg={netrig.REPO / 'desktop/frontend/assets/logo.svg'}"],
                      capture_output=True, text=True))
    return out.read_bytes()


DEFAULT_DENY = """#!/usr/sbin/nft -f
flush ruleset
table inet filter {
    chain input {
        type filter hook input priority filter; policy drop;
        iifname "lo" accept
        ct state established,related accept
    }
}
"""


def test_firewall_rules_outlast_nftables_and_a_dropping_host_firewall_is_told(systemd, tmp_path):
    """A host firewall of its own (nftables, default deny) drops whatever
    another table accepts: the install says plainly what to open. The
    setup's chain comes back whenever nftables.service starts, reloads or
    restarts (its ruleset flushes everything)."""
    ns = systemd("fw")
    add_user(ns)
    (ns.root / "etc/nftables.conf").write_text(DEFAULT_DENY)
    ok(ns.run("/usr/bin/systemctl", "start", "nftables"))
    vintrel = stripped(netrig.program("cmd", "vintrel", "vintrel"), tmp_path / "vintrel")
    (ns.root / "tmp/VelmoraSetup").write_bytes(packed(tmp_path, "setup", vintrel))
    os.chmod(ns.root / "tmp/VelmoraSetup", 0o755)
    r = ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stderr.startswith("firewall rule: this machine's own nftables firewall drops incoming connections"), \
        r.stderr
    for want in ('iifname "velmora0" ip saddr 100.64.0.0/10 tcp dport { 41115, 41119 } accept',
                 "udp dport 41642 accept", "sudo systemctl reload nftables"):
        assert want in r.stderr, r.stderr
    assert len(setup_chains(ns)) == 1
    assert unit_state(ns, "vintrel-firewall") == "active"
    for verb in ("reload", "restart", "stop", "start", "reload"):
        r = ns.run("/usr/bin/systemctl", verb, "nftables")
        if r.returncode != 0:
            pytest.fail(f"systemctl {verb} nftables: {r.stderr}{journal_of(ns)}")
        if verb != "stop":
            chains = setup_chains(ns)
            if not (len(chains) == 1 and len(chains[0]["rules"]) == 4):
                pytest.fail(f"after systemctl {verb} nftables: {chains}\n{journal_of(ns)}")


def test_the_app_starts_with_the_group_the_install_just_gave(systemd, tmp_path):
    """The user at the screen, whose own service manager ran before the
    install added them to vintrel: the app the installer starts for them
    has the group (a stand-in app writes its groups)."""
    ns = systemd("groups")
    add_user(ns)
    uid = int(ns.run("/usr/bin/id", "-u", "someuser").stdout)
    ok(ns.run("/usr/bin/systemctl", "start", f"user@{uid}.service"))
    ok(ns.run("/bin/sh", "-c", "mkdir -p /run/systemd/seats && "
                               f"printf 'ACTIVE=c1\\nACTIVE_UID={uid}\\n' > /run/systemd/seats/seat0"))
    app = tmp_path / "app"
    app.write_text("#!/bin/sh\n/usr/bin/id -Gn > /tmp/app-groups.tmp && /bin/mv /tmp/app-groups.tmp /tmp/app-groups\n")
    os.chmod(app, 0o755)
    vintrel = stripped(netrig.program("cmd", "vintrel", "vintrel"), tmp_path / "vintrel")
    stub = stripped(netrig.program("cmd", "velmora-setup", "velmora-setup"), tmp_path / "stub")
    ok(subprocess.run([str(pack_tool()), str(ns.root / "tmp/VelmoraSetup"), str(stub), f"vintrel={vintrel}",
                       f"Velmora={app}", f"velmora.svg={netrig.REPO / 'desktop/frontend/assets/logo.svg'}"],
                      capture_output=True, text=True))
    r = ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": "someuser"}, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    groups = ns.root / "tmp/app-groups"
    netrig.wait_until(groups.exists, timeout=30, what="the app's groups")
    assert "vintrel" in groups.read_text().split(), groups.read_text()
