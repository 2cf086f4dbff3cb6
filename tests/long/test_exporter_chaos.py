"""A soak through the built-in server while the exporter misbehaves in every way it can:
no request may fail, change its output or wait past the agent's bounds, and the server
may not grow with the number of requests beyond what PHP alone grows."""

import json
import os
import random
import socket
import threading
import time

import pytest

from e2e_harness import ADMIT, FakeExporter, php_server, settings, write_script

# Every wait of the agent is bounded: connect 200 ms, the handshake reply 500 ms after
# the connect, the data send 500 ms. One request can meet each at most once or twice.
BOUND = 0.2 + 0.5 + 0.2 + 0.5
SLACK = 1.0


class ChaosExporter(FakeExporter):
    """The fake exporter plus a reply that comes late."""

    def __init__(self):
        super().__init__()
        self.delay = 0.0

    @staticmethod
    def _listen(port):
        # A listener closed to refuse connections can stay bound for a moment while its
        # accept thread still waits on it.
        for _ in range(40):
            try:
                return FakeExporter._listen(port)
            except OSError:
                time.sleep(0.05)
        return FakeExporter._listen(port)

    def _serve_status(self, conn):
        if self.delay:
            conn.settimeout(10)
            try:
                conn.recv(65536)
                time.sleep(self.delay)
                conn.sendall(json.dumps(ADMIT).encode())
            except OSError:
                pass
            finally:
                conn.close()
            return
        super()._serve_status(conn)


APP = """<?php
function work($n) { return $n < 2 ? $n : work($n - 1) + work($n - 2); }
// The built-in server loses a few bytes each time $_SERVER is built; the agent builds
// it, so the application does too, and both runs pay the same.
$uri = $_SERVER['REQUEST_URI'];
header('Content-Type: text/html');
echo "<html><head><title>t</title></head><body>", work(12), " ", $_GET['i'] ?? '', "</body></html>";
"""

rng = random.Random(7)
GARBAGE = bytes(rng.randrange(256) for _ in range(3000))
HUGE = json.dumps(dict(ADMIT, pad="x" * (2 << 20)))
DEEP = "[" * 200000 + "]" * 200000

# (behaviour, requests) in one cycle; the cycle repeats.
CYCLE = [
    ("admit", 60), ("refuse", 30), ("slow", 20), ("late", 3), ("reset", 30), ("garbage", 30),
    ("huge", 10), ("deep", 10), ("hang", 3), ("disabled", 30),
]


def behave(exporter, what):
    exporter.delay = 0.0
    # Connections held open by a hanging exporter end with its hang, so the status port
    # can be listened on again.
    with exporter._lock:
        held, exporter._held = exporter._held, []
    for conn in held:
        conn.close()
    if what == "admit":
        exporter.set_reply()
    elif what == "refuse":
        exporter.set_reply(mode="refuse")
    elif what == "slow":
        exporter.set_reply()
        exporter.delay = 0.05
    elif what == "late":
        exporter.set_reply()
        exporter.delay = 0.8
    elif what == "reset":
        exporter.set_reply(json.dumps(ADMIT), mode="partial_reset", partial=20)
    elif what == "garbage":
        exporter.set_reply(GARBAGE)
    elif what == "huge":
        exporter.set_reply(HUGE)
    elif what == "deep":
        exporter.set_reply(DEEP)
    elif what == "hang":
        exporter.set_reply(mode="hang")
    elif what == "disabled":
        exporter.set_reply(dict(ADMIT, **{"instance.status": 912}))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def soak(tmp_path, exporter, cycles, load_extension):
    write_script(tmp_path, "index.php", APP)
    expected = lambda i: f"<html><head><title>t</title></head><body>144 {i}</body></html>"  # noqa: E731
    with php_server(tmp_path, settings=settings(exporter), load_extension=load_extension) as server:
        worst, n, sizes = {}, 0, []
        for cycle in range(cycles):
            for what, count in CYCLE:
                behave(exporter, what)
                for _ in range(count):
                    start = time.monotonic()
                    r = server.request(f"/page?i={n}", timeout=30)
                    took = time.monotonic() - start
                    assert r.status == 200 and r.text == expected(n), (what, r)
                    worst[what] = max(worst.get(what, 0), took)
                    n += 1
            sizes.append(rss_kib(server.proc.pid))
        exporter.set_reply()
        return n, worst, sizes


@pytest.mark.parametrize("cycles", [12])
def test_requests_survive_a_misbehaving_exporter_within_the_bounds(tmp_path, cycles):
    exporter = ChaosExporter()
    try:
        n, worst, sizes = soak(tmp_path / "agent", exporter, cycles, True)
        tracked = len(exporter.payloads())
    finally:
        exporter.stop()
    baseline = ChaosExporter()
    try:
        _, base_worst, base_sizes = soak(tmp_path / "alone", baseline, cycles, False)
    finally:
        baseline.stop()

    print(f"{n} requests each; worst latency per behaviour (s): "
          + ", ".join(f"{k} {v:.3f}" for k, v in worst.items()))
    print(f"RSS per cycle with the agent (KiB): {sizes}; alone: {base_sizes}")
    base_max = max(base_worst.values())
    for what, took in worst.items():
        assert took < base_max + BOUND + SLACK, (what, took)
    # The admitted requests were tracked: the soak exercised the agent.
    assert tracked >= cycles * (60 + 20 + 30 + 10) // 2
    # Growth from the second cycle to the last, per request, against PHP alone.
    per_cycle = sum(c for _, c in CYCLE)
    grow = (sizes[-1] - sizes[1]) * 1024 / (per_cycle * (cycles - 2))
    base_grow = (base_sizes[-1] - base_sizes[1]) * 1024 / (per_cycle * (cycles - 2))
    print(f"growth per request: {grow:.0f} bytes with the agent, {base_grow:.0f} alone")
    assert grow - base_grow < 16, (grow, base_grow)
