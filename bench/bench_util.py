"""What the benchmarks share: which build of the extension they measure, a loopback
exporter that keeps what it is sent, callgrind runs, and the CPU timed runs are pinned to.

The extension measured is build/php_wyr.so, or the one named by WYR_BENCH_EXTENSION; the
cost table also measures a second build beside it when WYR_BENCH_BEFORE names one (an
older build, for a before-and-after comparison in one run). WYR_BENCH_SMOKE=1 runs every
benchmark in a short form (small sizes, few rounds) whose figures mean nothing: it only
shows that each still runs to its end."""

import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXT = Path(os.environ.get("WYR_BENCH_EXTENSION", ROOT / "build" / "php_wyr.so")).resolve()
BEFORE = Path(os.environ["WYR_BENCH_BEFORE"]).resolve() if os.environ.get("WYR_BENCH_BEFORE") else None
EMPTY_OBSERVER = ROOT / "build" / "bench_empty_observer.so"
FIXTURES = ROOT / "bench" / "fixtures"
PHP = "/usr/bin/php"
PHP_CGI = "/usr/bin/php-cgi"
KEY = "0123456789abcdef-bench-key"
SMOKE = os.environ.get("WYR_BENCH_SMOKE", "") not in ("", "0")
EXT_DIR = subprocess.run(["php-config", "--extension-dir"], capture_output=True, text=True).stdout.strip()
# The opcache JIT as a production site would switch it on.
JIT = ["-d", "zend_extension=opcache", "-d", "opcache.enable_cli=1", "-d", "opcache.jit_buffer_size=64M",
       "-d", "opcache.jit=tracing"]
# Thresholds that make what a tracked run keeps independent of its speed: under callgrind a
# run is 50 to 100 times slower, so with the default more calls pass wyr.method_threshold.
KEEP_NONE = ["-d", "wyr.method_threshold=1000000000"]
KEEP_ALL = ["-d", "wyr.method_threshold=0"]


class Exporter:
    """Admits every request (or none) on the status port and keeps each data-port message."""

    def __init__(self, admit=True):
        status = 911 if admit else 912
        self.reply = json.dumps({"instance.id": "bench", "instance.status": status, "normalised.txn.name": "",
                                 "transaction.trace.sql.stacktrace.threshold": 3,
                                 "webtransaction.rum.snippet": "", "app.id": "bench"}).encode()
        self.messages = []
        self._cond = threading.Condition()
        self.status = self._listen(self._on_status)
        self.data = self._listen(self._on_data)

    def _listen(self, handle):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.bind(("127.0.0.1", 0))
        s.listen(128)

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
        chunks = []
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            chunks.append(b)
        c.close()
        with self._cond:
            self.messages.append(b"".join(chunks))
            self._cond.notify_all()

    def flags(self, ext=EXT):
        return ["-d", f"extension={ext}", "-d", f"wyr.license_key={KEY}", "-d", f"wyr.status_port={self.status}",
                "-d", f"wyr.data_port={self.data}"]

    def mark(self):
        with self._cond:
            return len(self.messages)

    def payloads_since(self, mark, count, timeout=60):
        """The decoded transaction documents of the `count` messages after `mark` (notices
        are skipped), waiting for them to arrive."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                docs = [json.loads(base64.b64decode(m.strip())) for m in self.messages[mark:]
                        if not m.startswith(b"message:")]
                if len(docs) >= count or time.monotonic() > deadline:
                    return docs
                self._cond.wait(0.05)


def client_flags(*names):
    """-d options that load PHP's client extensions `names`, with what they need first."""
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from conftest import client_extensions
    flags = []
    for k, v in client_extensions(*names).items():
        for one in v if isinstance(v, list) else [v]:
            flags += ["-d", f"{k}={one}"]
    return flags


def _busy_ticks():
    """Per CPU, the ticks spent on anything but idle and I/O wait so far."""
    ticks = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                # user nice system idle iowait irq softirq steal (guest time is in user already)
                v = [int(x) for x in m.group(2).split()[:8]]
                ticks[int(m.group(1))] = sum(v) - v[3] - v[4]
    return ticks


def pick_cpu(sample=0.3):
    """The CPU for a timed run: the one WYR_BENCH_CPU names, or else the least busy of
    those this process may run on over a short sample, so that a shared machine's busiest
    core is not the one measured."""
    allowed = sorted(os.sched_getaffinity(0))
    named = os.environ.get("WYR_BENCH_CPU", "")
    if named:
        if not named.isdigit() or int(named) not in allowed:
            sys.exit(f"WYR_BENCH_CPU={named}: not one of the CPUs this process may use {allowed}")
        return int(named)
    before = _busy_ticks()
    time.sleep(sample)
    after = _busy_ticks()
    return min(allowed, key=lambda cpu: (after.get(cpu, 0) - before.get(cpu, 0), cpu))


def kept_spans(doc):
    """Spans a transaction document holds besides the root."""
    return len(doc["apm"]["method_info"]["span_info"]) - 1


def callgrind(cmd, env=None, jit=False, inclusive=(), cwd=None):
    """Instructions of a whole run, and the inclusive instructions of the functions named
    (demangled names as callgrind_annotate prints them, without the argument list)."""
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "callgrind.out"
        vg = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if jit:
            vg.append("--smc-check=all-non-file")
        r = subprocess.run(vg + cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise RuntimeError(f"{cmd} failed:\n{r.stdout[-2000:]!r}\n{r.stderr[-2000:]!r}")
        total = None
        for line in out.read_text(errors="replace").splitlines():
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
        found = {}
        if inclusive:
            ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)],
                                 capture_output=True, text=True).stdout
            for name in inclusive:
                # A function can be listed twice (with and without its file): the larger
                # figure counts.
                pattern = re.compile(r"^\s*([\d,]+)\s.*[:\s]" + re.escape(name) + r"(\(|\s|$)")
                found[name] = max([int(m.group(1).replace(",", "")) for m in map(pattern.match, ann.splitlines())
                                   if m] or [0])
        return total, found


def callgrind_requests(cmd, env=None, jit=False, cwd=None):
    """Instructions of each request of a php-cgi -T run but the last (whose part also
    holds the process's end), in order: callgrind starts a new count before each."""
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "callgrind.out"
        vg = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-before=php_request_startup"]
        if jit:
            vg.append("--smc-check=all-non-file")
        r = subprocess.run(vg + cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise RuntimeError(f"{cmd} failed:\n{r.stdout[-2000:]!r}\n{r.stderr[-2000:]!r}")
        parts = {}
        for f in Path(d).glob("callgrind.out.*"):
            for line in f.read_text(errors="replace").splitlines():
                if line.startswith("totals:"):
                    parts[int(f.name.rsplit(".", 1)[1])] = int(line.split()[1])
        # Part 1 is the process's start; part k + 1 is request k.
        return [parts[k] for k in sorted(parts) if k >= 2]


def run_rusage(cmd, env=None, cwd=None):
    """Runs a command to its end; its own resource usage (CPU seconds, peak RSS)."""
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError(f"{cmd} exited with {p.returncode}")
    return usage


def fib_calls(n):
    a, b = 0, 1
    for _ in range(n + 1):
        a, b = b, a + b
    return 2 * a - 1   # calls of fib(n) = 2 * F(n + 1) - 1


def user_calls(script, arg, ext=EXT):
    """User calls of a CLI run, counted from the spans of a run that keeps every span."""
    counter = Exporter(True)
    mark = counter.mark()
    subprocess.run([PHP, "-n"] + counter.flags(ext) + KEEP_ALL + ["-d", "wyr.span_limit=100000000",
                                                                   str(script), str(arg)],
                   stdout=subprocess.DEVNULL, check=True)
    return kept_spans(counter.payloads_since(mark, 1)[0])
