#!/usr/bin/env bash
# Runs every benchmark under bench/ one after the other (callgrind instruction counts,
# side by side with PHP without the extension). Each one also runs on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in bench/*_bench.sh; do
  [ -e "$b" ] || continue
  echo "=== $b"
  bash "$b"
done
if [ -x build/wyr_json_bench ]; then
  echo "=== build/wyr_json_bench"
  build/wyr_json_bench
fi
