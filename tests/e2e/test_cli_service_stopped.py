# Takes: systemd
"""The command line while the installed service is stopped (under a real
systemd, systemd-ns): `up`, `set` and the rest say the service isn't running
and how to start it, for root and for a member of the group vintrel alike,
and none of them makes a second identity in the command line's own state
folder."""

import shutil

from test_service_unit import SETPRIV, stage, systemd  # noqa: F401 (fixtures)

VINTREL = "/opt/Vintrel/vintrel"


def test_commands_with_the_service_stopped(systemd, stage):  # noqa: F811
    ns = systemd
    shutil.copytree(stage / "opt/Vintrel", ns.root / "opt/Vintrel", symlinks=True)
    r = ns.run("/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "someuser")
    assert r.returncode == 0, r.stderr
    r = ns.run(VINTREL, "service", "install", env={"SUDO_USER": "someuser"})
    assert r.returncode == 0, (r.stdout, r.stderr)
    r = ns.run("/usr/bin/systemctl", "stop", "vintrel")
    assert r.returncode == 0, (r.stdout, r.stderr)

    # The namespace's /var/lib shows the machine's through an overlay: what
    # the machine holds there is not the commands' doing.
    state = ns.root / "var/lib/vintrel"
    before = sorted(p.name for p in state.iterdir()) if state.exists() else None

    member = [SETPRIV, "--reuid=someuser", "--regid=someuser", "--init-groups", VINTREL]
    for who, program in (("root", [VINTREL]), ("a member of vintrel", member)):
        for args in (["up"], ["up", "--auth-key", "k1"], ["set", "--exit-node="], ["status"], ["down"]):
            r = ns.run(*program, *args)
            assert (r.returncode, r.stdout, r.stderr) == (
                1, "", "vintrel: the Velmora service isn't running: start it with `sudo systemctl start vintrel`, "
                       f"then run `vintrel {args[0]}` again\n"), (who, args)
    after = sorted(p.name for p in state.iterdir()) if state.exists() else None
    assert after == before, f"the commands made {state} or changed it: {before} -> {after}"
