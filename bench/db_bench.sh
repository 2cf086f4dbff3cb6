#!/usr/bin/env bash
# The agent's cost per database query: 1000 mysqli queries against a local MariaDB, with
# and without the extension (wall and callgrind). Options go to db_bench.py
# (--queries, --rounds, --no-callgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/db_bench.py "$@"
