#!/usr/bin/env bash
# Runs every benchmark under bench/ one after the other, each side by side with PHP
# without the extension: first the cost table (cost_bench.sh), then the others. Each one
# also runs on its own. WYR_BENCH_EXTENSION names another build to measure than
# build/php_wyr.so; WYR_BENCH_BEFORE an older build the cost table measures beside it;
# WYR_BENCH_CPU the CPU the timed runs are pinned to (else the least busy one).
# WYR_BENCH_SMOKE=1 runs each in a short form whose figures mean nothing (make bench-smoke),
# all at once, each one's output shown when all have ended.
# A benchmark that fails does not stop the others; the run then ends with status 1.
# Each one has a time bound (WYR_BENCH_TIMEOUT seconds, else several times its usual time
# on two cores), so one that hangs fails the run, named, instead of holding it (and CI)
# for ever.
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

# Seconds each benchmark may take: six to nine times the longest one's time on two cores
# (short forms all at once: the cost table, 148 s; in full: spans_bench.sh, 206 s).
if [ $smoke = 1 ]; then limit=${WYR_BENCH_TIMEOUT:-900}; else limit=${WYR_BENCH_TIMEOUT:-1800}; fi

# coreutils' timeout runs each benchmark in a process group of its own and, at the bound,
# signals the whole group, so what the benchmark started (php -S servers, valgrind, a
# database server) ends with it; a group still there 30 s later is killed. Outside the
# terminal's group the benchmarks miss its Ctrl-C, so an interrupted run ends them here.
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done; exit 130' INT TERM HUP

began=()
status=()
start() {
  timeout --kill-after=30 "$limit" ${benches[$1]} </dev/null &
  pids[$1]=$!
  began[$1]=$SECONDS
}

# Waits for the next benchmark to end and keeps its status; one killed at its bound gets
# "timeout" (timeout's 124, or 137 when it had to be killed).
reap() {
  local pid rc i
  wait -n -p pid
  rc=$?
  for i in "${!pids[@]}"; do
    [ "${pids[$i]}" = "$pid" ] && break
  done
  unset "pids[$i]"
  if { [ $rc = 124 ] || [ $rc = 137 ]; } && [ $((SECONDS - began[i])) -ge "$limit" ]; then
    rc=timeout
  fi
  status[$i]=$rc
}

finished() {
  case ${status[$1]} in
    0) ;;
    timeout)
      echo "bench: ${benches[$1]} ran out of its $limit s"
      failed+=("${benches[$1]} (ran out of its $limit s)") ;;
    *) failed+=("${benches[$1]}") ;;
  esac
}

failed=()
if [ $smoke = 1 ]; then
  # The figures do not count, so the benchmarks share the machine's cores.
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  for i in "${!benches[@]}"; do
    start "$i" >"$out/$i" 2>&1
  done
  for _ in "${benches[@]}"; do
    reap
  done
  for i in "${!benches[@]}"; do
    echo "=== ${benches[$i]}"
    cat "$out/$i"
    finished "$i"
  done
else
  for i in "${!benches[@]}"; do
    echo "=== ${benches[$i]}"
    start "$i"
    reap
    finished "$i"
  done
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: ${#failed[@]} failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
