"""The desktop app's shared clipboard end to end: two machines of one
owner, the real service on each, and the real `Velmora` on each under an X
server of its own (Xvfb) with a D-Bus session, in the service's namespaces
as the user at the screen runs it. A copy made with xclip on one is on the
other's CLIPBOARD (text, and a PNG picture that arrives byte for byte), a
copy that looks like a secret stays where it was made with the notice, and
a copy that arrived is never sent back."""

import random
import re
import subprocess
import time

import netrig
from test_clipboard_desktop import XCLIP, noise_png, texts
from test_daemon_localapi import NSENTER
from test_drop_clipboard import clipboard_history, up_all
from test_remote_host import HostApp, unavailable_reason

SECRET_NOTICE = ("shared clipboard: Not shared. It looks like a secret (a key, a token or a password), so it stays "
                 "on this computer.")


class ClipApp(HostApp):
    """Velmora on a machine, and xclip on its display."""

    def __init__(self, node, workdir):
        super().__init__(node, workdir)
        self.tmp = workdir

    def copy(self, data, target="UTF8_STRING"):
        """xclip owns this display's CLIPBOARD with data, until the next copy."""
        f = self.tmp / f"copy-{random.randrange(1 << 30)}"
        f.write_bytes(data if isinstance(data, bytes) else data.encode())
        return self._spawn([XCLIP, "-selection", "clipboard", "-quiet", "-t", target, "-i", f], "xclip",
                           {"DISPLAY": self.display})

    def clipboard(self, target="UTF8_STRING") -> bytes:
        r = subprocess.run([NSENTER, "--target", str(self.node.pid), "--mount", "--net", "--", "/usr/bin/env", "-i",
                            f"DISPLAY={self.display}", XCLIP, "-o", "-selection", "clipboard", "-t", target],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        return r.stdout if r.returncode == 0 else b""


def test_copies_between_the_apps(mesh, tmp_path):
    why = unavailable_reason()
    if why:
        raise AssertionError(why)
    a, b = up_all(mesh, "a", "b")
    da, db = ClipApp(a, tmp_path / "a-app"), ClipApp(b, tmp_path / "b-app")
    for d in (da, db):
        d.settings()
        d.start()

    # Once both apps follow their service, a copy on a reaches b.
    probe = {"n": 0}

    def probe_arrives():
        probe["n"] += 1
        want = f"probe {probe['n']}"
        da.copy(want)
        end = time.monotonic() + 3
        while time.monotonic() < end:
            if db.clipboard() == want.encode():
                return True
            time.sleep(0.05)
        return False

    netrig.wait_until(probe_arrives, timeout=90, what="a copy on a on b's clipboard through both apps")

    # A text copied on a is in b's CLIPBOARD.
    t0 = time.monotonic()
    da.copy("copied on a \u2713")
    netrig.wait_until(lambda: db.clipboard() == "copied on a \u2713".encode(), 20, "a's copy on b's clipboard")
    print(f"a copy on a was on b's clipboard after {time.monotonic() - t0:.2f} s")

    # A picture copied on b arrives on a's, byte for byte.
    png = noise_png(300, 300)
    db.copy(png, "image/png")
    netrig.wait_until(lambda: da.clipboard("image/png") == png, 30, "b's picture on a's clipboard")

    # A secret stays on a, with the notice; b keeps the picture.
    since = da.proc.mark()
    da.copy("AKIAZ5GMHYJ6TCRX7QPW")
    da.proc.wait_for_line(re.escape(SECRET_NOTICE), timeout=20, since=since)
    assert db.clipboard("image/png") == png
    history = texts(mesh)
    assert ("a", "AKIAZ5GMHYJ6TCRX7QPW") not in history
    # What arrived was never sent back: b sent no text, only its picture.
    assert ("a", "copied on a \u2713") in history
    assert not [t for m, t in history if m == "b"], history
    assert [c for c in clipboard_history(mesh)["copies"] if c["machine"] == "b" and "image" in c]
