#!/usr/bin/env python3
"""What the agent adds to database queries: a loop of simple mysqli queries against a
local MariaDB (started here, as the tests start it), side by side:
  - no extension loaded;
  - php_wyr tracking the request (a loopback exporter admits it), one span per query.
Wall: the loop's own time (hrtime around it) and the whole run's (start-up, the
handshake, and at the end the payload with one span per query), medians of interleaved
rounds.
Instructions: callgrind totals of two loop sizes; their difference per query.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))
from bench_util import EXT, SMOKE  # noqa: E402
from conftest import FakeExporter, client_extensions, settings  # noqa: E402
from servers_db import MariaDB  # noqa: E402

SCRIPT = ROOT / "bench" / "fixtures" / "db_queries.php"


def php_args(agent, exporter):
    s = settings(exporter) if agent else {}
    s.update(client_extensions("mysqli"))
    args = ["-n"] + (["-d", f"extension={EXT}"] if agent else [])
    for k, v in s.items():
        for one in v if isinstance(v, list) else [v]:
            args += ["-d", f"{k}={one}"]
    return args


def run(cmd, env):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(r.stdout + r.stderr)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=20 if SMOKE else 1000)
    ap.add_argument("--rounds", type=int, default=1 if SMOKE else 15)
    ap.add_argument("--no-callgrind", action="store_true")
    opts = ap.parse_args()
    if not EXT.exists():
        sys.exit(f"{EXT} is missing: run make build")
    base = tempfile.mkdtemp(prefix="wyr-bench-mariadb-")
    db = MariaDB(base)
    exporter = FakeExporter()
    try:
        env = {"PATH": "/usr/bin:/bin", "MY_HOST": db.host, "MY_PORT": str(db.port), "MY_USER": db.user,
               "MY_PASS": db.password, "MY_DB": db.database}
        columns = [("no extension", php_args(False, exporter)), ("wyr tracked", php_args(True, exporter))]
        loops = {name: [] for name, _ in columns}
        runs = {name: [] for name, _ in columns}
        faults = {name: [] for name, _ in columns}
        for _ in range(opts.rounds):
            for name, args in columns:
                start = time.perf_counter()
                before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
                out = run(["/usr/bin/php"] + args + [str(SCRIPT), str(opts.queries)], env)
                faults[name].append(resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before)
                runs[name].append(1000 * (time.perf_counter() - start))
                loops[name].append(float(out.stdout.split()[-1]))
        base_loop = statistics.median(loops["no extension"])
        base_run = statistics.median(runs["no extension"])
        print(f"{opts.queries} queries of SELECT 1 via mysqli, medians of {opts.rounds} interleaved rounds")
        # Page faults are listed because in a virtual machine each first touch of new memory
        # (the spans) can cost far more wall time than the instructions around it.
        print(f"{'column':<16} {'loop ms':>10} {'overhead':>10} {'run ms':>10} {'overhead':>10} {'faults':>8}")
        for name, _ in columns:
            loop, whole = statistics.median(loops[name]), statistics.median(runs[name])
            print(f"{name:<16} {loop:>10.2f} {100 * (loop - base_loop) / base_loop:>+9.2f}% "
                  f"{whole:>10.2f} {100 * (whole - base_run) / base_run:>+9.2f}% {statistics.median(faults[name]):>8.0f}")
        if opts.no_callgrind:
            return
        print(f"{'column':<16} {'Ir ' + str(opts.queries):>14} {'Ir ' + str(2 * opts.queries):>14} {'Ir/query':>10}")
        slopes = {}
        for name, args in columns:
            counts = []
            for n in (opts.queries, 2 * opts.queries):
                with tempfile.NamedTemporaryFile(suffix=".log") as log:
                    run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", f"--log-file={log.name}",
                         "/usr/bin/php"] + args + [str(SCRIPT), str(n)], env)
                    text = Path(log.name).read_text()
                counts.append(int(text.split("Collected :")[1].split()[0]))
            slopes[name] = (counts[1] - counts[0]) / opts.queries
            print(f"{name:<16} {counts[0]:>14} {counts[1]:>14} {slopes[name]:>10.0f}")
        base_ir = slopes["no extension"]
        extra = slopes["wyr tracked"] - base_ir
        print(f"agent per query: {extra:+.0f} Ir (the span at the call and its record in the payload)")
    finally:
        exporter.stop()
        db.stop()
        subprocess.run(["rm", "-rf", base])


if __name__ == "__main__":
    main()
