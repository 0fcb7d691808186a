"""A system bus and a polkitd of a node's own, inside its service's mount
namespace, with Velmora's polkit action and a rule that answers it: what
an installed desktop has, for tests that run the app's host outside
systemd. The service refuses the app's rights where polkit can't confirm
them, so a host without this gets no certificate, input helper or
connections.

    pk = Polkit(node)                  # polkit says yes to root, as a person would
    pk = Polkit(node, answer="no")     # polkit's rules refuse it
    pk.answer("yes")                   # the rule changed: polkitd started again with it
"""

from __future__ import annotations

import netrig

NSENTER = "/usr/bin/nsenter"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
POLKITD = "/usr/lib/polkit-1/polkitd"
SOCKET = "/run/dbus/system_bus_socket"
ACTIONS = "/usr/share/polkit-1/actions"
RULES = "/etc/polkit-1/rules.d"
ACTION = "com.velmora.approver.sign"
# The action as the installer writes it (internal/setup/layout.cpp).
POLICY = f"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Velmora</vendor>
  <action id="{ACTION}">
    <description>Use your Velmora approver key</description>
    <message>Confirm it's you to approve: $(decision)</message>
    <defaults>
      <allow_any>no</allow_any>
      <allow_inactive>no</allow_inactive>
      <allow_active>auth_self</allow_active>
    </defaults>
  </action>
</policyconfig>
"""
RULE = """polkit.addRule(function(action, subject) {
  if (action.id == "%s" && subject.user == "%s") return polkit.Result.%s;
});
"""


class Polkit:
    """The bus and polkitd, in the mount and network namespaces of the
    process pid (the node's service); the rig stops them."""

    def __init__(self, node, answer: str = "yes", user: str = "root"):
        self.node = node
        ns = node.m.ns
        script = (f"mkdir -p /run/dbus && mount -t tmpfs -o mode=0755 tmpfs {ACTIONS} && "
                  f"mount -t tmpfs -o mode=0755 tmpfs {RULES} && "
                  f"printf '%s' \"$1\" > {ACTIONS}/{ACTION.replace('.sign', '')}.policy && "
                  f"printf '%s' \"$2\" > {RULES}/50-velmora-test.rules")
        self.user = user
        r = self._run("/bin/sh", "-c", script, "sh", POLICY, self._rule(answer))
        assert r.returncode == 0, r.stderr
        self.bus = ns.spawn(self._inside(DBUS_DAEMON, "--system", "--nofork", "--nopidfile"), name="system-bus")
        netrig.wait_until(lambda: self._run("/usr/bin/test", "-S", SOCKET).returncode == 0, timeout=10,
                          what="the node's system bus")
        self._start()

    def answer(self, answer: str):
        """The rule says answer from now on: polkitd starts again with it."""
        r = self._run("/bin/sh", "-c", f"printf '%s' \"$1\" > {RULES}/50-velmora-test.rules", "sh",
                      self._rule(answer))
        assert r.returncode == 0, r.stderr
        self.polkitd.stop()
        self._start()

    def _rule(self, answer: str) -> str:
        return RULE % (ACTION, self.user, "YES" if answer == "yes" else "NO")

    def _start(self):
        self.polkitd = self.node.m.ns.spawn(self._inside(POLKITD, "--no-debug"), name="polkitd")
        netrig.wait_until(self._answers, timeout=20, what="polkitd answering on the node's system bus")

    def _inside(self, *argv) -> list[str]:
        return [NSENTER, "--target", str(self.node.pid), "--mount", "--net", "--", *map(str, argv)]

    def _run(self, *argv):
        return self.node.m.ns.run(*self._inside(*argv), check=False, timeout=30)

    def _answers(self) -> bool:
        r = self._run("/usr/bin/gdbus", "call", "--system", "--dest", "org.freedesktop.PolicyKit1", "--object-path",
                      "/org/freedesktop/PolicyKit1/Authority", "--method",
                      "org.freedesktop.PolicyKit1.Authority.EnumerateActions", "")
        return r.returncode == 0 and ACTION in r.stdout
