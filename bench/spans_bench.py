"""What the agent adds per user-function call, in one run and side by side with PHP alone:
callgrind instructions (Ir) and wall time (ns, timed inside the script, best of N runs,
pinned to one CPU) for PHP alone, php_wyr tracking the request, php_wyr in a request the
exporter did not admit, php_wyr past wyr.span_limit, and Debian's tideways_xhprof when it
is installed; on a recursive and a mixed fixture, with the opcache JIT off and on. The
cost per call is the slope between two fixture sizes, so start-up, the handshake and the
request end cancel out. Last, the whole-request instruction ratio of the demo page.

Usage: python3 bench/spans_bench.py [--runs N] [--cpu K]"""

import argparse
import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXT = ROOT / "build" / "php_wyr.so"
FIXTURES = ROOT / "bench" / "fixtures"
PREPEND = FIXTURES / "prepend.php"
PHP = "/usr/bin/php"
PHP_CGI = "/usr/bin/php-cgi"
EXT_DIR = subprocess.run(["php-config", "--extension-dir"], capture_output=True, text=True).stdout.strip()
TIDEWAYS = Path(EXT_DIR) / "tideways_xhprof.so"
KEY = "0123456789abcdef-bench-key"
JIT = ["-d", "zend_extension=opcache", "-d", "opcache.enable_cli=1", "-d", "opcache.jit_buffer_size=64M",
       "-d", "opcache.jit=tracing"]


class Exporter:
    """Admits every request (or none) on the status port and keeps the data-port lines."""

    def __init__(self, admit=True):
        status = 911 if admit else 0
        self.reply = json.dumps({"instance.id": "bench", "instance.status": status, "normalised.txn.name": "",
                                 "transaction.trace.sql.stacktrace.threshold": 3,
                                 "webtransaction.rum.snippet": "", "app.id": "bench"}).encode()
        self.messages = []
        self.status = self._listen(self._on_status)
        self.data = self._listen(self._on_data)

    def _listen(self, handle):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(64)

        def serve():
            while True:
                c, _ = s.accept()
                threading.Thread(target=handle, args=(c,), daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()
        return s.getsockname()[1]

    def _on_status(self, c):
        buf = b""
        while not buf.endswith(b"\n"):
            b = c.recv(65536)
            if not b:
                break
            buf += b
        c.sendall(self.reply)
        c.close()

    def _on_data(self, c):
        buf = b""
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            buf += b
        self.messages.append(buf)
        c.close()

    def flags(self):
        return ["-d", f"extension={EXT}", "-d", f"wyr.license_key={KEY}", "-d", f"wyr.status_port={self.status}",
                "-d", f"wyr.data_port={self.data}"]


def columns(admitted, refused):
    cols = [("PHP alone", []),
            ("wyr tracked", admitted.flags()),
            ("wyr untracked", refused.flags()),
            ("wyr past span_limit", admitted.flags() + ["-d", "wyr.span_limit=0"])]
    if TIDEWAYS.exists():
        cols.append(("tideways_xhprof", ["-d", f"extension={TIDEWAYS}"]))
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


def user_calls(script, arg):
    """User calls of a run, counted from the spans of a run that keeps every span (with an
    exporter of its own, so no other run's record can be taken for it)."""
    counter = Exporter(True)
    subprocess.run([PHP, "-n"] + counter.flags() + ["-d", "wyr.method_threshold=0",
                                                   "-d", "wyr.span_limit=100000000", str(script), str(arg)],
                   stdout=subprocess.DEVNULL, check=True)
    for _ in range(400):
        if counter.messages:
            break
        threading.Event().wait(0.05)
    doc = json.loads(base64.b64decode(counter.messages[0].strip()))
    return len(doc["apm"]["method_info"]["span_info"]) - 1


def fib_calls(n):
    a, b = 0, 1
    for _ in range(n + 1):
        a, b = b, a + b
    return 2 * a - 1   # calls of fib(n) = 2 * F(n + 1) - 1


def whole_request(admitted):
    """Instructions of one demo-page request through php-cgi, with and without the agent."""
    page = ROOT / "tests" / "demo" / "app" / "index.php"
    env = dict(os.environ, REQUEST_METHOD="GET", SCRIPT_FILENAME=str(page), SCRIPT_NAME="/index.php",
               REQUEST_URI="/index.php", SERVER_NAME="localhost", HTTP_HOST="localhost", REDIRECT_STATUS="200")
    out = []
    for flags in ([], admitted.flags()):
        with tempfile.NamedTemporaryFile(suffix=".log") as log:
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                            f"--log-file={log.name}", PHP_CGI, "-n"] + flags, env=env,
                           stdout=subprocess.DEVNULL, check=True)
            out.append(int(re.search(r"Collected : (\d+)", Path(log.name).read_text()).group(1)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    args = ap.parse_args()
    if not EXT.exists():
        sys.exit("build/php_wyr.so is missing: run make build")
    admitted, refused = Exporter(True), Exporter(False)
    cols = columns(admitted, refused)
    if not TIDEWAYS.exists():
        print("(tideways_xhprof not installed: apt-get install php8.2-tideways for its column)")

    # fixture, sizes for instructions, sizes for wall time, call counter
    fixtures = [("fib", (18, 22), (22, 27), lambda n: fib_calls(n)),
                ("mixed", (2000, 8000), (8000, 80000), None)]
    print(f"{'fixture':8} {'JIT':4} {'column':22} {'Ir/call':>9} {'+Ir':>6} {'ns/call':>8} {'+ns':>6}")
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
            for label, flags in cols:
                ir = (instructions(flags, jit, script, ir_sizes[1]) -
                      instructions(flags, jit, script, ir_sizes[0])) / ir_calls
                ns = (best_ns(flags, jit, script, ns_sizes[1], args.runs, args.cpu) -
                      best_ns(flags, jit, script, ns_sizes[0], args.runs, args.cpu)) / ns_calls
                if base_ir is None:
                    base_ir, base_ns = ir, ns
                    extra_ir = extra_ns = "base"
                else:
                    extra_ir, extra_ns = f"{ir - base_ir:+.0f}", f"{ns - base_ns:+.1f}"
                print(f"{name:8} {'on' if jit else 'off':4} {label:22} {ir:9.0f} {extra_ir:>6} {ns:8.1f} {extra_ns:>6}",
                      flush=True)
        print(f"         user calls per slope: {ir_calls:.0f} (Ir), {ns_calls:.0f} (ns)")
    alone, tracked = whole_request(admitted)
    print(f"demo page, whole request through php-cgi: {alone} Ir alone, {tracked} Ir tracked "
          f"({(tracked / alone - 1) * 100:+.1f}%)")
    span_bytes = subprocess.run(["gdb", "-batch", "-ex", "print sizeof(span_node)", str(EXT)],
                                capture_output=True, text=True).stdout
    m = re.search(r"\$1 = (\d+)", span_bytes)
    print(f"span node: {m.group(1) if m else '?'} bytes per finished span besides its name strings")


if __name__ == "__main__":
    main()
