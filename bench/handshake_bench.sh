#!/usr/bin/env bash
# The cost of the exporter handshake and the end-of-request message, side by side with
# the same script without the extension. Options go to handshake_bench.py
# (--rounds, --per-round, --no-callgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/handshake_bench.py "$@"
