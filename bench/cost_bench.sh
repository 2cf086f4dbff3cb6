#!/usr/bin/env bash
# The agent's cost table, each row beside PHP alone (see cost_bench.py); set
# WYR_BENCH_BEFORE=/path/to/php_wyr.so to measure an older build beside this one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/cost_bench.py "$@"
