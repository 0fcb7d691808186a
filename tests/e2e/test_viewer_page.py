"""The app window's own viewer page (velmora://app/viewer.html), where the
main page is gone while it shows: a control request for this computer still
gets its prompt over the viewer, and the answer reaches the host at once (not
after the host's 60 s wait)."""

import json
import urllib.parse

import netrig
from test_viewer import hosting_itself, machine, peer  # noqa: F401 (a fixture)


def viewer_page(ip):
    return "velmora://app/viewer.html?peer=" + urllib.parse.quote(json.dumps(peer(ip)))


def test_a_request_while_the_viewer_page_shows(machine):  # noqa: F811
    a, ds, page = machine
    hosting_itself(a, ds)
    # This machine views itself: its own request comes while the viewer
    # page is the window's page.
    page.go(viewer_page("127.0.0.1"))
    page.wait_text("#rv-heading", "Waiting for a", timeout=30)
    title = page.wait_text("#remote-title", timeout=30)
    assert title.endswith(" wants to control this computer"), title
    page.screenshot("viewer-page-prompt")
    page.click("#remote-decline")
    page.wait_text("#rv-heading", "a didn't allow it", timeout=20)
    assert page.text("#remote-prompt") is None
    netrig.wait_until(lambda: page.text("#rv-message") == "The request wasn't accepted.", timeout=10,
                      what="the host's answer on the closed card")
