"""The desktop app's real window, driven from a test: a virtual display
(Xvfb) with a D-Bus session and WebKitWebDriver in a machine's network
namespace, and `Velmora` started by the driver in automation mode.

The app reads the local API token at /run/VintrelGUI/localapi.token. Here
the driver and the app get a /run of their own (a private mount namespace)
with that folder bound to a folder of the test, where the node service is
told to write its token (`vintrel daemon --token-file`). So the app sees the
service come and go as a user's app would, and nothing of the host's /run.

    desk = Desktop(rig, machine.ns, workdir)
    svc = Service(machine.ns, state_dir, token_file=desk.token_file, env=...)
    page = desk.open()                  # a WebDriver session on the window
    page.text("#screen-title")
    page.click("#connect-switch")
    page.screenshot("connected")        # PNG in the log folder, checked non-blank
    desk.launch_again()                 # a second `Velmora` in the same session
    Driver(netns, shots, binary, pids)  # sessions through a driver started elsewhere

Selenium talks HTTP to WebKitWebDriver inside the namespace: every call of
a Page runs on one thread of the test that has entered that namespace.
"""

from __future__ import annotations

import concurrent.futures
import io
import os
import random
import subprocess
import time
from pathlib import Path

import netrig

XVFB = "/usr/bin/Xvfb"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
DRIVER = "/usr/bin/WebKitWebDriver"
XDOTOOL = "/usr/bin/xdotool"
XMESSAGE = "/usr/bin/xmessage"
UNSHARE = "/usr/bin/unshare"
NSENTER = "/usr/bin/nsenter"
DRIVER_PORT = 4444
TOKEN_DIR = "/run/VintrelGUI"

# A /run of its own with the test's token folder in the app's place; the
# driver, the app and WebKit's processes keep a core when they crash, in
# the log folder (their working folder).
PRIVATE_RUN = ('ulimit -c unlimited; mount -t tmpfs -o mode=0755 velmora-run /run && mkdir -p /run/VintrelGUI && '
               'mount --bind "$VELMORA_TEST_TOKEN_DIR" /run/VintrelGUI && exec "$0" "$@"')


def velmora() -> Path:
    return netrig.program("desktop", "Velmora")


def unavailable_reason() -> str | None:
    """Why the window can't be driven here, or None."""
    for p in (XVFB, DBUS_DAEMON, DRIVER, XDOTOOL, XMESSAGE, UNSHARE, NSENTER):
        if not os.access(p, os.X_OK):
            return f"{p} is missing (scripts/setup installs it)"
    try:
        import PIL  # noqa: F401
        import selenium  # noqa: F401
    except ImportError as e:
        return f"{e.name} is missing (scripts/setup installs python3-selenium and python3-pil)"
    if not os.access(velmora(), os.X_OK):
        return f"{velmora()} is not built"
    return None


class DesktopError(Exception):
    pass


def x_tool(display: str, *args, check=True, timeout=10) -> subprocess.CompletedProcess:
    """An X tool (xdotool ...) on the display; its CompletedProcess."""
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout * netrig.FACTOR,
                       env={"DISPLAY": display, "PATH": "/usr/bin:/bin"})
    if check and r.returncode != 0:
        raise DesktopError(f"{args}: {r.returncode}: {r.stderr.strip()}")
    return r


def move_pointer(display: str, x: int, y: int) -> None:
    """The pointer to (x, y), waiting until it is there. `xdotool mousemove
    --sync` to where the pointer already is waits forever for a move that
    never comes, so that case moves nothing."""
    out = x_tool(display, XDOTOOL, "getmouselocation", "--shell").stdout
    g = dict(line.split("=", 1) for line in out.split())
    if (int(g["X"]), int(g["Y"])) != (int(x), int(y)):
        x_tool(display, XDOTOOL, "mousemove", "--sync", int(x), int(y))


def start_xvfb(ns: netrig.Namespace, size: str = "1280x800x24"):
    """Xvfb on a free display in ns: (its Proc, ":N")."""
    for _ in range(20):
        n = random.randrange(200, 900)
        if Path(f"/tmp/.X{n}-lock").exists() or Path(f"/tmp/.X11-unix/X{n}").exists():
            continue
        proc = ns.spawn([XVFB, f":{n}", "-screen", "0", size, "-nolisten", "tcp", "-noreset"], name=f"xvfb-{n}")
        sock = Path(f"/tmp/.X11-unix/X{n}")
        try:
            netrig.wait_until(lambda: sock.exists() or not proc.running, timeout=netrig.STEPS["display"],
                              interval=0.05, what=f"Xvfb's socket {sock}", error=DesktopError,
                              progress=netrig.cpu_progress(lambda: [proc.pid], "Xvfb"))
        except DesktopError:
            proc.stop()
            raise
        if sock.exists() and proc.running:
            return proc, f":{n}"
        proc.stop()
    raise DesktopError("no free display for Xvfb")


def wait_bus(bus: Path, proc: netrig.Proc) -> None:
    """Waits for a D-Bus session daemon's socket, as long as the daemon lives
    and works towards it."""
    netrig.wait_until(lambda: bus.exists() or not proc.running, timeout=netrig.STEPS["bus socket"],
                      what="the D-Bus session socket", error=DesktopError,
                      progress=netrig.cpu_progress(lambda: [proc.pid], "dbus-daemon"))
    if not proc.running:
        raise DesktopError(f"dbus-daemon exited ({proc.returncode}) before making its socket:\n{proc.tail()}")


def _below(pid):
    """The processes below pid, as {pid: (command name, parent pid)}, read at once."""
    parent, name = {}, {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        parent[int(d.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        name[int(d.name)] = comm
    out = {}
    for p in parent:
        q = p
        while q in parent and q != pid and q > 1:
            q = parent[q]
        if q == pid and p != pid:
            out[p] = (name[p], parent[p])
    return out


def descendants(pid):
    """The processes below pid, as {pid: command name}."""
    return {p: name for p, (name, _) in _below(pid).items()}


def topmost(pid, name):
    """The processes below pid called name whose parent isn't: a child such a
    process forked carries its name until it runs a program of its own."""
    below = _below(pid)
    return [p for p, (n, parent) in below.items() if n == name and below.get(parent, ("",))[0] != name]


class Driver:
    """WebDriver sessions on the app's window, through a WebKitWebDriver that
    listens on port in the network namespace netns (its name in /run/netns)
    and starts binary; pids gives the processes whose CPU use shows the app
    at work."""

    def __init__(self, netns: str, shots: Path, binary, pids, port: int = DRIVER_PORT):
        self.netns, self.shots, self.binary, self.pids, self.port = netns, shots, str(binary), pids, port
        self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix=f"webdriver-{netns}",
                                                           initializer=self._enter_namespace)

    def _enter_namespace(self):
        fd = os.open(f"/run/netns/{self.netns}", os.O_RDONLY)
        try:
            if netrig._libc.setns(fd, netrig._CLONE_NEWNET) != 0:
                raise OSError("setns into the app's namespace failed")
        finally:
            os.close(fd)

    def call(self, fn, *args):
        """fn(*args) on the thread that lives in the namespace."""
        return self._pool.submit(fn, *args).result()

    def open(self) -> Page:
        """A WebDriver session on the app's window (the driver starts the app)."""
        from selenium import webdriver

        opts = webdriver.WebKitGTKOptions()
        opts.binary_location = self.binary
        opts.add_argument("--automation")
        opts.set_capability("browserName", "Velmora")
        drv = self.call(lambda: webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}", options=opts))
        return Page(self, drv)

    def busy(self):
        """A progress function for waits on the app: the CPU its processes
        (the driver, the app, WebKit's) use."""
        return netrig.cpu_progress(self.pids, "the app's processes")


class Desktop(Driver):
    """Xvfb, a D-Bus session and WebKitWebDriver in one network namespace."""

    def __init__(self, rig: netrig.Rig, ns: netrig.Namespace, workdir: Path, browser: Path | None = None,
                 env: dict | None = None, size: str = "1280x800x24"):
        self.rig, self.ns = rig, ns
        self.size = size
        self.workdir = Path(workdir)
        self.token_dir = self.workdir / "token"
        self.token_dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.token_dir, 0o755)
        self.token_file = self.token_dir / "localapi.token"
        home = self.workdir / "home"
        runtime = self.workdir / "runtime"
        for d in (home, runtime):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.shots = rig.log_dir

        self.display = self._start_xvfb()
        bus = self.workdir / "bus"
        # What the bus starts (the accessibility bus and its registry) finds
        # its sockets under this desktop's folders, not under root's home,
        # where every desktop of a parallel run would meet.
        address = f"unix:path={rig.socket_address(bus)}"
        self.dbus = ns.spawn([DBUS_DAEMON, "--session", "--nofork", "--nopidfile", f"--address={address}"],
                             name="dbus", env={"HOME": str(home), "XDG_RUNTIME_DIR": str(runtime),
                                               "XDG_CACHE_HOME": str(home / ".cache")})
        wait_bus(bus, self.dbus)
        self.env = {
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": address,
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            "VELMORA_TEST_TOKEN_DIR": str(self.token_dir),
            # GTK and WebKit keep caches to the end of the process; in a
            # sanitizer build they are no leaks of ours. The caller's own
            # options (a log path, stack-use-after-return) still hold.
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"])),
        }
        if browser:
            self.env["BROWSER"] = str(browser)
            # xdg-open asks the user's default web handler before BROWSER:
            # with a browser installed on the machine, that one would open.
            apps = home / ".local/share/applications"
            apps.mkdir(parents=True, exist_ok=True)
            (apps / "test-browser.desktop").write_text(
                f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={browser} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
            (home / ".config").mkdir(parents=True, exist_ok=True)
            (home / ".config/mimeapps.list").write_text(
                "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                "x-scheme-handler/https=test-browser.desktop\n")
        self.env.update(env or {})
        self.driver = ns.spawn([UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", PRIVATE_RUN,
                                DRIVER, f"--port={DRIVER_PORT}"], name="webdriver", env=self.env, cwd=rig.log_dir)
        ns.wait_port(DRIVER_PORT, "tcp", timeout=netrig.STEPS["driver"], proc=self.driver)
        super().__init__(ns.name, rig.log_dir, velmora(), lambda: [self.driver.pid])

    def _start_xvfb(self) -> str:
        self.xvfb, display = start_xvfb(self.ns, self.size)
        return display

    # -- the X session, as a user's tools see it ---------------------------------

    def x(self, *args, check=True, timeout=10) -> subprocess.CompletedProcess:
        """An X tool (xdotool ...) on the display; its CompletedProcess."""
        return x_tool(self.display, *args, check=check, timeout=timeout)

    def web_processes(self) -> dict[int, list[str]]:
        """The app's WebKit web processes, each with its threads' names."""
        out = {}
        for pid, name in descendants(self.driver.pid).items():
            if not name.startswith("WebKitWebProc"):
                continue
            names = []
            for t in Path(f"/proc/{pid}/task").glob("*/comm"):
                try:
                    names.append(t.read_text().strip())
                except OSError:
                    continue  # the thread ended meanwhile
            out[pid] = sorted(names)
        return out

    def app_window(self) -> str:
        """The X window id of the app's window (titled "Velmora")."""
        r = self.x(XDOTOOL, "search", "--onlyvisible", "--name", "^Velmora$", check=False)
        ids = r.stdout.split()
        if len(ids) != 1:
            raise DesktopError(f"expected one visible Velmora window, found {ids}")
        return ids[0]

    def window_position(self, window: str) -> tuple[int, int]:
        return self.window_geometry(window)[:2]

    def window_geometry(self, window: str) -> tuple[int, int, int, int]:
        """x, y, width and height of a window on the display."""
        out = self.x(XDOTOOL, "getwindowgeometry", "--shell", window).stdout
        g = dict(line.split("=", 1) for line in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def move_pointer(self, x: int, y: int) -> None:
        move_pointer(self.display, x, y)

    def focused_window(self) -> str:
        return self.x(XDOTOOL, "getwindowfocus").stdout.strip()

    def launch_again(self, timeout: float = 20) -> subprocess.CompletedProcess:
        """A second `Velmora`, as a user starts it, in the first one's namespaces and session."""
        env = dict(self.env)
        env["PATH"] = "/usr/bin:/bin"
        return subprocess.run([NSENTER, "--target", str(self.driver.pid), "--mount", "--net", "--",
                               str(velmora())], capture_output=True, text=True, timeout=timeout * netrig.FACTOR,
                              env=env)


class Page:
    """The app's page through one WebDriver session."""

    def __init__(self, desk: Driver, driver):
        self.desk, self.driver = desk, driver

    def _do(self, fn):
        return self.desk.call(fn)

    def script(self, source: str, *args):
        return self._do(lambda: self.driver.execute_script(source, *args))

    def script_async(self, source: str, *args):
        return self._do(lambda: self.driver.execute_async_script(source, *args))

    def go(self, url: str) -> None:
        self._do(lambda: self.driver.get(url))

    def text(self, css: str) -> str | None:
        """The text of the first element matching css, or None when there is none."""
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def click(self, css: str) -> None:
        from selenium.webdriver.common.by import By
        self._do(lambda: self.driver.find_element(By.CSS_SELECTOR, css).click())

    def loading(self):
        """A progress function for waits on the page: says so while the
        page is still loading or the app's processes use CPU."""
        cpu = self.desk.busy()

        def progress():
            try:
                state = self.script("return document.readyState;")
            except Exception as e:  # the page is between documents
                return f"the page does not answer yet ({type(e).__name__})"
            if state != "complete":
                return f"the page is still loading (readyState {state!r})"
            return cpu()

        return progress

    def wait_text(self, css: str, want: str | None = None, timeout: float = netrig.STEPS["first page"],
                  interval: float = 0.05) -> str:
        """Waits until css shows text (want, when given); the text."""
        last = [None]

        def ok():
            last[0] = self.text(css)
            return last[0] is not None and (want is None or last[0].strip() == want)

        try:
            netrig.wait_until(ok, timeout=timeout, interval=interval, what=f"{css} showing {want!r}",
                              error=DesktopError, progress=self.loading())
        except DesktopError as e:
            raise DesktopError(f"{e}; it shows {last[0]!r}; the page reads:\n{self.text('body')}") from None
        return last[0].strip()

    def screenshot(self, name: str, timeout: float = 5):
        """The window as a picture, saved in the log folder; fails when it
        stays blank (the first paint may trail the page's text a little)."""
        from PIL import Image

        deadline = time.monotonic() + timeout * netrig.FACTOR
        while True:
            # Two frames, so the picture shows what the page now holds.
            self.script_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
            png = self._do(lambda: self.driver.get_screenshot_as_png())
            (self.desk.shots / f"window-{name}.png").write_bytes(png)
            img = Image.open(io.BytesIO(png)).convert("RGB")
            colours = img.getcolors(maxcolors=1 << 16)
            distinct = len(colours) if colours is not None else 1 << 16
            # Text on the dark background: some bright pixels.
            bright = sum(n for n, (r, g, b) in colours if r + g + b > 600) if colours is not None else 1
            if distinct >= 8 and bright > 0:
                return img
            if time.monotonic() > deadline:
                raise DesktopError(f"the {name} screenshot is blank ({distinct} colours, {bright} bright pixels)")
            time.sleep(0.1)

    def record_events(self) -> None:
        """From now on the page keeps every event the app sends it in window.__seen."""
        self.script("""
            window.__seen = [];
            const emit = window.__velmora.emit;
            window.__velmora.emit = (name, payload) => {
              window.__seen.push({name, payload, at: performance.now()});
              emit(name, payload);
            };""")

    def events(self, name: str = "state") -> list:
        return self.script("return (window.__seen || []).filter(e => e.name === arguments[0]).map(e => e.payload);",
                           name)

    def quit(self) -> None:
        self._do(lambda: self.driver.quit())
