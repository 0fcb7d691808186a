# Takes: desktop
"""The main page's screens in the app's real window (`Velmora` under Xvfb,
driven through WebKitWebDriver) against a stand-in local API whose status
the test writes:

- every backend state shows its screen, with the first-run steps of a new
  profile;
- the agent card, the agents panel and its approver section, and the
  remote-control prompt and banner send the exact bound calls (recorded on
  the page's side of the bridge, and seen arriving at the stand-in service
  where they reach it);
- names and texts from other machines show as text, never as markup;
- the devices list sorts, filters and searches the owner's machines, and
  wake, restart, "Control" and files dropped on a row send the exact calls;
- on every screen each button, logo and dot has a box with something drawn
  in it (checked on the window's pixels), and nothing on the main screens
  touches the window's edge.

A screenshot of each screen is kept in the log folder."""

import json
import math
import os
import time
import urllib.parse
from pathlib import Path

import pytest

import desktop
import netrig
from netrig import wait_until

PYTHON = "/usr/bin/python3"
API_PORT = 41112

# A local API that answers the status from a file the test writes (none:
# no such file, answered 500) and logs every request as a JSON line.
STAND_IN = r"""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

status_file, log_file = sys.argv[1], sys.argv[2]
FIXED = {
    ("GET", "/localapi/v0/update"): {"current": "0.8.23", "available": False},
    ("GET", "/localapi/v0/agents"): {"off": False},
    ("POST", "/localapi/v0/agents"): {"off": True},
    ("GET", "/localapi/v0/authenticator"): {"available": True},
    ("GET", "/localapi/v0/approver"): {"eligible": True, "deviceOnly": False},
    ("POST", "/localapi/v0/wake"): {"via": [{"machine": "nas"}]},
    ("GET", "/localapi/v0/boot"): [{"id": "0000", "name": "Debian", "current": True},
                                   {"id": "0001", "name": "Windows Boot Manager"}],
    ("POST", "/localapi/v0/restart"): {},
}

class H(BaseHTTPRequestHandler):
    def answer(self, method):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        with open(log_file, "a") as f:
            f.write(json.dumps({"method": method, "path": self.path, "body": body}) + "\n")
        if (method, self.path) == ("GET", "/localapi/v0/status"):
            try:
                code, out = 200, open(status_file).read()
            except FileNotFoundError:
                code, out = 500, json.dumps({"error": "status: the node is wedged"})
        elif (method, self.path) in FIXED:
            code, out = 200, json.dumps(FIXED[(method, self.path)])
        elif method == "POST" and self.path.startswith("/localapi/v0/agent/requests/"):
            code, out = 200, "{}"
        else:
            code, out = 404, json.dumps({"error": "not here"})
        data = out.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def log_message(self, *a):
        pass

ThreadingHTTPServer(("127.0.0.1", 41112), H).serve_forever()
"""

# From now on the page keeps every bound call it makes, in order.
RECORD_CALLS = "window.__velmora.calls = []; return true;"

SELF = {"name": "desk", "fqdn": "desk.acme.vintrel.test", "ipv4": "100.64.0.1"}
PEERS = [{"name": "nas", "fqdn": "nas.acme.vintrel.test", "ipv4": "100.64.0.2", "os": "linux", "online": True,
          "lastSeen": "2026-01-01T00:00:00Z", "path": "direct", "latencyMs": 3,
          "lastHandshake": "2026-01-01T00:00:00Z"}]
# Markup in a name from another machine: shown as these very characters.
MARKUP = '<img src=x onerror="window.__owned=1"><b>x</b>'


def status(state, **extra):
    s = {"backendState": state, "serverUrl": "https://control.vintrel.test", "wantRunning": True, "self": SELF,
         "peers": PEERS, "version": "0.8.23"}
    s.update(extra)
    return s


# The page's controls: every button, logo and online dot.
CONTROLS = "button, .os, .dot, img.logo"

# Each control in scope, tagged with data-probe, with its box (viewport
# pixels), whether it lies wholly in view, and what is drawn on top of its
# centre when that is not the control itself.
PROBE = """
const [scope, sel] = arguments;
const root = document.querySelector(scope);
if (!root) return null;
return [...root.querySelectorAll(sel)].map((e, i) => {
  e.dataset.probe = String(i);
  const r = e.getBoundingClientRect();
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  const label = (e.getAttribute('aria-label') || e.getAttribute('title') || e.innerText || '').trim().slice(0, 40);
  const what = `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}.${[...e.classList].join('.')} "${label}"`;
  const onTop = !top || e.contains(top) || top.contains(e) ? '' :
    `${top.tagName.toLowerCase()}.${[...top.classList].join('.')}`;
  return {i, what, dot: e.matches('.dot'), x: r.left, y: r.top, w: r.width, h: r.height,
          inView: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth, onTop};
});
"""


def colour_gap(a, b) -> int:
    return sum(abs(x - y) for x, y in zip(a, b))


def drawn(img, c) -> str:
    """Why the control c shows nothing in img, or ""."""
    x0, y0 = math.ceil(c["x"]), math.ceil(c["y"])
    x1, y1 = math.floor(c["x"] + c["w"]), math.floor(c["y"] + c["h"])
    if x1 - x0 < 3 or y1 - y0 < 3:
        return f"no box ({c['w']:.0f}x{c['h']:.0f})"
    px = img.load()
    if c["dot"]:
        # A dot: its middle differs from what lies beside it.
        mid = px[(x0 + x1) // 2, (y0 + y1) // 2]
        beside = px[x0 - 2, (y0 + y1) // 2] if x0 >= 2 else px[min(x1 + 1, img.width - 1), (y0 + y1) // 2]
        return "" if colour_gap(mid, beside) > 60 else f"the dot has the colour around it {mid}"
    # Anything else: its middle holds pixels of another colour than its own
    # edge (text, a glyph, a logo, a knob).
    ring = [px[x, y] for x in range(x0, x1) for y in (y0, y0 + 1, y1 - 2, y1 - 1)]
    ring += [px[x, y] for y in range(y0, y1) for x in (x0, x0 + 1, x1 - 2, x1 - 1)]
    bg = max(set(ring), key=ring.count)
    inset = max(2, round(0.2 * min(x1 - x0, y1 - y0)))
    inner = [px[x, y] for x in range(x0 + inset, x1 - inset) for y in range(y0 + inset, y1 - inset)]
    seen = sum(1 for p in inner if colour_gap(p, bg) > 60)
    return "" if seen >= 3 else f"nothing drawn in it (all {bg})"


def check_controls(page, scope: str, name: str, edge: int = 0) -> int:
    """Every control in scope is in a box with visible pixels, on top where
    it stands, and (edge > 0) at least edge pixels from the window's sides;
    the number checked. Screenshots go to the log folder."""
    faults, checked, shot = [], set(), 0
    page.script("for (const e of document.querySelectorAll('*')) if (e.scrollTop) e.scrollTop = 0;")
    found = page.script(PROBE, scope, CONTROLS)
    assert found, f"{name}: no {scope} or no control in it"
    total = len(found)

    def judge(c, img) -> str:
        if not c["inView"]:
            return f"out of view ({c['x']:.0f},{c['y']:.0f} {c['w']:.0f}x{c['h']:.0f})"
        why = (f"covered by {c['onTop']}" if c["onTop"] else "") or drawn(img, c)
        if not why and edge and (c["x"] < edge or c["x"] + c["w"] > img.width - edge):
            why = f"touches the window's edge (x {c['x']:.0f} to {c['x'] + c['w']:.0f} of {img.width})"
        return why

    while len(checked) < total:
        left = [c for c in page.script(PROBE, scope, CONTROLS) if c["i"] not in checked]
        if not left:
            break
        if not any(c["inView"] for c in left):
            page.script("document.querySelector(`[data-probe='${arguments[0]}']`)"
                        ".scrollIntoView({block: 'nearest'})", left[0]["i"])
        # The picture must show what was measured: taken again while the
        # page still moves (content arriving, a fade, a window that grew and
        # is not painted yet), up to a generous while.
        deadline = time.monotonic() + 10
        while True:
            left = [c for c in page.script(PROBE, scope, CONTROLS) if c["i"] not in checked]
            img = page.screenshot(f"controls-{name}-{shot}").convert("RGB")
            after = [c for c in page.script(PROBE, scope, CONTROLS) if c["i"] not in checked]
            some = any(c["inView"] for c in left)
            batch = [c for c in left if c["inView"] or not some]
            bad = [f"{c['what']}: {why}" for c in batch if (why := judge(c, img))]
            if after == left and not bad or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        shot += 1
        checked.update(c["i"] for c in batch)
        faults += bad
    assert not faults, f"{name}: controls that show nothing:\n" + "\n".join(faults)
    return total


class Screens:
    """The app's window on a stand-in service whose status the test sets."""

    def __init__(self, topo, tmp_path: Path):
        self.m = topo.add("a")
        self.desk = desktop.Desktop(topo.rig, self.m.ns, tmp_path / "desk")
        self.status_file = tmp_path / "status.json"
        self.log_file = tmp_path / "requests.jsonl"
        self.log_file.touch()
        self.svc = None
        self.page = None

    def serve(self) -> None:
        """The stand-in service up, with its token where the app looks."""
        self.svc = self.m.ns.spawn([PYTHON, "-c", STAND_IN, self.status_file, self.log_file], name="stand-in")
        self.m.ns.wait_port(API_PORT, "tcp", proc=self.svc)
        self.desk.token_file.write_text("t" * 26)
        os.chmod(self.desk.token_file, 0o644)

    def set(self, st) -> None:
        """The status the service answers from now on (None: an error)."""
        if st is None:
            self.status_file.unlink(missing_ok=True)
            return
        tmp = self.status_file.with_suffix(".tmp")
        tmp.write_text(json.dumps(st))
        tmp.replace(self.status_file)

    def open(self):
        self.page = self.desk.open()
        self.page.wait_text(".titlebar")
        assert self.page.script(RECORD_CALLS), "the page's bound calls can't be recorded"
        return self.page

    def calls(self, name: str | None = None) -> list:
        got = self.page.script("return window.__velmora.calls")
        return [[c["call"], *c["args"]] for c in got if name is None or c["call"] == name]

    def wait_call(self, name: str, timeout: float = 10) -> list:
        return wait_until(lambda: self.calls(name), timeout=timeout, what=f"a {name} call")

    def requests(self, method: str, prefix: str) -> list:
        out = []
        for line in self.log_file.read_text().splitlines():
            r = json.loads(line)
            if r["method"] == method and r["path"].startswith(prefix):
                out.append(r)
        return out

    def emit(self, event: str, payload) -> None:
        """The program's event, as the host emits it."""
        self.page.script("window.__velmora.emit(arguments[0], arguments[1])", event, payload)

    def no_markup(self) -> None:
        assert self.page.script("return window.__owned === undefined && !document.querySelector('#app img[src=x]')")


@pytest.fixture
def screens(topo, tmp_path):
    reason = desktop.unavailable_reason()
    if reason:
        pytest.fail(reason)
    s = Screens(topo, tmp_path)
    yield s
    if s.page:
        s.page.quit()


def test_every_state_shows_its_screen(screens):
    s = screens
    page = s.open()
    assert page.wait_text("#screen-title") == "The Velmora service isn't running"
    check_controls(page, "#app", "state-no-service")
    s.serve()

    # The service answers with an error: its text is the screen's body, as a sentence.
    s.set(None)
    assert page.wait_text("#screen-title", "Can't reach the service") == "Can't reach the service"
    assert page.wait_text("#state-error") == "Status: the node is wedged."
    check_controls(page, "#app", "state-error")

    # A new profile signed out: the welcome first, then step 2 of 3.
    s.set(status("NeedsLogin"))
    assert page.wait_text("#screen-title", "Welcome to Velmora") == "Welcome to Velmora"
    check_controls(page, "#app", "state-welcome")
    page.click("#get-started")

    cases = [
        # name, status, selector, title
        ("signed-out", status("NeedsLogin"), "#screen-title", "Sign in to connect this computer"),
        ("signing-in", status("LoggingIn", authUrl="https://control.vintrel.test/a/1"), "#screen-title",
         "Finish in your browser"),
        # Signing in before the service has the page: already signing in.
        ("signing-in-no-page", status("LoggingIn"), "#screen-title", "Finish in your browser"),
        ("approval", status("NeedsApproval"), "#screen-title", "Waiting for approval"),
        ("connected-guide", status("Running"), "#screen-title", "You're connected"),
    ]
    for name, st, css, title in cases:
        s.set(st)
        assert page.wait_text(css, title) == title, name
        check_controls(page, "#app", f"state-{name}")
        if name.startswith("sign"):
            assert page.script("return document.querySelector('#steps').dataset.step") == "2", name
    assert page.text("#sign-in") is None
    page.click("#guide-done")

    cases = [
        ("running", status("Running"), "Connected", "Private network · acme"),
        ("starting", status("Starting"), "Connecting…", "Starting the secure tunnel"),
        # Disconnected: the service lists no peers, the page still shows the known one.
        ("stopped", status("Stopped", wantRunning=False, peers=[]), "Disconnected",
         "This computer can't reach your devices"),
    ]
    for name, st, title, line in cases:
        s.set(st)
        assert page.wait_text("#status-title", title) == title, name
        assert page.wait_text("#status-line") == line, name
        assert page.wait_text("#devices .device .name") == "nas", name
        check_controls(page, "#app", f"state-{name}")
    # Online on no path yet: "Online", as the card waits to reach it.
    s.set(status("Running", peers=[dict(PEERS[0], path="")]))
    assert page.wait_text("#status-line", "Tunnel is up · reaching your devices…")
    assert page.wait_text("#devices .device .badge") == "Online · 3 ms"
    page.screenshot("state-not-reached")

    # Guidance is over for good: a reload signed out goes straight to sign-in.
    s.set(status("NeedsLogin"))
    page.go("velmora://app/")
    assert page.wait_text("#screen-title") == "Sign in to connect this computer"


def test_agent_card_and_agents_panel_send_the_exact_calls(screens):
    s = screens
    s.serve()
    req = {"id": "job-7", "agent": MARKUP, "machine": "desk", "from": "laptop", "kind": "run",
           "command": "df -h", "reason": "check the disk", "at": "now", "canDecide": True}
    later = dict(req, id="job-8", agent="Cursor", kind="read", path="/etc/hosts")
    s.set(status("Running", agentRequests=[dict(req, id="job-0", canDecide=False), req, later]))
    page = s.open()

    assert page.wait_text("#agent-title") == f"{MARKUP} wants to run a command on desk"
    s.no_markup()
    assert page.text("#agent-asked") == "Asked on laptop"
    assert page.text("#agent-command") == "df -h"
    assert page.text("#agent-note").endswith("Allowing asks for your password. 1 more waiting.")
    check_controls(page, "#agent-card", "agent-card")
    page.click("#agent-deny")
    assert s.wait_call("AgentDecide") == [["AgentDecide", "job-7", False]]
    wait_until(lambda: s.requests("POST", "/localapi/v0/agent/requests/"), timeout=10, what="the decision")
    sent = s.requests("POST", "/localapi/v0/agent/requests/")
    assert [(r["path"], json.loads(r["body"])) for r in sent] == [("/localapi/v0/agent/requests/job-7",
                                                                    {"allow": False})]

    # The service drops the answered request: the next one shows.
    s.set(status("Running", agentRequests=[later]))
    assert page.wait_text("#agent-title", "Cursor wants to read a file on desk")
    s.set(status("Running"))
    wait_until(lambda: page.text("#agent-card") is None, timeout=10, what="the card gone")

    page.click("#account")
    page.click("#menu-agents")
    assert page.wait_text("#agents-panel h2") == "AI agents"
    assert page.wait_text("#approver-title") == "Allow requests on this computer"
    check_controls(page, "#agents-panel", "agents-panel")
    page.click("#agents-allowed")
    assert s.wait_call("SetAgentsAllowed") == [["SetAgentsAllowed", False]]
    wait_until(lambda: page.script("return document.querySelector('#agents-allowed').getAttribute('aria-checked')")
               == "false", timeout=10, what="the switch showing the service's answer")
    page.click("#approver-set-up")
    assert s.wait_call("SetUpApprover") == [["SetUpApprover"]]
    page.click("#panel-done")
    wait_until(lambda: page.text("#agents-panel") is None, timeout=5, what="the panel closed")


def test_remote_prompt_and_banner_send_the_exact_calls(screens):
    s = screens
    s.serve()
    s.set(status("Running"))
    page = s.open()
    assert page.wait_text("#status-title", "Connected", timeout=20)

    # A known machine: "Always allow" offered; Allow sends the switch's value.
    s.emit("remote:request", {"id": "r1", "name": MARKUP, "fqdn": "laptop.acme.vintrel.test", "os": "macos"})
    assert page.wait_text("#remote-title") == f"{MARKUP} wants to control this computer"
    s.no_markup()
    assert page.text("#remote-warning") is None
    check_controls(page, "#remote-prompt", "remote-prompt")
    page.click("#remote-remember")
    page.click("#remote-allow")
    assert s.wait_call("RemoteDecide") == [["RemoteDecide", "r1", True, True, "laptop.acme.vintrel.test"]]
    wait_until(lambda: page.text("#remote-prompt") is None, timeout=5, what="the prompt gone")
    # The program took it: the machine is always allowed now.
    remote_json = s.desk.workdir / "home/.config/Velmora/remote.json"
    allowed = wait_until(lambda: remote_json.exists() and json.loads(remote_json.read_text()).get("allowed"),
                         timeout=10, what="the machine remembered")
    assert allowed == ["laptop.acme.vintrel.test"]

    # The session starts: the banner, and the program is asked to capture this screen.
    s.emit("remote:start", {"id": "r1", "name": "laptop", "fqdn": "laptop.acme.vintrel.test", "os": "macos"})
    assert page.wait_text("#remote-banner-text") == "laptop is controlling this computer"
    assert s.wait_call("RemoteCaptureURL") == [["RemoteCaptureURL", "r1"]]
    check_controls(page, "#app", "remote-banner")
    page.click("#remote-stop")
    assert s.wait_call("RemoteStop") == [["RemoteStop"]]
    s.emit("remote:end", "r1")
    wait_until(lambda: page.text("#remote-banner") is None, timeout=5, what="the banner gone")

    # A machine outside the network, by ID: the warning, no "Always allow";
    # a done for it takes the prompt away, a later one is declined.
    s.emit("remote:request", {"id": "r2", "name": "stranger", "fqdn": "", "os": "windows"})
    assert page.wait_text("#remote-warning") == "This computer isn't in your network. It used this computer's ID."
    assert page.text("#remote-remember") is None
    s.emit("remote:request-done", "r2")
    wait_until(lambda: page.text("#remote-prompt") is None, timeout=5, what="the prompt gone")
    s.emit("remote:request", {"id": "r3", "name": "stranger", "fqdn": "", "os": "windows"})
    page.click("#remote-decline")
    wait_until(lambda: len(s.calls("RemoteDecide")) == 2, timeout=10, what="the second decision")
    assert s.calls("RemoteDecide")[1] == ["RemoteDecide", "r3", False, False, ""]

    # Texts of other events show as toasts.
    s.emit("remote:ended", "An admin of your network ended the session")
    assert page.wait_text("#toast") == "An admin of your network ended the session"


def test_devices_list_and_its_actions(screens):
    s = screens
    s.serve()
    me = "ann@acme.example"

    def peer(name, ip, online, os="linux", user=me):
        p = {"name": name, "fqdn": f"{name}.acme.vintrel.test", "ipv4": ip, "os": os, "online": online,
             "user": user, "lastSeen": "2026-01-01T00:00:00Z"}
        if online:
            p.update(path="direct", latencyMs=2, lastHandshake="2026-01-01T00:00:00Z")
        return p

    peers = [peer("zeta", "100.64.0.9", True), peer("nas", "100.64.0.2", False),
             peer("alpha", "100.64.0.3", True, os="windows"), peer("phone", "100.64.0.4", False, os="android"),
             peer("bobs-box", "100.64.0.5", False, user="bob@acme.example"), peer(MARKUP, "100.64.0.6", False)]
    s.set(status("Running", peers=peers, self=dict(SELF, user=me), features=["remote-desktop"]))
    page = s.open()
    assert page.wait_text("#status-title", "Connected", timeout=20)
    rows = lambda: page.script("return [...document.querySelectorAll('#devices li.device')].map(e => e.dataset.ip)")

    # Online first, then by name; markup in a name stays text.
    wait_until(lambda: len(rows()) == 6, timeout=10, what="six rows")
    assert rows() == ["100.64.0.3", "100.64.0.9", "100.64.0.6", "100.64.0.5", "100.64.0.2", "100.64.0.4"]
    s.no_markup()
    assert page.text("#devices-count") == "2 of 6 online"
    page.screenshot("devices")

    # The pill and the search narrow the list; nothing matching says so.
    page.click("#pill-online")
    wait_until(lambda: rows() == ["100.64.0.3", "100.64.0.9"], timeout=5, what="only the online ones")
    page.click("#pill-all")
    search = "const e = document.querySelector('#devices-search'); e.value = arguments[0]; " \
             "e.dispatchEvent(new Event('input', {bubbles: true})); return true;"
    page.script(search, "100.64.0.2")
    wait_until(lambda: rows() == ["100.64.0.2"], timeout=5, what="the search by address")
    page.script(search, "zzz")
    assert page.wait_text("#devices li.empty .muted") == "No devices match \u201czzz\u201d."
    page.script(search, "")
    wait_until(lambda: len(rows()) == 6, timeout=5, what="every row back")

    def actions(ip):
        """The row's actions, shown as the pointer rests on it."""
        page.script("document.querySelector(`li[data-ip='${arguments[0]}']`)"
                    ".dispatchEvent(new MouseEvent('mouseenter'));", ip)
        return page.script("return [...document.querySelectorAll(`li[data-ip='${arguments[0]}'] [data-action]`)]"
                           ".map(e => e.dataset.action)", ip)

    # Wake only for the owner's own machines that are offline and can wake.
    cases = [("100.64.0.2", True), ("100.64.0.4", False), ("100.64.0.5", False), ("100.64.0.3", False)]
    for ip, wakes in cases:
        got = wait_until(lambda: actions(ip), timeout=5, what=f"the actions of {ip}")
        assert ("wake" in got) == wakes, (ip, got)
    actions("100.64.0.2")
    page.click("li[data-ip='100.64.0.2'] [data-action='wake']")
    assert s.wait_call("Wake") == [["Wake", "100.64.0.2"]]
    wait_until(lambda: s.requests("POST", "/localapi/v0/wake"), timeout=10, what="the wake at the service")
    assert json.loads(s.requests("POST", "/localapi/v0/wake")[0]["body"]) == {"machine": "100.64.0.2"}
    assert page.wait_text("li[data-ip='100.64.0.2'] .wake-note") == "Waking via nas\u2026"

    # Restart into another system: the entries, a confirmation, the exact call.
    page.click("#account")
    page.click("#menu-restart")
    page.wait_text("#restart-dialog [data-entry='0001']")
    page.click("#restart-dialog [data-entry='0001']")
    assert page.wait_text("#restart-dialog h2") == "Restart into Windows Boot Manager?"
    page.click("#restart-now")
    assert s.wait_call("Restart") == [["Restart", "0001"]]
    wait_until(lambda: s.requests("POST", "/localapi/v0/restart"), timeout=10, what="the restart at the service")
    assert json.loads(s.requests("POST", "/localapi/v0/restart")[0]["body"]) == {"entry": "0001"}

    # Files dropped on the window: sent to the row under the drop point when
    # it takes files now, never when they fall between rows or on a header.
    def drop_on(css):
        at = page.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                         "return [r.left + r.width / 2, r.top + r.height / 2];", css)
        s.emit("files:dropped", {"x": at[0], "y": at[1], "paths": ["/home/ann/a b.txt", "/home/ann/c.png"]})

    for css in (".devices-head h2", "li[data-ip='100.64.0.5']"):
        drop_on(css)
    drop_on("li[data-ip='100.64.0.9']")
    assert s.wait_call("SendFiles") == [["SendFiles", "100.64.0.9", ["/home/ann/a b.txt", "/home/ann/c.png"]]]

    # "Control" opens the viewer of that machine in the window.
    wait_until(lambda: "control" in actions("100.64.0.3"), timeout=5, what="Control on alpha")
    page.click("li[data-ip='100.64.0.3'] [data-action='control']")
    url = wait_until(lambda: (u := page.script("return location.href")) and "viewer.html" in u and u, timeout=10,
                     what="the viewer page")
    opened = json.loads(urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["peer"][0])
    assert (opened["name"], opened["ipv4"]) == ("alpha", "100.64.0.3")


def owned_peers(me):
    """Machines of every kind the page draws a logo for, online and not."""
    def peer(name, ip, online, os, path="direct"):
        p = {"name": name, "fqdn": f"{name}.acme.vintrel.test", "ipv4": ip, "os": os, "online": online,
             "user": me, "lastSeen": "2026-01-01T00:00:00Z"}
        if online:
            p.update(path=path, latencyMs=2, lastHandshake="2026-01-01T00:00:00Z")
        return p

    return [peer("laptop", "100.64.0.3", True, "windows"), peer("nas", "100.64.0.2", True, "linux", "relay"),
            peer("mini", "100.64.0.4", False, "macos"), peer("phone", "100.64.0.5", False, "android"),
            peer("pad", "100.64.0.6", True, "iOS"), peer("plan9", "100.64.0.7", False, "plan9")]


def test_every_control_shows_something(screens):
    s = screens
    s.serve()
    me = "ann@acme.example"
    s.set(status("Running", peers=owned_peers(me), self=dict(SELF, user=me, remoteId="123456789"),
                 features=["remote-desktop", "remote-self"]))
    page = s.open()
    assert page.wait_text("#status-title", "Connected", timeout=20)
    page.wait_text("#devices li.device .name")
    check_controls(page, "#app", "devices", edge=0)
    check_controls(page, "main.content", "devices-edges", edge=8)

    # A row's actions as the pointer rests on it, then its menu.
    row = "li[data-ip='100.64.0.3']"
    page.script(f"document.querySelector(\"{row}\").dispatchEvent(new MouseEvent('mouseenter'))")
    page.wait_text(f"{row} [data-action='control']")
    check_controls(page, row, "row-actions", edge=8)
    page.click(f"{row} [data-action='more']")
    page.wait_text(f"{row} [data-action='send-files']")
    check_controls(page, f"{row} .menu", "row-menu")
    page.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
    page.script(f"document.querySelector(\"{row}\").dispatchEvent(new MouseEvent('mouseleave'))")

    # The account menu, the restart dialog and the panels.
    page.click("#account")
    page.wait_text("#menu-restart")
    check_controls(page, ".titlebar .menu", "account-menu")
    page.click("#menu-restart")
    page.wait_text("#restart-dialog [data-entry='0001']")
    check_controls(page, "#restart-dialog", "restart-list")
    page.click("#restart-dialog [data-entry='0001']")
    page.wait_text("#restart-now")
    check_controls(page, "#restart-dialog", "restart-confirm")
    page.click("#restart-dialog .btn-ghost")
    page.wait_text("#restart-dialog [data-entry='0001']")
    page.script("document.querySelector('#restart-dialog').parentElement"
                ".dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))")
    for entry, panel in (("#menu-agents", "#agents-panel"), ("#menu-exit-node", "#exit-node-panel"),
                         ("#menu-remote", "#remote-settings-panel")):
        page.click("#account")
        page.click(entry)
        page.wait_text(f"{panel} .panel-actions button")
        check_controls(page, panel, panel[1:])
        page.click(f"{panel} .panel-actions button")
        wait_until(lambda: page.text(panel) is None, timeout=5, what=f"{panel} closed")

    # The remote-control home: the id, the tabs, the cards and their menu,
    # the suggestions under the connect box.
    page.click("#tab-remote")
    page.wait_text("#remote-home .card-remote .name")
    # The home has a window size of its own: measured once it has it.
    wait_until(lambda: page.script("return innerWidth") > 900, timeout=10, what="the remote home's window size")
    check_controls(page, "#app", "remote-home")
    check_controls(page, "main.content", "remote-home-edges", edge=8)
    page.click("#remote-home .card-remote .menu-button")
    page.wait_text("#remote-home .card-remote .menu button")
    check_controls(page, "#remote-home .card-remote .menu", "card-menu")
    page.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
    page.script("const e = document.querySelector('#connect-text'); e.focus(); e.value = 'a'; "
                "e.dispatchEvent(new Event('input', {bubbles: true}));")
    page.wait_text("#connect-dropdown .suggestion")
    check_controls(page, "#connect-dropdown", "suggestions")


# The page's 2D canvas against one that is always drawn on the CPU (read
# back often): the same antialiased shapes, and a video frame scaled as the
# viewer draws its streams. Skia on the GPU rasterizes both differently, so
# any byte that differs shows the canvas drawn on the GPU. The canvas is
# large: small ones are never drawn on the GPU.
CANVAS_DRAWN_ON_THE_CPU = """
const source = document.createElement('canvas');
source.width = 320; source.height = 180;
const sg = source.getContext('2d', {willReadFrequently: true});
for (let i = 0; i < 16; i++) {
  sg.fillStyle = `hsl(${i * 23},70%,${30 + i * 3}%)`;
  sg.fillRect(i * 20, (i * 37) % 150, 20, 30);
}
const frame = new VideoFrame(source, {timestamp: 0});
function draw(opts) {
  const c = document.createElement('canvas');
  c.width = 800; c.height = 600;
  document.body.appendChild(c);
  const g = c.getContext('2d', opts);
  g.fillStyle = '#123';
  g.fillRect(0, 0, c.width, c.height);
  g.strokeStyle = '#fa3';
  g.lineWidth = 3.3;
  for (let i = 0; i < 12; i++) {
    g.beginPath();
    g.arc(256 + i * 3.7, 256, 30 + i * 17.3, 0.1 * i, 5.9);
    g.stroke();
  }
  g.fillStyle = 'rgba(40,200,250,0.6)';
  g.beginPath();
  g.ellipse(200.5, 300.25, 120.3, 61.7, 0.4, 0, 2 * Math.PI);
  g.fill();
  g.drawImage(frame, 13, 17, 771, 433);
  const px = g.getImageData(0, 0, c.width, c.height).data;
  c.remove();
  return px;
}
const page = draw(undefined), cpu = draw({willReadFrequently: true});
frame.close();
let differ = 0;
for (let i = 0; i < page.length; i++) if (page[i] !== cpu[i]) differ++;
return differ;
"""


def test_the_page_paints_on_the_cpu_where_gl_is_software(screens):
    """Where the machine's only GL is a software rasterizer (Mesa's llvmpipe,
    as under Xvfb here), the page paints on the CPU: its web process runs
    no GPU painting worker, on the main page and in the remote home's
    larger window. Those workers painting through llvmpipe beside the
    compositor faulted inside it on a loaded machine right as the window
    grew ("general protection fault ... in swrast_dri.so" in the kernel's
    log, on a SkiaGPUWorker thread), and the page's web process was gone.

    Its 2D canvases are drawn on the CPU too: the viewer drawing two
    decoded streams into one canvas drawn on the GPU broke Skia's GPU
    resource cache in the web process (an "invalid opcode" trap on its
    main thread), and the page was gone with the remote session."""
    if Path("/dev/dri").exists():
        pytest.skip("this machine has a GPU device (/dev/dri): the page may paint through it")
    s = screens
    s.serve()
    me = "ann@acme.example"
    s.set(status("Running", peers=owned_peers(me), self=dict(SELF, user=me, remoteId="123456789"),
                 features=["remote-desktop"]))
    page = s.open()
    page.wait_text("#devices li.device .name")
    page.screenshot("cpu-devices")
    page.click("#tab-remote")
    page.wait_text("#remote-home .card-remote .name")
    wait_until(lambda: page.script("return innerWidth") > 900, timeout=10, what="the remote home's window size")
    page.screenshot("cpu-remote-home")
    procs = s.desk.web_processes()
    assert procs, "no web process below the app"
    gpu = {pid: names.count("SkiaGPUWorker") for pid, names in procs.items() if "SkiaGPUWorker" in names}
    assert not gpu, f"the page paints through the software rasterizer (GPU painting workers by web process): {gpu}"
    differ = page.script(CANVAS_DRAWN_ON_THE_CPU)
    assert differ == 0, f"the page's 2D canvas is drawn on the GPU ({differ} bytes differ from the CPU's drawing)"
    # And the app says why.
    s.desk.driver.wait_for_line(r"window: this machine has no GPU for the page \(only a software rasterizer\); "
                                r"it paints and draws its canvases on the CPU", timeout=10)


def boxes_meet(a, b) -> bool:
    return a["x"] < b["x"] + b["w"] and b["x"] < a["x"] + a["w"] and a["y"] < b["y"] + b["h"] and b["y"] < a["y"] + a["h"]


BOX = "const r = document.querySelector(arguments[0]).getBoundingClientRect(); " \
      "return {x: r.left, y: r.top, w: r.width, h: r.height};"
# Whether a press at the middle of the element reaches it (nothing covers it).
ON_TOP = "const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect(); " \
         "const t = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); " \
         "return !!t && e.contains(t);"


def test_menus_toasts_and_the_window(screens):
    s = screens
    s.serve()
    me = "ann@acme.example"
    running = status("Running", peers=owned_peers(me), self=dict(SELF, user=me), features=["remote-desktop"])
    s.set(running)
    page = s.open()
    assert page.wait_text("#status-title", "Connected", timeout=20)
    row = "li[data-ip='100.64.0.3']"
    hover = f"document.querySelector(\"{row}\").dispatchEvent(new MouseEvent('mouseenter'))"
    menus = "return [...document.querySelectorAll('.menu')].map(m => m.closest('li, header').tagName.toLowerCase())"

    # One menu at a time: the account menu closes a row's "More", and the
    # other way round.
    page.script(hover)
    page.click(f"{row} [data-action='more']")
    page.wait_text(f"{row} [data-action='send-files']")
    page.click("#account")
    wait_until(lambda: page.script(menus) == ["header"], timeout=5, what="only the account menu open")
    # The account menu lies over the row here: "More" is pressed by script.
    page.script(hover)
    page.script(f"document.querySelector(\"{row} [data-action='more']\").click()")
    wait_until(lambda: page.script(menus) == ["li"], timeout=5,
               what=f"only the row's menu open (open: {page.script(menus)})")
    page.screenshot("one-menu")

    # Escape and a press outside close "More".
    page.script("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    wait_until(lambda: page.script(menus) == [], timeout=5, what="the menu closed by Escape")
    page.script(hover)
    page.click(f"{row} [data-action='more']")
    page.wait_text(f"{row} [data-action='send-files']")
    page.click("#status-title")
    wait_until(lambda: page.script(menus) == [], timeout=5, what="the menu closed by a press outside")

    # A name stays whole beside "Control <name>".
    page.script(hover)
    page.wait_text(f"{row} [data-action='control']")
    cut = page.script(f"const n = document.querySelector(\"{row} .name\"); return [n.scrollWidth, n.clientWidth];")
    assert cut[0] <= cut[1], f"the name is cut: {cut[0]} px of text in {cut[1]} px"
    page.screenshot("row-actions")

    # A received file's toast, with its button, leaves a panel's Done free.
    page.click("#account")
    page.click("#menu-agents")
    page.wait_text("#agents-panel #panel-done")
    s.emit("drop:received", {"name": "report.pdf", "from": "nas", "path": "/home/ann/Velmora Drops/report.pdf",
                             "size": 10})
    assert page.wait_text("#toast .link") == "Show in folder"
    page.screenshot("toast-over-panel")
    toast, done = page.script(BOX, "#toast"), page.script(BOX, "#panel-done")
    assert not boxes_meet(toast, done), (toast, done)
    assert page.script(ON_TOP, "#panel-done"), "Done is covered"
    page.click("#panel-done")

    # A right click anywhere gives no browser menu (Back, Reload...).
    page.script("window.__menus = []; window.addEventListener('contextmenu', "
                "e => window.__menus.push(e.defaultPrevented));")
    win = s.desk.app_window()
    s.desk.x(desktop.XDOTOOL, "mousemove", "--window", win, "200", "300")
    s.desk.x(desktop.XDOTOOL, "click", "3")
    got = wait_until(lambda: page.script("return window.__menus"), timeout=10, what="the right click reaching the page")
    assert got == [True], f"the browser's menu opened: {got}"
    page.screenshot("right-click")

    # Disconnected, the service lists no peers: the ones online a moment
    # ago were seen just now, not when the server last noted them.
    page.script(hover.replace("mouseenter", "mouseleave"))
    s.set(status("Stopped", wantRunning=False, peers=[], self=dict(SELF, user=me)))
    assert page.wait_text("#status-title", "Disconnected")
    assert page.wait_text("li[data-ip='100.64.0.3'] .badge") == "just now"

    # After the viewer, the window has the main page's size again.
    s.set(running)
    assert page.wait_text("#status-title", "Connected")
    size = lambda: s.desk.x(desktop.XDOTOOL, "getwindowgeometry", "--shell", win).stdout
    dims = lambda: tuple(int(dict(l.split("=", 1) for l in size().split())[k]) for k in ("WIDTH", "HEIGHT"))
    first = dims()
    # The mesh's addresses lead somewhere that drops what it is given: the
    # connection waits, and the viewer with it (no route would fail it at
    # once).
    s.m.ns.run(netrig.IP, "route", "add", "100.64.0.0/10", "dev", "eth0")
    s.m.ns.drop("ip daddr 100.64.0.0/10", chains=("output",))
    page.script(hover)
    page.click(f"{row} [data-action='control']")
    wait_until(lambda: "viewer.html" in page.script("return location.href"), timeout=10, what="the viewer")
    wait_until(lambda: dims() != first, timeout=10, what=f"the viewer's size (the window stays {first})")
    # Its waiting card: "Cancel" under the steps, not over or beside them.
    card = wait_until(lambda: page.script(
        "const l = document.querySelector('#rv-progress .rv-steps'), c = document.querySelector('#rv-cancel');"
        "if (!l || !c) return null; const a = l.getBoundingClientRect(), b = c.getBoundingClientRect();"
        "return [{x: a.left, y: a.top, w: a.width, h: a.height}, {x: b.left, y: b.top, w: b.width, h: b.height}];"),
        timeout=10, what="the viewer's waiting card")
    page.screenshot("viewer-waiting")
    steps, cancel = card
    assert cancel["y"] >= steps["y"] + steps["h"], f"Cancel is not under the steps: {card}"
    page.script("location.assign('/index.html')")  # what leaving the viewer does
    assert page.wait_text("#status-title", "Connected", timeout=20)
    wait_until(lambda: dims() == first, timeout=10, what=f"the window back to {first} (it is {dims()})")

    # "View this computer (test)" opens the viewer on this machine itself.
    s.set(dict(running, features=["remote-desktop", "remote-self"]))
    assert page.wait_text("#view-self") == "View this computer (test)"
    page.click("#view-self")
    url = wait_until(lambda: (u := page.script("return location.href")) and "viewer.html" in u and u, timeout=10,
                     what="the viewer on this computer")
    opened = json.loads(urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["peer"][0])
    assert (opened["name"], opened["ipv4"], opened["os"], opened["online"]) == ("desk", "127.0.0.1", "linux", True)
