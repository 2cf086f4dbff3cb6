"""What the agent adds per user-function call, in one run and side by side with PHP alone:
callgrind instructions (Ir) and wall time (ns, timed inside the script, best of N runs,
pinned to one CPU: the one --cpu or WYR_BENCH_CPU names, else the least busy one when the
line starts) for PHP alone, php_wyr tracking the request, php_wyr in a request the
exporter did not admit, php_wyr past wyr.span_limit, and Debian's tideways_xhprof when it
is installed; on a recursive and a mixed fixture, with the opcache JIT off and on. The
cost per call is the slope between two fixture sizes, so start-up, the handshake and the
request end cancel out. Last, the whole-request instruction ratio of the demo page (its
stock service served beside it by `php -S` without the agent).

Usage: python3 bench/spans_bench.py [--runs N] [--cpu K]"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import (EXT, EXT_DIR, FIXTURES, JIT, KEEP_NONE, PHP, PHP_CGI, ROOT, SMOKE, Exporter,  # noqa: E402
                        client_flags, fib_calls, kept_spans, pick_cpu, user_calls)

PREPEND = FIXTURES / "prepend.php"
TIDEWAYS = Path(EXT_DIR) / "tideways_xhprof.so"
DEMO_APP = ROOT / "tests" / "demo" / "app"


def columns(admitted, refused):
    """(label, flags, exporter whose payloads tell the kept spans). The tracked column
    keeps no user call (a threshold no call reaches): under callgrind calls run 50 to
    100 times slower, and the default threshold would keep some of them."""
    cols = [("PHP alone", [], None),
            ("wyr tracked", admitted.flags() + KEEP_NONE, admitted),
            ("wyr untracked", refused.flags(), None),
            ("wyr past span_limit", admitted.flags() + KEEP_NONE + ["-d", "wyr.span_limit=0"], admitted)]
    if TIDEWAYS.exists():
        cols.append(("tideways_xhprof", ["-d", f"extension={TIDEWAYS}"], None))
    return cols


def php_cmd(flags, jit, script, arg):
    return [PHP, "-n", "-d", f"auto_prepend_file={PREPEND}"] + (JIT if jit else []) + flags + [str(script), str(arg)]


def instructions(flags, jit, script, arg):
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", f"--log-file={log.name}"]
        if jit:
            cmd.append("--smc-check=all-non-file")
        subprocess.run(cmd + php_cmd(flags, jit, script, arg), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        m = re.search(r"Collected : (\d+)", Path(log.name).read_text())
        return int(m.group(1))


def best_ns(flags, jit, script, arg, runs, cpu):
    best = None
    for _ in range(runs):
        r = subprocess.run(["taskset", "-c", str(cpu)] + php_cmd(flags, jit, script, arg),
                           capture_output=True, text=True, check=True)
        ns = int(re.search(r"bench-ns (\d+)", r.stderr).group(1))
        best = ns if best is None else min(best, ns)
    return best


@contextmanager
def stock_service(flags):
    """The demo's stock service (tests/demo/app/stock.php) served by `php -S` without the
    agent, so the page's curl call gets its answer from this machine."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([PHP, "-n"] + flags + ["-S", f"127.0.0.1:{port}", "-t", str(DEMO_APP)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the stock service did not start")
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        proc.terminate()
        proc.wait()


def whole_request(admitted):
    """Instructions of one demo-page request through php-cgi, with and without the agent."""
    page = DEMO_APP / "index.php"
    clients = client_flags("pdo_sqlite", "curl")
    out = []
    mark = admitted.mark()
    with stock_service(clients) as stock:
        env = dict(os.environ, REQUEST_METHOD="GET", SCRIPT_FILENAME=str(page), SCRIPT_NAME="/index.php",
                   REQUEST_URI="/index.php", SERVER_NAME="localhost", HTTP_HOST="localhost",
                   REDIRECT_STATUS="200", STOCK_SERVICE=stock)
        for flags in ([], admitted.flags() + KEEP_NONE):
            with tempfile.NamedTemporaryFile(suffix=".log") as log:
                r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                    f"--log-file={log.name}", PHP_CGI, "-n"] + clients + flags, env=env,
                                   capture_output=True, text=True, check=True)
                # A page that failed (a missing extension, a dead stock service) is not measured.
                if not re.search(r"<li>Tea: 4\.5 \(\d+ left\)</li>", r.stdout):
                    raise RuntimeError("the demo page did not render:\n" + r.stdout[-2000:] + r.stderr[-2000:])
                out.append(int(re.search(r"Collected : (\d+)", Path(log.name).read_text()).group(1)))
    return out + [kept_spans(admitted.payloads_since(mark, 1)[-1])]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=1 if SMOKE else 7)
    ap.add_argument("--cpu", type=int, default=None, help="the CPU timed runs are pinned to")
    args = ap.parse_args()
    if not EXT.exists():
        sys.exit(f"{EXT} is missing: run make build")
    admitted, refused = Exporter(True), Exporter(False)
    cols = columns(admitted, refused)
    if not TIDEWAYS.exists():
        print("(tideways_xhprof not installed: apt-get install php8.2-tideways for its column)")

    # fixture, sizes for instructions, sizes for wall time, call counter
    fixtures = [("fib", (18, 22), (22, 27), lambda n: fib_calls(n)),
                ("mixed", (2000, 8000), (8000, 80000), None)]
    if SMOKE:
        fixtures = [("fib", (8, 10), (8, 10), lambda n: fib_calls(n)),
                    ("mixed", (100, 200), (100, 200), None)]
    print(f"agent: {EXT}")
    print(f"{'fixture':8} {'JIT':4} {'column':22} {'Ir/call':>9} {'+Ir':>6} {'kept':>5} {'ns/call':>8} {'+ns':>6} "
          f"{'cpu':>4}")
    for name, ir_sizes, ns_sizes, counter in fixtures:
        script = FIXTURES / f"{name}.php"
        if counter:
            counted = user_calls(script, ir_sizes[1])
            assert counted == counter(ir_sizes[1]), (counted, counter(ir_sizes[1]))
        else:
            # Calls grow linearly with the mixed fixture's argument.
            c0, c1 = user_calls(script, ir_sizes[0]), user_calls(script, ir_sizes[1])
            per = (c1 - c0) / (ir_sizes[1] - ir_sizes[0])
            counter = lambda n, c0=c0, per=per, n0=ir_sizes[0]: c0 + per * (n - n0)
        ir_calls = counter(ir_sizes[1]) - counter(ir_sizes[0])
        ns_calls = counter(ns_sizes[1]) - counter(ns_sizes[0])
        # A smoke run takes each fixture once, the JIT off for one and on for the other.
        for jit in ((name == "mixed",) if SMOKE else (False, True)):
            base_ir = base_ns = None
            for label, flags, exporter in cols:
                small = instructions(flags, jit, script, ir_sizes[0])
                mark = exporter.mark() if exporter else 0
                large = instructions(flags, jit, script, ir_sizes[1])
                kept = str(kept_spans(exporter.payloads_since(mark, 1)[-1])) if exporter else ""
                ir = (large - small) / ir_calls
                cpu = args.cpu if args.cpu is not None else pick_cpu()
                ns = (best_ns(flags, jit, script, ns_sizes[1], args.runs, cpu) -
                      best_ns(flags, jit, script, ns_sizes[0], args.runs, cpu)) / ns_calls
                if base_ir is None:
                    base_ir, base_ns = ir, ns
                    extra_ir = extra_ns = "base"
                else:
                    extra_ir, extra_ns = f"{ir - base_ir:+.0f}", f"{ns - base_ns:+.1f}"
                print(f"{name:8} {'on' if jit else 'off':4} {label:22} {ir:9.0f} {extra_ir:>6} {kept:>5} {ns:8.1f} "
                      f"{extra_ns:>6} {cpu:>4}", flush=True)
        print(f"         user calls per slope: {ir_calls:.0f} (Ir), {ns_calls:.0f} (ns)")
    alone, tracked, kept = whole_request(admitted)
    print(f"demo page, whole request through php-cgi: {alone} Ir alone, {tracked} Ir tracked "
          f"({(tracked / alone - 1) * 100:+.1f}%, {kept} spans kept)")
    span_bytes = subprocess.run(["gdb", "-batch", "-ex", "print sizeof(span_node)", str(EXT)],
                                capture_output=True, text=True).stdout
    m = re.search(r"\$1 = (\d+)", span_bytes)
    print(f"span node: {m.group(1) if m else '?'} bytes per finished span besides its name strings")


if __name__ == "__main__":
    main()
