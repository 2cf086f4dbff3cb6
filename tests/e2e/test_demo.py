"""`make demo` shows the whole agent: what it prints for the sample shop."""

import os
import re
import subprocess
import sys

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
