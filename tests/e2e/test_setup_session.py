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
  user to the group vintrel, is told to log in again, not to join it."""

import os
import shutil

import pytest

import netrig
from test_setup_install import OPT, USER_PATH, apt, deb, ok, setup_program, systemd  # noqa: F401

XVFB = "/usr/bin/Xvfb"
XAUTH = "/usr/bin/xauth"
XDOTOOL = "/usr/bin/xdotool"
SETPRIV = "/usr/bin/setpriv"
USER = "someuser"
DISPLAY = ":5"


@pytest.fixture(autouse=True)
def desktop_tools():
    for need in (XVFB, XAUTH, XDOTOOL, SETPRIV):
        if not os.access(need, os.X_OK):
            pytest.skip(f"{need} is missing: run scripts/setup")


class Session:
    """USER's desktop session inside the systemd namespace."""

    def __init__(self, ns):
        self.ns = ns
        ok(ns.run("/usr/sbin/useradd", "--create-home", "--shell", "/bin/sh", USER))
        self.uid = int(ns.run("/usr/bin/id", "-u", USER).stdout)
        home = f"/home/{USER}"
        runtime = f"/run/user/{self.uid}"
        # A desktop session keeps the user's manager and runtime folder for
        # as long as it lasts; here nothing else would (the sessions setup
        # opens to ask that manager end, and with them the folder).
        ok(ns.run("/usr/bin/loginctl", "enable-linger", USER))
        ok(ns.run("/usr/bin/systemctl", "start", f"user@{self.uid}.service"))
        # The X server's key where GDM keeps it: found only through XAUTHORITY.
        self.auth = f"{runtime}/gdm/Xauthority"
        as_user = [SETPRIV, f"--reuid={USER}", f"--regid={USER}", "--init-groups"]
        ok(ns.run(*as_user, "/bin/mkdir", "-p", f"{runtime}/gdm"))
        ok(ns.run(*as_user, XAUTH, "-f", self.auth, "add", DISPLAY, ".", os.urandom(16).hex()))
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
        self.opened = 0

    def open_app(self) -> int:
        """The app, as the desktop's menu starts it in the session; its
        process (the one running when it was open already)."""
        self.opened += 1
        ok(self.ns.run("/usr/bin/systemd-run", f"--uid={USER}", f"--unit=session-app-{self.opened}", "--quiet",
                       *[f"--setenv={k}={v}" for k, v in self.env.items()], "--", f"{OPT}/Velmora"))
        return self.wait_window()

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


def test_the_app_window_comes_back_after_the_installer_and_its_update(systemd):
    ns = systemd("session")
    shutil.copy(setup_program(), ns.root / "tmp/VelmoraSetup")
    s = Session(ns)
    r = ns.run("/tmp/VelmoraSetup", env={"SUDO_USER": USER}, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)

    # The installer's "Next" step, in its shell (a session of before the
    # install): log in again, not join.
    old = [SETPRIV, f"--reuid={USER}", f"--regid={USER}", "--clear-groups"]
    r = ns.run(*old, "vintrel", "status", env={"PATH": USER_PATH})
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr == (f"vintrel: this account ({USER}) is in the group vintrel, but this session began before it "
                        "was added: log out and back in (or run `newgrp vintrel` in a shell) to use the Velmora "
                        "service, or use sudo\n"), r.stderr
    r = ns.run(SETPRIV, f"--reuid={USER}", f"--regid={USER}", "--init-groups", "vintrel", "status",
               env={"PATH": USER_PATH})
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


def test_the_app_window_comes_back_after_the_package_is_installed_again(systemd, deb):  # noqa: F811
    ns = systemd("apt-session")
    # apt and dpkg write their caches and logs: keep them inside.
    for d in ("var/cache", "var/log"):
        ok(ns.run("/bin/sh", "-ec", f"mkdir -p /run/.t/{d}.u /run/.t/{d}.w && mount -t overlay overlay "
                                    f"-o lowerdir=/{d},upperdir=/run/.t/{d}.u,workdir=/run/.t/{d}.w /{d}"))
    shutil.copy(deb, ns.root / "tmp" / deb.name)
    s = Session(ns)
    r = apt(ns, "install", f"/tmp/{deb.name}")
    assert r.returncode == 0, r.stdout + r.stderr
    before = s.open_app()
    r = apt(ns, "install", "--reinstall", f"/tmp/{deb.name}")
    assert r.returncode == 0, r.stdout + r.stderr
    s.wait_window(other_than=before)
