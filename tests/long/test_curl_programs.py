"""Random curl programs (tests/long/curl_programs.py) run without the agent, with it and
trace headers off, and with them on, against a loopback server that keeps every request's
raw head (curl_diff.py tells what must agree). WYR_CURL_SEED and WYR_CURL_PROGRAMS choose
the programs. A failing program is made small (statements, then header list elements,
taken away while it still fails the same check, within WYR_CURL_SHRINK_SECONDS a batch)
and printed with its seed and the check; the program as generated is kept in
build/curl-programs."""

import os
import time

import pytest

from curl_diff import differences, run_three
from curl_programs import program
from e2e_harness import ROOT
from recording_http import recording_server  # noqa: F401  (fixture)

SEED = int(os.environ.get("WYR_CURL_SEED", "20270301"))
COUNT = int(os.environ.get("WYR_CURL_PROGRAMS", "150"))
SHRINK_SECONDS = float(os.environ.get("WYR_CURL_SHRINK_SECONDS", "30"))
BATCHES = 6
KEPT = ROOT / "build" / "curl-programs"


def failures(server, tmp_path, prog):
    script = tmp_path / f"c{prog.seed}.php"
    script.write_text(prog.source())
    return differences(run_three(server, script))


def shrink(server, tmp_path, prog, check, deadline):
    """The program with as many statements and header list elements taken away as keep it
    failing `check`, as far as the time allows."""
    def still(candidate):
        return any(c == check for c, _ in failures(server, tmp_path, candidate))

    stmts = list(prog.stmts)
    changed = True
    while changed and time.monotonic() < deadline:
        changed = False
        for i in reversed(range(len(stmts))):
            if time.monotonic() >= deadline:
                break
            candidate = stmts[:i] + stmts[i + 1:]
            if still(prog.replaced(candidate)):
                stmts, changed = candidate, True
        for i in range(len(stmts)):
            for j in reversed(range(len(stmts[i].items))):
                if time.monotonic() >= deadline:
                    break
                candidate = stmts[:i] + [stmts[i].without_item(j)] + stmts[i + 1:]
                if still(prog.replaced(candidate)):
                    stmts, changed = candidate, True
    return prog.replaced(stmts)


@pytest.mark.parametrize("batch", range(BATCHES))
def test_curl_programs_send_the_application_headers_and_one_set_of_trace_headers(recording_server, tmp_path, batch):
    budget = SHRINK_SECONDS
    reports = []
    shrunk = set()
    for k in range(batch, COUNT, BATCHES):
        seed = SEED * 1000 + k
        prog = program(seed)
        found = failures(recording_server, tmp_path, prog)
        if not found:
            continue
        KEPT.mkdir(parents=True, exist_ok=True)
        kept = KEPT / f"c{seed}.php"
        kept.write_text(prog.source())
        check, text = found[0]
        report = f"seed {seed} fails '{check}' (kept in {kept}):\n{text}"
        # One small program for each check a batch fails, while the time lasts.
        if check not in shrunk and budget > 0:
            shrunk.add(check)
            start = time.monotonic()
            small = shrink(recording_server, tmp_path, prog, check, start + budget)
            budget -= time.monotonic() - start
            again = [t for c, t in failures(recording_server, tmp_path, small) if c == check]
            if again:
                report += f"\nsmallest program found:\n{small.source()}\nwhich fails with:\n{again[0]}"
        reports.append(report)
    assert not reports, "\n\n".join(reports)
