"""The `vintrel` program's command words, streams and exit statuses, as a
shell sees them."""

import os
import subprocess

import pytest

from test_daemon_localapi import vintrel


def run(*args):
    if not os.access(vintrel(), os.X_OK):
        pytest.skip(f"{vintrel()} is not built")
    return subprocess.run([str(vintrel()), *args], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("args,code,out_start,err_start", [
    ((), 2, "", "Usage: vintrel <command> [flags]\n\nCommands:\n"),
    (("help",), 0, "Usage: vintrel <command> [flags]\n", ""),
    (("-h",), 0, "Usage: vintrel <command> [flags]\n", ""),
    (("--version",), 0, "vintrel 0.8.23\n", ""),
    (("Up",), 2, "", 'vintrel: unknown command "Up"\n\nUsage: vintrel <command> [flags]\n'),
    (("up", "-h"), 0, "Usage of up:\n", ""),
    (("up", "--no-such-flag"), 2, "", "flag provided but not defined: -no-such-flag\nUsage of up:\n"),
    (("status", "--state-dir"), 2, "", "flag needs an argument: -state-dir\nUsage of status:\n"),
    (("emergency", "rotate", "now"), 2, "", "vintrel: usage: vintrel emergency open <host> --key vmk_\u2026 [--ip"),
    (("emergency", "--help"), 0, "usage: vintrel emergency open <host> --key vmk_\u2026 [--ip", ""),
    (("lock", "status", "now"), 2, "", "vintrel: usage: vintrel lock status\n       vintrel lock init [--yes]"),
    (("lock", "-h"), 0, "usage: vintrel lock status\n", ""),
    (("service",), 2, "", "vintrel: usage: vintrel service install|uninstall|status\n"),
    (("logout", "--help"), 0, "Usage: vintrel logout\n\nDisconnects this machine", ""),
    (("status", "extra"), 2, "", 'vintrel: status takes no arguments, but was given "extra"\n'),
    (("service", "--help"), 0, "Usage: vintrel service install [daemon flags] | uninstall | status\n", ""),
])
def test_words_streams_and_exit_codes(args, code, out_start, err_start):
    r = run(*args)
    assert r.returncode == code, r
    assert r.stdout.startswith(out_start) and (out_start or not r.stdout), r
    assert r.stderr.startswith(err_start) and (err_start or not r.stderr), r


def test_help_pages_through_a_pipe():
    # `vintrel --help | head` and the like: the help is on standard output.
    for args in (("--help",), ("up", "--help"), ("drop", "-h")):
        r = run(*args)
        assert r.returncode == 0 and r.stderr == "" and r.stdout.count("\n") >= 1, r
