# Takes: systemd
# Takes: desktop
"""What a person at the desktop sees of an install or an update, under a real
systemd (systemd-ns) with a desktop session of their own: their own service
manager and bus, an X server that asks for its key (XAUTHORITY), and
logind's seat0 naming the session, as a display manager leaves them.

- The Velmora window open before the installer runs again, before its
  silent update, and before `apt install --reinstall` of the package, is
  open again afterwards, for the same user, in the same session.
- The installer's shell, whose session began before the install added its
  user to the group vintrel, is told to log in again, not to join it; so is
  the app's window started from that session's menu (driven through
  WebKitWebDriver as the user), while an account outside the group is told
  to join it.
- Typed in a terminal of the session, a refused installer run and
  `vintrel uninstall` print their outcome there and return, with no dialog
  to wait on; two refused runs leave the person the one tray they had.
- Started from the session's file manager, the installer gets its root
  rights through pkexec, which takes the display away from its root copy:
  the refusal is still shown, in a dialog of the person's own copy."""

import os
import shlex
import shutil
import signal
import subprocess
import time

import pytest

import desktop
import netrig
from test_setup_install import OPT, USER_PATH, apt, apt_inside, deb, ok, setup_program, systemd  # noqa: F401

XVFB = "/usr/bin/Xvfb"
XAUTH = "/usr/bin/xauth"
XDOTOOL = "/usr/bin/xdotool"
SETPRIV = "/usr/bin/setpriv"
SCRIPT = "/usr/bin/script"
PGREP = "/usr/bin/pgrep"
PKEXEC = "/usr/bin/pkexec"
USER = "someuser"
OUTSIDER = "otheruser"
DISPLAY = ":5"
# A session of before the install: the user's groups as they were then.
OLD_SESSION = ["--clear-groups"]


@pytest.fixture(autouse=True)
def desktop_tools():
    for need in (XVFB, XAUTH, XDOTOOL, SETPRIV, SCRIPT, PGREP):
        if not os.access(need, os.X_OK):
            pytest.skip(f"{need} is missing: run scripts/setup")


def account(ns, name: str) -> tuple[int, str]:
    """A person's account with its own service manager running (as a
    desktop session keeps it, with the runtime folder, for as long as it
    lasts; here nothing else would: the sessions setup opens ask that
    manager to end): its uid and runtime folder."""
    ok(ns.run("/usr/sbin/useradd", "--create-home", "--shell", "/bin/sh", name))
    uid = int(ns.run("/usr/bin/id", "-u", name).stdout)
    ok(ns.run("/usr/bin/loginctl", "enable-linger", name))
    ok(ns.run("/usr/bin/systemctl", "start", f"user@{uid}.service"))
    return uid, f"/run/user/{uid}"


def as_user(name: str, groups=("--init-groups",)) -> list[str]:
    return [SETPRIV, f"--reuid={name}", f"--regid={name}", *groups]


class Session:
    """USER's desktop session inside the systemd namespace."""

    def __init__(self, ns):
        self.ns = ns
        self.uid, runtime = account(ns, USER)
        home = f"/home/{USER}"
        # The X server's key where GDM keeps it: found only through XAUTHORITY.
        self.auth = f"{runtime}/gdm/Xauthority"
        self.cookie = os.urandom(16).hex()
        ok(ns.run(*as_user(USER), "/bin/mkdir", "-p", f"{runtime}/gdm"))
        ok(ns.run(*as_user(USER), XAUTH, "-f", self.auth, "add", DISPLAY, ".", self.cookie))
        ok(ns.run("/bin/sh", "-c", "mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix"))
        ok(ns.run("/usr/bin/systemd-run", f"--uid={USER}", "--unit=session-x", "--quiet", "--",
                  XVFB, DISPLAY, "-auth", self.auth, "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"))
        socket = ns.root / f"tmp/.X11-unix/X{DISPLAY[1:]}"
        netrig.wait_until(socket.exists, timeout=netrig.STEPS["display"], what="the session's X server")
        # logind's record of the session at the seat (sd-login reads these).
        (ns.root / "run/systemd/seats").mkdir(parents=True, exist_ok=True)
        (ns.root / "run/systemd/sessions").mkdir(parents=True, exist_ok=True)
        (ns.root / "run/systemd/seats/seat0").write_text(f"ACTIVE=c1\nACTIVE_UID={self.uid}\n")
        (ns.root / "run/systemd/sessions/c1").write_text(
            f"UID={self.uid}\nUSER={USER}\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\n"
            f"DISPLAY={DISPLAY}\n")
        # What the session's programs have: the display with its key, the
        # user's bus, folders.
        self.env = {"DISPLAY": DISPLAY, "XAUTHORITY": self.auth, "HOME": home, "XDG_RUNTIME_DIR": runtime,
                    "DBUS_SESSION_BUS_ADDRESS": f"unix:path={runtime}/bus", "GDK_BACKEND": "x11",
                    "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8", "PATH": USER_PATH}
        # The session hands its display to the user's manager, as a desktop's
        # session does, so what is started there (by the installer) shows.
        ok(ns.run("/usr/bin/systemctl", "--user", f"--machine={USER}@", "set-environment",
                  f"DISPLAY={DISPLAY}", f"XAUTHORITY={self.auth}"))
        self.opened = 0

    def open_app(self) -> int:
        """The app, as the desktop's menu starts it in the session; its
        process (the one running when it was open already)."""
        self.opened += 1
        ok(self.ns.run("/usr/bin/systemd-run", f"--uid={USER}", f"--unit=session-app-{self.opened}", "--quiet",
                       *[f"--setenv={k}={v}" for k, v in self.env.items()], "--", f"{OPT}/Velmora"))
        return self.wait_window()

    def env_of(self, name: str) -> dict:
        """What the programs of name's session have on this display: for
        another account than USER, its own key to the display, home, runtime
        folder and bus."""
        if name == USER:
            return dict(self.env)
        uid = int(self.ns.run("/usr/bin/id", "-u", name).stdout)
        runtime = f"/run/user/{uid}"
        auth = f"{runtime}/Xauthority"
        ok(self.ns.run(*as_user(name), XAUTH, "-f", auth, "add", DISPLAY, ".", self.cookie))
        return {**self.env, "XAUTHORITY": auth, "HOME": f"/home/{name}", "XDG_RUNTIME_DIR": runtime,
                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={runtime}/bus"}

    def window_driver(self, rig, name: str, groups, port: int) -> desktop.Driver:
        """WebDriver sessions on the installed app's window, the app started
        in name's session (as its menu would) with the groups given to
        setpriv: the driver runs as name with them and starts the app."""
        env = self.env_of(name)
        unit = f"session-driver-{name}"
        ok(self.ns.run("/usr/bin/systemd-run", f"--unit={unit}", "--quiet",
                       *[f"--setenv={k}={v}" for k, v in env.items()], "--",
                       *as_user(name, groups), desktop.DRIVER, f"--port={port}"))
        busy = netrig.cpu_progress(lambda: [self.ns.pid], "the namespace's processes")
        netrig.wait_until(lambda: self.ns.run("/usr/bin/curl", "-s", "-f", f"http://127.0.0.1:{port}/status")
                          .returncode == 0, timeout=netrig.STEPS["driver"], what=f"WebKitWebDriver of {name}",
                          progress=busy)
        return desktop.Driver(self.ns.named(rig).name, rig.log_dir, f"{OPT}/Velmora", lambda: [self.ns.pid], port)

    def close_windows(self) -> None:
        """The person closes the app's windows."""
        for _, pid in self.windows():
            self.ns.run("/bin/kill", str(pid))
        netrig.wait_until(lambda: not self.windows(), timeout=30, what="the Velmora windows closed")

    def windows(self) -> list[tuple[str, int]]:
        """The visible Velmora windows, each with its process."""
        x = {"DISPLAY": DISPLAY, "XAUTHORITY": self.auth}
        r = self.ns.run(XDOTOOL, "search", "--onlyvisible", "--name", "^Velmora$", env=x)
        out = []
        for w in r.stdout.split():
            pid = self.ns.run(XDOTOOL, "getwindowpid", w, env=x).stdout.strip()
            if pid:
                out.append((w, int(pid)))
        return out

    def at_terminal(self, *cmd, timeout: float = 60) -> str:
        """cmd typed as root in a terminal of the session (script gives it
        one, as its job in the foreground; sudo would keep the display and
        its key and name the user): what the terminal shows. It must return
        in time, having opened no window."""
        env = {"DISPLAY": DISPLAY, "XAUTHORITY": self.auth, "SUDO_USER": USER, "HOME": "/root", "TERM": "xterm",
               "LANG": "C.UTF-8", "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
        before = {w for w, _ in self.windows()}
        p = subprocess.Popen([self.ns.tool, "exec", str(self.ns.pid), "/usr/bin/env", "-i",
                              *[f"{k}={v}" for k, v in env.items()], SCRIPT, "-qec", shlex.join(cmd), "/dev/null"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        deadline = time.monotonic() + timeout * netrig.FACTOR
        opened = []
        while p.poll() is None and time.monotonic() < deadline and not opened:
            opened = [w for w in self.windows() if w[0] not in before]
            time.sleep(0.1)
        if p.poll() is None:
            # The terminal goes (nsenter and script hold the output): its
            # command is hung up.
            os.killpg(p.pid, signal.SIGKILL)
            out = p.communicate(timeout=30)[0]
            raise AssertionError(f"{cmd} hasn't returned; windows it opened: {opened}; its terminal: {out!r}")
        out = p.communicate()[0].replace("\r\n", "\n")
        assert p.returncode == 0, (cmd, p.returncode, out)
        opened = [w for w in self.windows() if w[0] not in before]
        assert not opened, (cmd, opened, out)
        return out

    def trays(self) -> list[str]:
        """The trays started for the person: units of the system's manager
        (the setup starts them so), there as soon as the start returns."""
        r = self.ns.run("/usr/bin/systemctl", "list-units", "--all", "--plain", "--no-legend",
                        "--state=active,activating", "run-*.service")
        return [line for line in r.stdout.splitlines() if line.endswith(f" {OPT}/vintrel-tray")]

    def owner(self, pid: int) -> int:
        for line in (self.ns.root / f"proc/{pid}/status").read_text().splitlines():
            if line.startswith("Uid:"):
                return int(line.split()[1])
        raise AssertionError(f"no Uid line for {pid}")

    def wait_window(self, other_than: int | None = None) -> int:
        """The process of the one Velmora window (another than other_than's)."""
        seen = []

        def one():
            nonlocal seen
            seen = [(w, p) for w, p in self.windows() if p != other_than]
            return len(seen) == 1
        try:
            netrig.wait_until(one, timeout=60, what="one Velmora window on the session's display")
        except AssertionError as e:
            x = {"DISPLAY": DISPLAY, "XAUTHORITY": self.auth}
            tree = self.ns.run("/usr/bin/xwininfo", "-root", "-tree", env=x)
            units = self.ns.run("/usr/bin/systemctl", "status", "--no-pager", "-n", "20", "run-*", "session-*")
            raise AssertionError(f"{e}; saw {seen}\n{tree.stdout}{tree.stderr}\n{units.stdout}") from None
        pid = seen[0][1]
        assert self.owner(pid) == self.uid, (pid, self.owner(pid))
        env = (self.ns.root / f"proc/{pid}/environ").read_bytes().split(b"\0")
        assert f"XAUTHORITY={self.auth}".encode() in env, env
        return pid


def installed(systemd, name: str) -> tuple:
    """A machine under systemd with USER's desktop session, installed with
    the installer run for USER; the machine and the session."""
    ns = systemd(name)
    shutil.copy(setup_program(), ns.root / "tmp/VelmoraSetup")
    s = Session(ns)
    r = ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": USER}, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    return ns, s


def test_the_app_window_comes_back_after_the_installer_and_its_update(systemd):
    ns, s = installed(systemd, "session")

    # The installer's "Next" step, in its shell (a session of before the
    # install): log in again, not join.
    r = ns.run(*as_user(USER, OLD_SESSION), "vintrel", "status", env={"PATH": USER_PATH})
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr == (f"vintrel: this account ({USER}) is in the group vintrel, but this session began before it "
                        "was added: log out and back in (or run `newgrp vintrel` in a shell) to use the Velmora "
                        "service, or use sudo\n"), r.stderr
    r = ns.run(*as_user(USER), "vintrel", "status", env={"PATH": USER_PATH})
    assert "allowed" not in r.stderr and "log out" not in r.stderr, r.stderr

    # The window the person had open: the installer run again (the update
    # path of the README) closes it and opens it again, in their session.
    before = s.open_app()
    r = ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": USER}, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    pid = s.wait_window(other_than=before)

    # The silent update brings it back too.
    before = pid
    ok(ns.run("/tmp/VelmoraSetup", "--update", timeout=120))
    s.wait_window(other_than=before)
    log = (ns.root / "var/lib/VintrelService/update.log").read_text()
    assert "app window:" not in log and "tray app:" not in log, log


def first_screen(driver: desktop.Driver, name: str) -> str:
    """What the app's first screen says, with a picture of it kept."""
    page = driver.open()
    try:
        assert page.wait_text("#screen-title", "Can't reach the service") == "Can't reach the service"
        said = page.wait_text("#state-error")
        page.screenshot(f"first-screen-{name}")
        return said
    finally:
        page.quit()


def test_the_first_screen_after_install_says_log_in_again_or_join(systemd, rig):
    ns = systemd("first-screen")
    shutil.copy(setup_program(), ns.root / "tmp/VelmoraSetup")
    s = Session(ns)
    account(ns, OUTSIDER)
    r = ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": USER}, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    # The window the installer opened has the group; the person closes it
    # and opens the app again from the menu of their session, which began
    # before the install.
    s.wait_window()
    s.close_windows()
    said = first_screen(s.window_driver(rig, USER, OLD_SESSION, 4444), USER)
    assert said == (f"This account ({USER}) is in the group vintrel, but this session began before it was added: "
                    "log out and back in (or run `newgrp vintrel` in a shell) to use the Velmora service, or use "
                    "sudo."), said

    # Someone outside the group, on the same machine, is told to join it.
    said = first_screen(s.window_driver(rig, OUTSIDER, ["--init-groups"], 4445), OUTSIDER)
    assert said == (f"This account ({OUTSIDER}) isn't allowed to use the Velmora service: join the group vintrel "
                    f"(sudo usermod -aG vintrel {OUTSIDER}), then log out and back in, or use sudo."), said


def test_the_app_window_comes_back_after_the_package_is_installed_again(systemd, deb):  # noqa: F811
    ns = systemd("apt-session")
    package = apt_inside(ns, deb)
    s = Session(ns)
    r = apt(ns, "install", package)
    assert r.returncode == 0, r.stdout + r.stderr
    before = s.open_app()
    r = apt(ns, "install", "--reinstall", package)
    assert r.returncode == 0, r.stdout + r.stderr
    s.wait_window(other_than=before)


# What the installer says where the package installed the system.
PACKAGE_REFUSAL = ("Installing Velmora failed:\n\nVelmora is installed from the Debian package vintrel: update it "
                   "with apt (sudo apt install ./vintrel_….deb), or remove the package first (sudo apt remove "
                   "vintrel)\n")


def installed_from_package(systemd, deb, name: str) -> tuple:  # noqa: F811
    """A machine under systemd with USER's desktop session, installed from
    the package, which started the person's tray, and the installer in
    /tmp: the machine and the session."""
    ns = systemd(name)
    package = apt_inside(ns, deb)
    shutil.copy(setup_program(), ns.root / "tmp/VelmoraSetup")
    s = Session(ns)
    r = apt(ns, "install", package)
    assert r.returncode == 0, r.stdout + r.stderr
    netrig.wait_until(lambda: len(s.trays()) == 1, timeout=30, what="one tray for the person at the screen")
    assert ns.run(PGREP, "-x", "-u", USER, "vintrel-tray").returncode == 0, s.trays()
    return ns, s


def test_refused_installer_runs_in_a_terminal_print_and_leave_one_tray(systemd, deb):  # noqa: F811
    ns, s = installed_from_package(systemd, deb, "refused")
    for _ in range(2):
        said = s.at_terminal("/tmp/VelmoraSetup")
        assert said == PACKAGE_REFUSAL, said
    assert len(s.trays()) == 1, s.trays()


# The person's answer to pkexec's prompt, as their authentication agent
# would give it once they typed their password.
EXEC_ALLOWED = """polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.policykit.exec" && subject.user == "%s") return polkit.Result.YES;
});
"""


def test_a_refused_installer_started_from_a_menu_shows_the_refusal(systemd, deb):  # noqa: F811
    if not os.access(PKEXEC, os.X_OK):
        pytest.skip(f"{PKEXEC} is missing: run scripts/setup")
    ns, s = installed_from_package(systemd, deb, "menu")
    (ns.root / "etc/polkit-1/rules.d/10-person-allows.rules").write_text(EXEC_ALLOWED % USER)
    ok(ns.run("/usr/bin/systemctl", "restart", "polkit"))

    # As the file manager starts it: in the person's session, no terminal.
    before = {w for w, _ in s.windows()}
    p = subprocess.Popen([ns.tool, "exec", str(ns.pid), "/usr/bin/env", "-i",
                          *[f"{k}={v}" for k, v in s.env.items()], *as_user(USER), "/tmp/VelmoraSetup"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    dialogs = []

    def shown():
        nonlocal dialogs
        dialogs = [(w, pid) for w, pid in s.windows() if w not in before]
        return bool(dialogs) or p.poll() is not None
    try:
        netrig.wait_until(shown, timeout=120, what="the installer's dialog")
        assert p.poll() is None, ("it ended without a dialog", p.communicate())
        assert len(dialogs) == 1, dialogs
        window, pid = dialogs[0]
        assert s.owner(pid) == s.uid, "the dialog is the person's own copy's"
        assert os.readlink(ns.root / f"proc/{pid}/exe") == "/tmp/VelmoraSetup"
        x = {"DISPLAY": DISPLAY, "XAUTHORITY": s.auth}
        # The person reads it and clicks OK (the button has the focus).
        ok(ns.run(XDOTOOL, "windowfocus", "--sync", window, env=x))
        ok(ns.run(XDOTOOL, "key", "--clearmodifiers", "Return", env=x))
        out, err = p.communicate(timeout=30 * netrig.FACTOR)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate(timeout=30)
    assert p.returncode == 0, (p.returncode, out, err)
    assert PACKAGE_REFUSAL in err, err
    assert "\x1e" not in err and "\x1f" not in err, err
    assert len(s.trays()) == 1, s.trays()


def test_uninstall_in_a_terminal_prints_and_returns(systemd):
    ns, s = installed(systemd, "uninstall-terminal")
    # The app the installer opened is open when the person removes it all.
    s.wait_window()
    said = s.at_terminal("vintrel", "uninstall")
    assert said.endswith("\nVelmora has been removed.\n"), said
    assert not (ns.root / OPT.lstrip("/")).exists()
