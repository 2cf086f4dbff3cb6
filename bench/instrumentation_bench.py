"""Instructions that an instrumented internal call costs, side by side in one run:
PHP without the extension, with the extension but the family switched off, and with the
call instrumented in an untracked request, in a tracked request past its span limit, and
in a tracked request that keeps a span for every call.

The call is Redis::close() on a client that never connected (bench/fixtures/
internal_calls.php): no I/O, no allocation. Two figures per column, from callgrind:
  per call  - the slope of the whole run's instructions between two loop sizes, so
              start-up and the handshake cancel out (for kept spans it includes their
              share of the request-end payload);
  call path - instructions inside the call itself (the replacement handler with the
              engine's handler, or the engine's handler alone), per call.
"""

import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import SMOKE  # noqa: E402
from handshake_bench import ADMIT, EXT, KEY, Exporter, free_port  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "bench" / "fixtures" / "internal_calls.php"
SMALL, LARGE = (200, 400) if SMOKE else (2000, 6000)


def client_args():
    ext_dir = subprocess.run(["php-config", "--extension-dir"], capture_output=True, text=True).stdout.strip()
    return ["-d", f"extension_dir={ext_dir}"] + [a for e in ("igbinary", "msgpack", "redis")
                                                   for a in ("-d", f"extension={e}")]


def instructions(args, n, toggle=None):
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", f"--log-file={log.name}"]
        if toggle:
            cmd.append(f"--toggle-collect={toggle}")
        subprocess.run(cmd + ["php", "-n"] + args + [str(SCRIPT), str(n)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in Path(log.name).read_text().splitlines():
            if "Collected :" in line:
                return int(line.split("Collected :")[1])
    raise SystemExit("no callgrind count")


def main():
    if not EXT.exists():
        sys.exit(f"{EXT} is missing: run make build")
    admit = Exporter(ADMIT)
    closed = (free_port(), free_port())

    def ext(status, data, key=KEY, *more):
        out = ["-d", f"extension={EXT}", "-d", f"wyr.status_port={status}", "-d", f"wyr.data_port={data}",
               "-d", f"wyr.license_key={key}"]
        for m in more:
            out += ["-d", m]
        return out

    base = client_args()
    columns = [
        ("no extension", [], "zim_Redis_close"),
        ("extension, family off", ext(*closed, "", "wyr.capture_redis=0"), "zim_Redis_close"),
        ("untracked request", ext(*closed, ""), "handler_redis__close*"),
        ("tracked, span limit reached", ext(admit.status_port, admit.data_port, KEY, "wyr.span_limit=0"),
         "handler_redis__close*"),
        ("tracked, span kept", ext(admit.status_port, admit.data_port, KEY, "wyr.span_limit=100000"),
         "handler_redis__close*"),
    ]
    print(f"{'column':30} {'per call':>9} {'+ vs none':>10} {'call path':>10} {'+ vs none':>10}")
    base_slope = base_path = None
    for name, args, toggle in columns:
        a = instructions(base + args, SMALL)
        b = instructions(base + args, LARGE)
        slope = (b - a) / (LARGE - SMALL)
        path = instructions(base + args, LARGE, toggle) / LARGE
        if base_slope is None:
            base_slope, base_path = slope, path
        print(f"{name:30} {slope:9.1f} {slope - base_slope:+10.1f} {path:10.1f} {path - base_path:+10.1f}")
    admit.stop()


if __name__ == "__main__":
    main()
