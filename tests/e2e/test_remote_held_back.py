# Takes: desktop
"""A host whose person holds the app back says so: on "desk", polkit's
rules refuse the app's rights to the user at the screen ("nobody" here:
polkit never refuses root), so the service refuses the registration of
`Velmora` (the real app, installed and run by that user, see
test_remote_host's HostApp). Then:

- the app's remote-control tab on desk, in the app's real window, shows the
  service's sentence (what to allow) instead of "Others can ask to control
  it";
- the viewer in the app's window on "laptop" is told that the person there
  hasn't allowed the app to take connections, not that it isn't running,
  and so is a plain HTTP client of desk's port;
- once the rule allows it, the app registers by itself: the tab goes back
  to "Others can ask to control it" and the viewer gets through to the
  person at desk.

The windows are driven through WebKitWebDriver under Xvfb: an app started
for automation is never the real app to the service, so desk's window is
a second app on desk that reads what the service says of the real one."""

import json
import urllib.parse

import pytest

import desktop
import netrig
from test_remote_host import CURL, PORT, desk_and_laptop

HELD_BACK = ("Others can't control this computer: polkit's rules here don't let you allow the Velmora app to take "
             "connections. Allow Velmora's polkit action (com.velmora.approver.sign) for your account, or ask whoever "
             "looks after this computer to.")
NOT_ALLOWED = ("remote desktop isn't available: the person at desk hasn't allowed the Velmora app to take connections: "
               "its Remote control tab there says what to allow")
VIEWER_HEADING = "Remote control isn't allowed on desk"
VIEWER_LINE = ("The person there hasn't allowed the Velmora app to take connections. Velmora's Remote control tab on "
               "that computer says what to allow.")
OPEN = "desk · Others can ask to control it"


def asked(node, ip) -> str:
    """What desk's port answers a plain HTTP client on node."""
    return node.m.ns.run(CURL, "-sS", "-m", "10", f"http://{ip}:{PORT}/remote/v0/os", check=False).stdout.strip()


def test_a_host_whose_person_holds_the_app_back_says_so(mesh, tmp_path):
    why = desktop.unavailable_reason()
    if why:
        pytest.fail(why)
    desk, laptop, app = desk_and_laptop(mesh, tmp_path / "desk-app", polkit="no", user="nobody")
    app.settings()
    app.start()
    ip = desk.mesh_ip
    netrig.wait_until(lambda: asked(laptop, ip) == NOT_ALLOWED, timeout=60,
                      what="desk's port saying the person there hasn't allowed the app")

    # desk's window: another app on desk, with its service's token.
    here = desktop.Desktop(mesh.rig, desk.m.ns, tmp_path / "desk-window")
    here.token_file.write_text(desk.service.token())
    tab = here.open()
    # laptop's window: its viewer on desk.
    there = desktop.Desktop(mesh.rig, laptop.m.ns, tmp_path / "laptop-window")
    viewer = there.open()
    try:
        tab.wait_text("#tab-remote", timeout=60)
        tab.click("#tab-remote")
        assert tab.wait_text("#remote-status", f"desk · {HELD_BACK}", timeout=30) == f"desk · {HELD_BACK}"
        tab.screenshot("held-back-tab")

        fqdn = desk.snapshot()["self"]["fqdn"]
        peer = {"name": "desk", "fqdn": fqdn, "ipv4": ip, "os": "linux", "online": True, "lastSeen": "",
                "path": "direct"}
        viewer.wait_text("#screen-title", timeout=30)
        viewer.go("velmora://app/viewer.html?peer=" + urllib.parse.quote(json.dumps(peer)))
        assert viewer.wait_text("#rv-heading", VIEWER_HEADING, timeout=60) == VIEWER_HEADING
        assert viewer.text("#rv-message").strip() == VIEWER_LINE
        viewer.screenshot("held-back-viewer")

        # Allowed now: the app registers on its next try, by itself.
        app.polkit.answer("yes")
        netrig.wait_until(lambda: asked(laptop, ip) == "linux", timeout=60, what="desk's app taking connections")
        assert tab.wait_text("#remote-status", OPEN, timeout=30) == OPEN
        viewer.click("#rv-retry")
        assert viewer.wait_text("#rv-heading", "Waiting for desk", timeout=60) == "Waiting for desk"
    finally:
        viewer.quit()
        tab.quit()
