"""What the agent adds per user-function call, in one run and side by side with PHP alone:
callgrind instructions (Ir) and wall time (ns, timed inside the script, best of N runs,
pinned to one CPU) for PHP alone, php_wyr tracking the request, php_wyr in a request the
exporter did not admit, php_wyr past wyr.span_limit, and Debian's tideways_xhprof when it
is installed; on a recursive and a mixed fixture, with the opcache JIT off and on. The
cost per call is the slope between two fixture sizes, so start-up, the handshake and the
request end cancel out. Last, the whole-request instruction ratio of the demo page.

Usage: python3 bench/spans_bench.py [--runs N] [--cpu K]"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import (EXT, EXT_DIR, FIXTURES, JIT, KEEP_NONE, PHP, PHP_CGI, ROOT, Exporter,  # noqa: E402
                        fib_calls, kept_spans, user_calls)

PREPEND = FIXTURES / "prepend.php"
TIDEWAYS = Path(EXT_DIR) / "tideways_xhprof.so"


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


def whole_request(admitted):
    """Instructions of one demo-page request through php-cgi, with and without the agent."""
    page = ROOT / "tests" / "demo" / "app" / "index.php"
    env = dict(os.environ, REQUEST_METHOD="GET", SCRIPT_FILENAME=str(page), SCRIPT_NAME="/index.php",
               REQUEST_URI="/index.php", SERVER_NAME="localhost", HTTP_HOST="localhost", REDIRECT_STATUS="200")
    out = []
    mark = admitted.mark()
    for flags in ([], admitted.flags() + KEEP_NONE):
        with tempfile.NamedTemporaryFile(suffix=".log") as log:
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                            f"--log-file={log.name}", PHP_CGI, "-n"] + flags, env=env,
                           stdout=subprocess.DEVNULL, check=True)
            out.append(int(re.search(r"Collected : (\d+)", Path(log.name).read_text()).group(1)))
    return out + [kept_spans(admitted.payloads_since(mark, 1)[-1])]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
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
    print(f"agent: {EXT}")
    print(f"{'fixture':8} {'JIT':4} {'column':22} {'Ir/call':>9} {'+Ir':>6} {'kept':>5} {'ns/call':>8} {'+ns':>6}")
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
        for jit in (False, True):
            base_ir = base_ns = None
            for label, flags, exporter in cols:
                small = instructions(flags, jit, script, ir_sizes[0])
                mark = exporter.mark() if exporter else 0
                large = instructions(flags, jit, script, ir_sizes[1])
                kept = str(kept_spans(exporter.payloads_since(mark, 1)[-1])) if exporter else ""
                ir = (large - small) / ir_calls
                ns = (best_ns(flags, jit, script, ns_sizes[1], args.runs, args.cpu) -
                      best_ns(flags, jit, script, ns_sizes[0], args.runs, args.cpu)) / ns_calls
                if base_ir is None:
                    base_ir, base_ns = ir, ns
                    extra_ir = extra_ns = "base"
                else:
                    extra_ir, extra_ns = f"{ir - base_ir:+.0f}", f"{ns - base_ns:+.1f}"
                print(f"{name:8} {'on' if jit else 'off':4} {label:22} {ir:9.0f} {extra_ir:>6} {kept:>5} {ns:8.1f} "
                      f"{extra_ns:>6}", flush=True)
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
