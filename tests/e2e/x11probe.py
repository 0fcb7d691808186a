"""An X client of the tests' own (vintrel-x11-test) on a machine's display:
a recorder of what reaches the screen, the local user playing through a
second master device, what is held down, and a program's window."""

import json
import time

import netrig

ENV = "/usr/bin/env"


def tool():
    return netrig.program("internal", "x11desk", "vintrel-x11-test")


class Recorder:
    """A window over the whole desktop with the input focus; every pointer
    and key event that reaches it, in order."""

    def __init__(self, ns: netrig.Namespace, display: str):
        self.ns, self.display = ns, display
        self.proc = ns.spawn([ENV, f"DISPLAY={display}", tool(), "record"], name="x11-recorder")
        self.proc.wait_for_line(r'"ready"', timeout=20)
        self.seen = 0

    def events(self) -> list[dict]:
        """Every event so far."""
        return [json.loads(l) for l in self.proc.output().splitlines() if l.startswith('{"e"')]

    def new(self) -> list[dict]:
        """The events since the last call of new or wait_for."""
        evs = self.events()
        out, self.seen = evs[self.seen:], len(evs)
        return out

    def wait_for(self, pred, timeout=20.0, what="events") -> list[dict]:
        """The new events up to the first one pred accepts (which is last)."""
        timeout *= netrig.FACTOR
        deadline = time.monotonic() + timeout
        while True:
            evs = self.events()
            for i in range(self.seen, len(evs)):
                if pred(evs[i]):
                    out, self.seen = evs[self.seen:i + 1], i + 1
                    return out
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} not seen within {timeout:.3g}s; got {evs[self.seen:]}")
            time.sleep(0.02)


def run(ns: netrig.Namespace, display: str, *args) -> str:
    return ns.run(ENV, f"DISPLAY={display}", tool(), *map(str, args), timeout=30).stdout


def local_move(ns, display, x, y):
    """The local user moves their own pointer (a second master device)."""
    run(ns, display, "local-move", x, y)


def held(ns, display) -> dict:
    """{"keys": [keycodes down], "buttons": the core pointer's button mask}."""
    return json.loads(run(ns, display, "held"))


def window(ns: netrig.Namespace, display: str, title: str):
    """A program's window: (its Proc, its id)."""
    p = ns.spawn([ENV, f"DISPLAY={display}", tool(), "window", title], name="x11-window")
    m = p.wait_for_line(r'^\{"id":(\d+)\}', timeout=20)
    return p, int(m.group(1))
