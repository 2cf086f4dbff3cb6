#!/usr/bin/env bash
# Runs every benchmark under bench/ one after the other, each side by side with PHP
# without the extension: first the cost table (cost_bench.sh), then the others. Each one
# also runs on its own. WYR_BENCH_EXTENSION names another build to measure than
# build/php_wyr.so; WYR_BENCH_BEFORE an older build the cost table measures beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

# What only the benchmarks need: the application the cost table serves, tideways_xhprof
# for the comparison column, GNU time for peak memory.
scripts/install-deps.sh wordpress wordpress-theme-twentytwentythree php8.2-tideways time

echo "=== bench/cost_bench.sh"
bash bench/cost_bench.sh
for b in bench/*_bench.sh; do
  [ -e "$b" ] || continue
  [ "$b" = bench/cost_bench.sh ] && continue
  echo "=== $b"
  bash "$b"
done
if [ -x build/wyr_json_bench ]; then
  echo "=== build/wyr_json_bench"
  build/wyr_json_bench
fi
