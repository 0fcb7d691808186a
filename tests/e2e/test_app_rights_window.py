# Takes: desktop
"""Where the service can't have the person at the screen confirm the app's
rights (here no system bus, so no polkit), the app's real window says what
to install where it uses them: the approver section of the agents panel, a
waiting agent request when it is allowed or denied, and this computer in
the remote-control home. The window is `Velmora` under Xvfb, driven through
WebKitWebDriver, against `vintrel daemon` and the development server in
network namespaces; the sentence is the service's own."""

from netrig import wait_until
from test_desktop_app import Machine, world  # noqa: F401 (the fixture)
from test_devserver import reg_request

OWNER = "owner@example.com"


def test_the_window_says_what_to_install(world, tmp_path):
    topo, ds = world
    a = Machine(topo, ds, tmp_path, "a")
    a.start_service()
    a.log_in(ds.add_auth_key(user=OWNER))
    # Remote control on: the app would host this computer.
    ds.set_features(["remote-desktop"], machine="a")
    st = a.api("GET", "authenticator")
    assert st["status"] == 200 and not st["body"]["available"], st
    why = st["body"]["why"]
    assert why.startswith("This computer can't ask you to confirm it: ") and "sudo apt install" in why, why

    # Another machine of the owner's asks for a command here.
    status, other = ds.node_call("/machine/register", reg_request(ds.add_auth_key(user=OWNER), "other"))
    assert status == 200, other
    [me] = [m for m in ds.machines() if m["name"] == "a"]
    status, r = ds.node_call("/machine/agent-requests", {"machineId": me["id"], "kind": "run", "command": "true",
                                                         "agent": "Claude"}, other["token"])
    assert status == 200, r

    page = a.desk.open()
    try:
        assert page.wait_text("#agent-title", timeout=30) == "Claude wants to run a command on a"
        # Allowing needs the person's confirmation: the app says why it can't.
        page.click("#agent-allow")
        assert page.wait_text("#agent-error", why) == why
        page.screenshot("agent-card")
        # Denying is the app's right: the service refuses it with the same.
        page.click("#agent-deny")
        refused = f"local API: refused /localapi/v0/agent/requests/{r['id']}: {why}"
        wait_until(lambda: refused in (a.state_dir / "daemon.log").read_text(), timeout=10, what="the denial refused")
        assert page.wait_text("#agent-error", why) == why
        assert ds.control("GET", f"/agent-requests/{r['id']}")["state"] == "pending"
        # Answered in the dashboard instead: the card goes.
        ds.control("POST", f"/agent-requests/{r['id']}/decide", {"allow": False, "by": "ann"})
        wait_until(lambda: page.text("#agent-card") is None, timeout=20, what="the card gone")

        page.click("#account")
        page.click("#menu-agents")
        assert page.wait_text("#approver-text", why) == why
        page.screenshot("agents-panel")
        page.click("#panel-done")
        wait_until(lambda: page.text("#agents-panel") is None, timeout=5, what="the panel closed")

        page.click("#tab-remote")
        assert page.wait_text("#remote-status", f"a · {why}", timeout=20).strip() == f"a · {why}"
        page.screenshot("remote-home")
    finally:
        page.quit()
