"""scripts/demo next to a demo kept running with --keep: it says so and
stops, leaving the kept machines alone."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import netrig

REPO = Path(__file__).resolve().parents[2]


def test_demo_refuses_while_a_kept_demo_runs(tmp_path):
    if os.geteuid() != 0 or not os.access(netrig.IP, os.X_OK):
        pytest.skip("needs root and ip")
    name = f"vdemo-check{os.getpid()}"  # a machine of a kept demo
    subprocess.run([netrig.IP, "netns", "add", name], check=True)
    sleeper = subprocess.Popen([netrig.IP, "netns", "exec", name, "/bin/sleep", "60"])
    try:
        r = subprocess.run([sys.executable, str(REPO / "scripts" / "demo.py"), "--workdir", str(tmp_path / "w")],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, r
        # Another run's check on the same machine may have its own kept demo
        # up at the same time: ours is one of those named.
        m = re.search(r"a demo kept with --keep is running \(namespaces ([^)]*)\)", r.stdout)
        assert m and name in m.group(1).split(", "), r
        assert "sudo scripts/demo --down" in r.stdout, r
        assert sleeper.poll() is None, "the kept demo's program was stopped"
        assert name in subprocess.run([netrig.IP, "netns", "list"], capture_output=True, text=True).stdout
        assert not (tmp_path / "w").exists()
    finally:
        sleeper.kill()
        sleeper.wait()
        subprocess.run([netrig.IP, "netns", "del", name])
