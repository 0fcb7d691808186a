# Takes: systemd
"""AI agent jobs end to end, between two of one owner's machines and the
development server:

- an agent on a asks through `vintrel mcp` for a command on b; it waits for
  a person (listed on both machines), runs on b once allowed, its output
  comes back to the agent, the server gets the exit code but not the
  output, and a writes one audit line;
- a denied and a lapsed request never run;
- a job from the dashboard runs on b and is reported whole;
- `vintrel agents off` on b stops new jobs there;
- the official MCP TypeScript client lists the tools and calls each one;
- under a real systemd each job runs in a scope of its own and ends whole."""

import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

import netrig
from test_daemon_localapi import NSENTER, vintrel
from test_service_unit import SystemdNS

MCP_DIR = Path(__file__).resolve().parent.parent / "mcp"


def mcp_argv(node):
    return [NSENTER, "--target", str(node.pid), "--mount", "--net", "--", str(vintrel()), "mcp"]


class MCP:
    """`vintrel mcp` on a machine, spoken to line by line."""

    def __init__(self, node):
        self.p = subprocess.Popen(mcp_argv(node), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0
        self.ask("initialize", {"protocolVersion": "2025-06-18", "clientInfo": {"name": "Claude Desktop"}})

    def send(self, method, params):
        self.next_id += 1
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}) + "\n")
        self.p.stdin.flush()
        return self.next_id

    def answer(self, want_id):
        line = self.p.stdout.readline()
        msg = json.loads(line)
        assert msg["id"] == want_id, msg
        return msg["result"]

    def ask(self, method, params):
        return self.answer(self.send(method, params))

    def tool(self, name, args):
        r = self.answer(self.send("tools/call", {"name": name, "arguments": args}))
        return json.loads(r["content"][0]["text"]) if not r.get("isError") else r["content"][0]["text"]

    def close(self):
        self.p.stdin.close()
        assert self.p.wait(timeout=30) == 0


def requests(ds):
    return ds.control("GET", "/agent-requests")


def pending(ds, kind="run"):
    return netrig.wait_until(lambda: [r for r in requests(ds) if r["state"] == "pending" and r["kind"] == kind],
                             30, "a pending request")[0]


def decide(ds, rid, **body):
    ds.control("POST", f"/agent-requests/{rid}/decide", body)


def audit(node):
    path = node.state_dir / "agent-log.jsonl"
    return [json.loads(l) for l in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture
def pair(mesh):
    a, b = mesh.add("a"), mesh.add("b")
    for n in (a, b):
        r = n.up()
        assert r.returncode == 0, (n.name, r.stdout, r.stderr)
    mesh.wait_connected(timeout=60, settle=0)
    mesh.ds.set_features(["agent-level:ask"])
    # b's peer listener is open once its map grants a level.
    netrig.wait_until(lambda: "agent-level:ask" in b.snapshot().get("features", []), 30, "the agent level")
    return mesh.ds, a, b


def test_asked_on_one_machine_run_on_the_other_after_approval(pair):
    ds, a, b = pair
    mcp = MCP(a)
    try:
        # Allowed by a person: runs on b, the output comes back.
        rid = mcp.send("tools/call", {"name": "run_command", "arguments": {
            "machine": "b", "command": "echo hi from $(hostname -s 2>/dev/null || echo b); echo err >&2; exit 3",
            "reason": "checking the mesh"}})
        req = pending(ds)
        assert req["machine"] == "b" and req["agent"] == "Claude" and req["uid"] == 0, req
        shown = a.cli("agents", "requests")
        assert f"{req['id']}  Claude on this computer wants to run on b (an owner or admin allows it" in shown.stdout
        assert "    why: checking the mesh" in shown.stdout
        asked = netrig.wait_until(lambda: req["id"] in b.cli("agents", "requests").stdout, 30, "b's ask")
        assert asked
        decide(ds, req["id"], allow=True, by="ann", on="phone")
        view = json.loads(mcp.answer(rid)["content"][0]["text"])
        assert view["state"] == "done" and view["machine"] == "b", view
        assert view["exitCode"] == 3 and view["errors"] == "err\n" and view["output"].startswith("hi from"), view
        done = [r for r in requests(ds) if r["id"] == req["id"]][0]
        assert done["result"]["exitCode"] == 3 and "output" not in done["result"] and "errors" not in done["result"]
        assert done["fetches"] == 1
        lines = audit(a)
        assert len(lines) == 1 and lines[0]["decision"] == "allowed by ann on phone", lines
        assert lines[0]["exitCode"] == 3 and lines[0]["machine"] == "b" and lines[0]["uid"] == 0

        # Denied, and lapsed: neither runs.
        for body, denied in (({"allow": False}, "denied"), ({"state": "expired"}, "expired")):
            rid = mcp.send("tools/call", {"name": "run_command", "arguments": {
                "machine": "b", "command": "touch /tmp/never", "reason": "should not run"}})
            req = pending(ds)
            decide(ds, req["id"], **body)
            view = json.loads(mcp.answer(rid)["content"][0]["text"])
            assert view["state"] == "denied" and "exitCode" not in view, view
            assert [r for r in requests(ds) if r["id"] == req["id"]][0]["fetches"] == 0
            assert audit(a)[-1]["decision"] == denied
        assert not os.path.exists("/tmp/never")
        assert len(audit(a)) == 3

        # Looking goes through at once.
        view = mcp.tool("machine_info", {"machine": "b"})
        assert view["exitCode"] == 0 and "Memory:" in view["output"], view
        assert audit(a)[-1]["decision"] == "look"
    finally:
        mcp.close()


def test_dashboard_jobs_and_the_agents_switch(pair):
    ds, a, b = pair
    jid = ds.control("POST", "/agent-jobs", {"machine": "b", "kind": "run", "command": "echo dashboard"})["id"]
    got = netrig.wait_until(lambda: [r for r in requests(ds) if r["id"] == jid and r["result"]], 30, "the report")[0]
    assert got["result"]["exitCode"] == 0 and got["result"]["output"] == "dashboard\n", got

    r = b.cli("agents", "off")
    assert r.returncode == 0 and r.stdout.startswith("AI agents are off on this machine"), (r.stdout, r.stderr)
    jid = ds.control("POST", "/agent-jobs", {"machine": "b", "kind": "info"})["id"]
    got = netrig.wait_until(lambda: [r for r in requests(ds) if r["id"] == jid and r["result"]], 30, "the report")[0]
    assert got["result"] == {"exitCode": -1, "error": "agents are turned off on this machine", "durationMs": 0}
    mcp = MCP(a)
    try:
        view = mcp.tool("machine_info", {"machine": "b"})
        assert view["exitCode"] == -1 and view["error"] == "agents are turned off on this machine", view
    finally:
        mcp.close()
    # Turning them on takes root, which the test is.
    r = b.cli("agents", "on")
    assert r.returncode == 0 and r.stdout.startswith("AI agents may work on this machine"), (r.stdout, r.stderr)


def test_the_official_mcp_client(pair, tmp_path):
    ds, a, b = pair
    if not (MCP_DIR / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir() or not shutil.which("node"):
        pytest.fail("the MCP client isn't installed: run scripts/setup")
    stop = threading.Event()

    def approve():
        while not stop.is_set():
            for r in requests(ds):
                if r["state"] == "pending":
                    decide(ds, r["id"], allow=True, by="ann")
            time.sleep(0.2)

    t = threading.Thread(target=approve, daemon=True)
    t.start()
    target = tmp_path / "written.txt"
    calls = [
        ["list_machines", {}],
        ["machine_info", {}],
        ["run_command", {"machine": "b", "command": "echo sdk", "reason": "the SDK's turn"}],
        ["write_file", {"path": str(target), "content": "one\ntwo\n", "reason": "a test file"}],
        ["read_file", {"path": str(target), "reason": "read it back"}],
    ]
    try:
        env = dict(os.environ, MCP_CALLS=json.dumps(calls))
        p = subprocess.run(["node", str(MCP_DIR / "client.mjs"), *map(str, mcp_argv(a))], capture_output=True,
                           text=True, timeout=180, env=env, cwd=MCP_DIR)
    finally:
        stop.set()
        t.join()
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout.strip().splitlines()[-1])
    assert out["server"]["name"] == "velmora"
    assert out["tools"] == ["list_machines", "machine_info", "run_command", "read_file", "write_file"]
    answers = {c["name"]: c for c in out["calls"]}
    assert not any(c["isError"] for c in out["calls"]), out
    machines = json.loads(answers["list_machines"]["text"])["machines"]
    assert [m["name"] for m in machines] == ["a", "b"]
    assert json.loads(answers["run_command"]["text"])["output"] == "sdk\n"
    assert json.loads(answers["read_file"]["text"])["output"] == "one\ntwo\n"
    assert target.read_text() == "one\ntwo\n"




def test_jobs_under_systemd_get_a_scope_each_and_end_whole(rig, build_dir, tmp_path):
    """Under a real systemd each job runs in a transient scope of its own,
    and one killed at its limit takes along what left its process group
    (setsid, a double fork): the job runner's own tests, run there."""
    tool = netrig.systemd_ns_tool()
    if not tool:
        pytest.skip("systemd-ns is not on this machine (set VINTREL_SYSTEMD_NS)")
    tests = build_dir / "internal" / "agentjob" / "agentjob_test"
    ns = SystemdNS(tool, tmp_path / "systemd-ns", sees=tests)
    pid = str(ns.pid)
    try:
        def inside(*cmd):
            return subprocess.run([tool, "exec", pid, "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                   *map(str, cmd)], capture_output=True, text=True, timeout=120)

        r = inside(tests, "--gtest_filter=RunJob.EachJobRunsInACgroupOfItsOwn:RunJob.PastTheLimitNothingOfItIsLeft:"
                          "RunJob.AProgramThatCannotStart")
        assert r.returncode == 0, r.stdout + r.stderr
        assert "[  PASSED  ] 3 tests." in r.stdout and "SKIPPED" not in r.stdout, r.stdout
        # systemd drops each scope once its last process is gone.
        netrig.wait_until(lambda: inside("/usr/bin/systemctl", "list-units", "--all", "--no-legend",
                                         "vintrel-job-*").stdout.strip() == "", 30, "no job's scope left")
    finally:
        ns.stop()
