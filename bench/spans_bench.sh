#!/usr/bin/env bash
# Instructions per user-function call that the agent adds, side by side in one run:
# PHP without the extension, with php_wyr tracking the request (a fake exporter admits
# it), with php_wyr once wyr.span_limit is reached, with every span kept
# (wyr.method_threshold=0), and with Debian's tideways_xhprof profiler enabled.
# Counts are callgrind instructions; the cost per call is the slope between two fixture
# sizes, so start-up and the handshake cancel out.
set -euo pipefail
cd "$(dirname "$0")/.."
EXT="$PWD/build/php_wyr.so"
[ -f "$EXT" ] || { echo "build/php_wyr.so is missing: run make build" >&2; exit 1; }
OUT="bench/out"
mkdir -p "$OUT"
PORTS_FILE="$OUT/exporter.ports"
rm -f "$PORTS_FILE"

# A fake exporter: admits every request on the status port, swallows the data port.
/usr/bin/python3 - "$PORTS_FILE" <<'PY' &
import json, socket, sys, threading
reply = json.dumps({"instance.id": "bench", "instance.status": 911, "normalised.txn.name": "",
                    "transaction.trace.sql.stacktrace.threshold": 3,
                    "webtransaction.rum.snippet": "", "app.id": "bench"}).encode()
def listener():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0)); s.listen(16); return s
status, data = listener(), listener()
def serve(sock, handle):
    while True:
        c, _ = sock.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()
def on_status(c):
    buf = b""
    while not buf.endswith(b"\n"):
        b = c.recv(65536)
        if not b: break
        buf += b
    c.sendall(reply); c.close()
def on_data(c):
    while c.recv(1 << 20): pass
    c.close()
threading.Thread(target=serve, args=(data, on_data), daemon=True).start()
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(f"{status.getsockname()[1]} {data.getsockname()[1]}\n")
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
serve(status, on_status)
PY
EXPORTER_PID=$!
trap 'kill $EXPORTER_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$PORTS_FILE" ] && break; sleep 0.05; done
read -r STATUS_PORT DATA_PORT < "$PORTS_FILE"

WYR="-d extension=$EXT -d wyr.license_key=0123456789abcdef-bench-key -d wyr.status_port=$STATUS_PORT -d wyr.data_port=$DATA_PORT"
TIDEWAYS_SO=/usr/lib/php/20220829/tideways_xhprof.so
declare -a NAMES=("no extension" "wyr tracked" "wyr span_limit reached" "wyr every span kept")
declare -a FLAGS=("" "$WYR" "$WYR -d wyr.span_limit=0" "$WYR -d wyr.method_threshold=0 -d wyr.span_limit=100000000")
if [ -f "$TIDEWAYS_SO" ]; then
  NAMES+=("tideways_xhprof")
  FLAGS+=("-d extension=$TIDEWAYS_SO -d auto_prepend_file=$PWD/bench/fixtures/tideways_on.php")
else
  echo "(tideways_xhprof not installed: apt-get install php8.2-tideways for its column)"
fi

instructions() { # flags script arg
  local log="$OUT/cg.log"
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" \
    /usr/bin/php -n $1 "$2" "$3" >/dev/null
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
}

# User calls per run, counted from the spans of a kept-everything run of each size.
user_calls() { # script arg
  local before
  before=$(ls "$OUT" | wc -l)
  /usr/bin/python3 - "$STATUS_PORT" "$1" "$2" "$EXT" <<'PY'
import base64, json, socket, subprocess, sys, threading
# A second data listener of our own so the span count can be read.
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
got = []
def take():
    c, _ = s.accept(); buf = b""
    while True:
        b = c.recv(1 << 20)
        if not b: break
        buf += b
    got.append(buf)
t = threading.Thread(target=take); t.start()
subprocess.run(["/usr/bin/php", "-n", "-d", f"extension={sys.argv[4]}",
                "-d", "wyr.license_key=0123456789abcdef-bench-key", "-d", f"wyr.status_port={sys.argv[1]}",
                "-d", f"wyr.data_port={s.getsockname()[1]}", "-d", "wyr.method_threshold=0",
                "-d", "wyr.span_limit=100000000", sys.argv[2], sys.argv[3]], check=True,
               stdout=subprocess.DEVNULL)
t.join(30)
doc = json.loads(base64.b64decode(got[0].strip()))
print(len(doc["apm"]["method_info"]["span_info"]) - 1)
PY
}

span_bytes=$(gdb -batch -ex 'print sizeof(span_node)' "$EXT" 2>/dev/null | sed -n 's/^\$1 = //p')

printf '%-8s %-24s %14s %14s %10s\n' fixture column "Ir small" "Ir large" "Ir/call"
for fixture in "fib 18 22" "mixed 2000 8000"; do
  read -r name small large <<< "$fixture"
  script="bench/fixtures/$name.php"
  calls_small=$(user_calls "$script" "$small")
  calls_large=$(user_calls "$script" "$large")
  calls=$((calls_large - calls_small))
  base_slope=""
  for i in "${!NAMES[@]}"; do
    a=$(instructions "${FLAGS[$i]}" "$script" "$small")
    b=$(instructions "${FLAGS[$i]}" "$script" "$large")
    slope=$(( (b - a) / calls ))
    if [ -z "$base_slope" ]; then
      base_slope=$slope
      extra="(baseline)"
    else
      extra="+$((slope - base_slope))"
    fi
    printf '%-8s %-24s %14s %14s %10s\n' "$name" "${NAMES[$i]}" "$a" "$b" "$extra"
  done
  echo "         user calls: $calls_small and $calls_large"
done
echo "span node: ${span_bytes:-?} bytes per finished span besides its name strings (pool chunks of 256)"
