#!/usr/bin/env bash
# The cost of an instrumented internal call (callgrind instructions), side by side with
# PHP alone; see bench/instrumentation_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/instrumentation_bench.py "$@"
