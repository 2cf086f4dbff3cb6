"""`make demo` shows the whole agent: what it prints for the sample shop."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT


def test_the_demo_shows_queries_an_http_call_and_the_trace_it_carried():
    r = subprocess.run([sys.executable, str(ROOT / "tests" / "demo" / "demo.py")], capture_output=True, text=True,
                       timeout=600, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    out = r.stdout
    # Query spans from SQLite through PDO, on both pages.
    assert '"qs": "SELECT id, name, price FROM products ORDER BY id"' in out
    assert '"qs": "SELECT product_id, level FROM stock WHERE product_id = ?"' in out
    # The stock service call: its status and response headers ...
    within_span = r'(?:(?!"fn":).)*?'
    assert re.search(r'"fn": "curl_exec",' + within_span + r'"esc": 200,' + within_span
                     + r'"X-Stock-Service": "demo\\r\\n"', out, re.S), out
    # ... the trace headers the stock service received, and its request in the caller's trace.
    received = re.findall(r'the stock service received: \{"traceparent":"00-([0-9a-f]{32})-([0-9a-f]{16})-01",'
                          r'"X-Orvekt-Id":"[^"]+","X-Orvekt-Origin":', out)
    joined = re.findall(r"curl_exec \S+ -> 200: answered by /stock.php, same trace ([0-9a-f]{32}), "
                        r"parent span ([0-9a-f]{16})", out)
    assert len(received) == 3 and sorted(received) == sorted(joined), out


def _children(pid):
    """The processes the main thread of `pid` started, with their command lines."""
    try:
        pids = [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        # A kernel without that file: every process's parent, from its status line.
        pids = [int(p) for p in os.listdir("/proc") if p.isdigit() and _parent(p) == pid]
    found = {}
    for child in pids:
        try:
            found[child] = open(f"/proc/{child}/cmdline", "rb").read().split(b"\0")
        except OSError:
            pass
    return found


def _parent(pid):
    try:
        # The command name in parentheses may hold spaces: the fields after it are plain.
        return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def _alive(pid, cmdline):
    """Whether the process is still running (not a zombie, nor its number taken by another)."""
    try:
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        return state != "Z" and open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0") == cmdline
    except OSError:
        return False


@pytest.mark.parametrize("sig, servers_up", [
    pytest.param(signal.SIGINT, 1, id="ctrl-c-as-the-first-server-starts"),
    pytest.param(signal.SIGTERM, 2, id="kill"),
    pytest.param(signal.SIGHUP, 1, id="terminal-closed"),
    pytest.param(signal.SIGKILL, 2, id="killed-without-clean-up"),
])
def test_the_demo_leaves_no_server_behind_when_interrupted(sig, servers_up):
    def default_signals():
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)

    demo = subprocess.Popen([sys.executable, str(ROOT / "tests" / "demo" / "demo.py")], env=dict(os.environ),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=default_signals)
    servers = {}
    try:
        deadline = time.monotonic() + 120
        while len(servers) < servers_up and demo.poll() is None and time.monotonic() < deadline:
            servers.update({p: c for p, c in _children(demo.pid).items() if b"-S" in c})
            time.sleep(0.01)
        assert len(servers) >= servers_up, "the demo's servers did not start"
        demo.send_signal(sig)
        demo.wait(timeout=120)
    finally:
        # A demo that did not end is killed, so the test leaves nothing behind itself.
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    deadline = time.monotonic() + 60
    while any(_alive(p, c) for p, c in servers.items()) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = {p: c for p, c in servers.items() if _alive(p, c)}
    for p in left:
        os.kill(p, signal.SIGKILL)
    assert not left, f"servers left running: {left}"
