#!/usr/bin/env bash
# Runs every benchmark under bench/ one after the other, each side by side with PHP
# without the extension: first the cost table (cost_bench.sh), then the others. Each one
# also runs on its own. WYR_BENCH_EXTENSION names another build to measure than
# build/php_wyr.so; WYR_BENCH_BEFORE an older build the cost table measures beside it;
# WYR_BENCH_CPU the CPU the timed runs are pinned to (else the least busy one).
# WYR_BENCH_SMOKE=1 runs each in a short form whose figures mean nothing (make bench-smoke),
# all at once, each one's output shown when all have ended.
# A benchmark that fails does not stop the others; the run then ends with status 1.
set -uo pipefail
cd "$(dirname "$0")/.."

# What only the benchmarks need: the application the cost table serves, tideways_xhprof
# for the comparison column, GNU time for peak memory.
scripts/install-deps.sh wordpress wordpress-theme-twentytwentythree php8.2-tideways time || exit 1

smoke=0
[ "${WYR_BENCH_SMOKE:-0}" != 0 ] && smoke=1

benches=("bash bench/cost_bench.sh")
for b in bench/*_bench.sh; do
  [ "$b" = bench/cost_bench.sh ] || benches+=("bash $b")
done
if [ $smoke = 1 ]; then
  benches+=("build/wyr_json_bench 2")
else
  benches+=("build/wyr_json_bench")
fi

failed=()
if [ $smoke = 1 ]; then
  # The figures do not count, so the benchmarks share the machine's cores.
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  for i in "${!benches[@]}"; do
    (${benches[$i]} >"$out/$i" 2>&1; echo $? >"$out/$i.rc") &
  done
  wait
  for i in "${!benches[@]}"; do
    echo "=== ${benches[$i]}"
    cat "$out/$i"
    [ "$(cat "$out/$i.rc")" = 0 ] || failed+=("${benches[$i]}")
  done
else
  for b in "${benches[@]}"; do
    echo "=== $b"
    $b || failed+=("$b")
  done
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: ${#failed[@]} failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
