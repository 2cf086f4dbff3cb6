#!/usr/bin/env python3
"""Runs each fuzz target for a fixed time on a copy of its seed corpus (kept in
tests/fuzz/corpus/<target>, every input that once failed included), a few at a time.
Fails when any target reports a crash, a sanitizer finding or a leak; prints each
target's executions. Usage: run.py BUILD_DIR SECONDS JOBS"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
TARGETS = ["json", "base64", "strings", "reply", "trace", "connection", "installer_ini", "installer_settings"]


def run(build, target, seconds, work):
    corpus = work / target
    shutil.copytree(HERE / "corpus" / target, corpus)
    artifacts = work / (target + "-found")
    artifacts.mkdir()
    env = dict(os.environ,
               LSAN_OPTIONS=f"suppressions={HERE / 'lsan.supp'}",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    proc = subprocess.run([str(build / ("fuzz_" + target)), str(corpus), f"-max_total_time={seconds}",
                           "-rss_limit_mb=4096", "-timeout=10", f"-artifact_prefix={artifacts}/",
                           "-print_final_stats=1"],
                          env=env, capture_output=True, text=True, errors="replace",
                          timeout=seconds * 3 + 120, cwd=work)
    found = sorted(artifacts.iterdir())
    runs = re.search(r"stat::number_of_executed_units:\s*(\d+)", proc.stderr)
    return target, proc.returncode, int(runs.group(1)) if runs else 0, found, proc.stderr


def main():
    build, seconds, jobs = Path(sys.argv[1]).resolve(), int(sys.argv[2]), int(sys.argv[3])
    failed = False
    total = 0
    with tempfile.TemporaryDirectory(prefix="wyr-fuzz-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = [pool.submit(run, build, t, seconds, Path(tmp)) for t in TARGETS]
            for f in futures:
                target, rc, runs, found, log = f.result()
                total += runs
                print(f"fuzz_{target}: {runs} executions, exit {rc}")
                if rc != 0 or found:
                    failed = True
                    print(log[-6000:])
                    for path in found:
                        keep = HERE / "found" / target / path.name
                        keep.parent.mkdir(parents=True, exist_ok=True)
                        shutil.copy(path, keep)
                        print(f"  kept {keep}")
    print(f"fuzz: {total} executions in all")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
