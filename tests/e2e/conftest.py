"""Fixtures of the end-to-end tests: a rig per test, cleaned up whatever happens."""

import os
import signal

import pytest

import netrig


def pytest_configure(config):
    # ctest and CI stop runs with SIGTERM: turn it into an interrupt so that
    # fixture finalizers and the rig's atexit hook still remove the namespaces.
    def on_term(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_term)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    rig = item.funcargs.get("rig") if hasattr(item, "funcargs") else None
    if rep.failed and isinstance(rig, netrig.Rig):
        parts = [f"logs in {rig.log_dir}"]
        for p in rig.procs:
            state = "running" if p.running else f"exited {p.returncode}"
            parts.append(f"--- {p.name} ({state}) {p.log_path.name}\n{p.tail(60)}")
        cores = sorted(c.name for c in rig.log_dir.glob("core*"))
        if cores:
            parts.append(f"--- core files of crashed programs in the logs: {', '.join(cores)}")
        faults = netrig.kernel_faults(rig.started - 1)
        if faults:
            parts.append("--- the kernel on faulting processes while the test ran (the whole machine's):\n"
                         + "\n".join(faults))
        rep.sections.append((f"rig processes ({rep.when})", "\n".join(parts)))


@pytest.fixture
def rig(tmp_path):
    """A Rig whose namespaces and processes are removed after the test."""
    reason = netrig.unavailable_reason()
    if reason:
        pytest.skip(reason)
    r = netrig.Rig(tmp_path)
    try:
        yield r
    finally:
        r.close()


@pytest.fixture
def topo(rig):
    """An empty Topology (internet router only) on the test's rig."""
    return netrig.Topology(rig)


@pytest.fixture
def build_dir():
    """The CMake build folder holding the programs under test."""
    return netrig.build_dir()


@pytest.fixture
def mesh(rig, tmp_path):
    """A Mesh (devserver with relay and STUN) on the test's rig; its nodes
    are stopped after the test."""
    from mesh import Mesh, vintrel

    if not os.access(vintrel(), os.X_OK):
        pytest.fail(f"{vintrel()} is not built: build the project first")
    m = Mesh(rig, tmp_path)
    yield m
    m.stop()
