"""Random PHP programs (tests/long/php_programs.py) run through the CLI without the agent
and with it tracking against the fake exporter: the same output and exit status. Under
`make asan` the same programs run on the sanitizer build. WYR_RANDOM_SEED and
WYR_RANDOM_PROGRAMS choose the programs; a failure names the seed and keeps the source."""

import os

import pytest

from e2e_harness import ROOT, run_cli, settings
from php_programs import program

SEED = int(os.environ.get("WYR_RANDOM_SEED", "20261214"))
COUNT = int(os.environ.get("WYR_RANDOM_PROGRAMS", "300"))
BATCHES = 10
KEPT = ROOT / "build" / "random-programs"


@pytest.mark.parametrize("batch", range(BATCHES))
def test_random_programs_behave_the_same_with_the_agent(exporter, tmp_path, batch):
    mismatches = []
    for k in range(batch, COUNT, BATCHES):
        seed = SEED * 1000 + k
        script = tmp_path / f"p{seed}.php"
        script.write_text(program(seed))
        plain = run_cli(script, load_extension=False, timeout=60)
        agent = run_cli(script, settings=settings(exporter), timeout=60)
        if (agent.stdout, agent.returncode) != (plain.stdout, plain.returncode) or agent.stderr != plain.stderr:
            KEPT.mkdir(parents=True, exist_ok=True)
            (KEPT / script.name).write_text(script.read_text())
            mismatches.append(f"seed {seed} (kept in {KEPT / script.name}):\n"
                              f"alone rc={plain.returncode} {plain.stdout[-800:]!r} {plain.stderr[-300:]!r}\n"
                              f"agent rc={agent.returncode} {agent.stdout[-800:]!r} {agent.stderr[-300:]!r}")
    assert not mismatches, "\n\n".join(mismatches)
    # The agent was at work: the runs sent their transactions.
    runs = len(range(batch, COUNT, BATCHES))
    assert len(exporter.payloads()) >= runs // 2, (len(exporter.payloads()), runs)
