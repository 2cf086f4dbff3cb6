#!/usr/bin/env bash
# Per user-function call: instructions and wall time the agent adds, side by side with
# PHP alone and tideways_xhprof (see spans_bench.py).
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/spans_bench.py "$@"
