#!/usr/bin/env python3
"""What a request pays for the exporter handshake and the end-of-request message.

Side by side in one run, against the same script:
  - no extension loaded;
  - extension, loopback exporter that admits (handshake; the payload at request end);
  - extension, loopback exporter that answers "disabled" (handshake + disabled notice);
  - extension, nothing listening on either port (two refused connects);
  - extension without an account key and nothing listening: the extension's own cost
    without any handshake, to tell the two apart.
Wall time: N requests to one `php -S` per configuration, interleaved in rounds.
Instructions: callgrind's total for one php-cgi request per configuration.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from bench_util import SMOKE

ROOT = Path(__file__).resolve().parents[1]
# build/php_wyr.so, or the build WYR_BENCH_EXTENSION names.
EXT = Path(os.environ.get("WYR_BENCH_EXTENSION", ROOT / "build" / "php_wyr.so")).resolve()
KEY = "0123456789abcdef-key-abc123456789"
ADMIT = {"instance.id": "inst-1", "instance.status": 911, "normalised.txn.name": "",
         "transaction.trace.sql.stacktrace.threshold": 3, "webtransaction.rum.snippet": "",
         "app.id": "app-1"}
DISABLE = {"instance.id": "inst-1", "instance.status": 912}
SCRIPT = "<?php\n$s = 0; for ($i = 0; $i < 1000; $i++) { $s += $i; }\necho 'sum ', $s, \"\\n\";\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Exporter:
    """Loopback exporter: the status port answers `reply` and closes; the data port
    drains each message."""

    def __init__(self, reply):
        self.reply = json.dumps(reply).encode()
        self.status_port, self.data_port = free_port(), free_port()
        self.socks = []
        for port, serve in ((self.status_port, self._status), (self.data_port, self._data)):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(128)
            self.socks.append(s)
            threading.Thread(target=self._accept, args=(s, serve), daemon=True).start()

    def _accept(self, sock, serve):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    def _status(self, conn):
        with conn:
            line = b""
            while not line.endswith(b"\n"):
                b = conn.recv(65536)
                if not b:
                    break
                line += b
            conn.sendall(self.reply)

    def _data(self, conn):
        with conn:
            while conn.recv(65536):
                pass

    def stop(self):
        for s in self.socks:
            s.close()


def configurations():
    admit, disable = Exporter(ADMIT), Exporter(DISABLE)
    closed = (free_port(), free_port())   # nothing listens there

    def ext(status, data, key=KEY):
        return ["-d", f"extension={EXT}", "-d", f"wyr.status_port={status}", "-d", f"wyr.data_port={data}",
                "-d", f"wyr.license_key={key}"]

    return [
        ("no extension", []),
        ("extension, no key, no exporter", ext(*closed, key="")),
        ("loopback exporter, admitted", ext(admit.status_port, admit.data_port)),
        ("loopback exporter, disabled", ext(disable.status_port, disable.data_port)),
        ("no exporter listening", ext(*closed)),
    ], (admit, disable)


def wait_listening(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("php -S exited")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("php -S did not start")


def one_request(port):
    started = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/index.php?x=1")
    body = conn.getresponse().read()
    conn.close()
    assert body.startswith(b"sum "), body
    return time.perf_counter() - started


def wall_times(configs, docroot, rounds, per_round):
    servers = []
    for name, args in configs:
        port = free_port()
        proc = subprocess.Popen(["php", "-n"] + args + ["-S", f"127.0.0.1:{port}", "-t", str(docroot)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={"PATH": "/usr/bin:/bin"})
        wait_listening(port, proc)
        servers.append((name, port, proc))
    samples = {name: [] for name, _, _ in servers}
    try:
        for name, port, _ in servers:          # warm-up
            for _ in range(20):
                one_request(port)
        for _ in range(rounds):
            for name, port, _ in servers:
                samples[name] += [one_request(port) for _ in range(per_round)]
    finally:
        for _, _, proc in servers:
            proc.terminate()
            proc.wait()
    return samples


def callgrind_instructions(args, script):
    with tempfile.NamedTemporaryFile(suffix=".cg") as out:
        env = {"PATH": "/usr/bin:/bin", "REDIRECT_STATUS": "200", "REQUEST_METHOD": "GET",
               "REQUEST_URI": "/index.php?x=1", "SCRIPT_FILENAME": str(script), "SERVER_PORT": "80",
               "HTTP_HOST": "localhost", "GATEWAY_INTERFACE": "CGI/1.1"}
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}",
                        "php-cgi", "-n"] + args, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in Path(out.name).read_text().splitlines():
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit("no callgrind total")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=1 if SMOKE else 10)
    p.add_argument("--per-round", type=int, default=5 if SMOKE else 50)
    p.add_argument("--no-callgrind", action="store_true")
    a = p.parse_args()
    if not EXT.exists():
        raise SystemExit(f"{EXT} missing: build first")

    configs, exporters = configurations()
    with tempfile.TemporaryDirectory() as docroot:
        script = Path(docroot) / "index.php"
        script.write_text(SCRIPT)
        samples = wall_times(configs, docroot, a.rounds, a.per_round)
        instructions = {}
        if not a.no_callgrind:
            for name, args in configs:
                instructions[name] = callgrind_instructions(args, script)
    for e in exporters:
        e.stop()

    base = statistics.median(samples["no extension"])
    base_ir = instructions.get("no extension")
    n = a.rounds * a.per_round
    print(f"php -S, {n} requests per configuration (median / mean / p95 in ms; median extra vs no extension)")
    for name, _ in configs:
        s = sorted(samples[name])
        med, mean, p95 = statistics.median(s), statistics.fmean(s), s[int(len(s) * 0.95) - 1]
        print(f"  {name:30s} {med * 1e3:7.3f} {mean * 1e3:7.3f} {p95 * 1e3:7.3f}   +{(med - base) * 1e3:6.3f}")
    if instructions:
        print("php-cgi, one request, callgrind instructions (extra vs no extension)")
        for name, _ in configs:
            ir = instructions[name]
            print(f"  {name:30s} {ir:12,d}   +{ir - base_ir:10,d}")


if __name__ == "__main__":
    main()
