"""The agent's memory under a hostile application: recorded texts are capped, and the
transaction document is capped and built without running into the application's memory
limit once the application's own work has ended."""

import base64
import json

import pytest

from conftest import NO_MEMORY_LIMIT, php_server, run_cli, settings, skip_under_valgrind, write_script
from spans_util import only_payload, spans_of

TEXT_CAP = 64 * 1024
DOCUMENT_CAP = 16 << 20

# 100 caught exceptions with 2 MiB messages of multi-byte characters (the cap falls
# inside one), and a notice whose message carries a long stack trace text.
BIG_MESSAGES = """<?php
function thrower($i) { throw new RuntimeException(str_repeat("\\u{20AC}", 700000) . $i); }
for ($i = 0; $i < 100; $i++) {
    try { thrower($i); } catch (RuntimeException $e) { }
}
trigger_error("Stack trace: " . str_repeat("y", 3 << 20), E_USER_NOTICE);
function deep($n) { if ($n > 0) { return deep($n - 1); } trigger_error(str_repeat("z", 10), E_USER_WARNING); }
deep(3000);
echo "done";
"""


@pytest.mark.parametrize("valgrind", [False, True])
def test_recorded_texts_are_capped(exporter, tmp_path, valgrind):
    source = BIG_MESSAGES if not valgrind else BIG_MESSAGES.replace("$i < 100", "$i < 3")
    script = write_script(tmp_path, "big.php", source)
    r = run_cli(script, settings={**settings(exporter, stack_depth=0, method_threshold=100000),
                                  "memory_limit": "128M", "display_errors": "0"}, valgrind=valgrind)
    assert (r.returncode, r.stdout) == (0, "done"), r
    assert r.valgrind == []
    exporter.wait_data(1, timeout=60)
    spans = spans_of(only_payload(exporter))
    records = [e for s in spans for e in s.get("ei", [])]
    messages = [e["str"] for e in records]
    assert len(messages) == (100 if not valgrind else 3) + 2
    for m in messages:
        assert len(m.encode()) <= TEXT_CAP
    # Cut at a character boundary: whole euro signs only.
    assert messages.count("\u20ac" * (TEXT_CAP // 3)) == (100 if not valgrind else 3)
    assert "Stack trace: " + "y" * (TEXT_CAP - 13) in messages
    stacks = [s["mst"] for s in spans if "mst" in s]
    assert stacks and all(len(json.dumps(st, separators=(",", ":"))) <= TEXT_CAP + 2 for st in stacks)
    # The deep stack keeps whole frames up to the cap.
    deepest = max(stacks, key=len)
    assert 500 < len(deepest) < 3000 and all(len(frame) == 4 for frame in deepest)


# The application ends normally with little room left below its limit; the document
# the agent builds is several MiB.
NEAR_LIMIT = """<?php
for ($i = 0; $i < 60; $i++) { wyr_custom_params("p$i", str_repeat("v", 60000)); }
$hold = [];
while (memory_get_usage(true) < 30 << 20) { $hold[] = str_repeat("h", 100000); }
echo "done";
"""


def test_the_document_is_built_above_the_applications_memory_limit(exporter, tmp_path):
    skip_under_valgrind(NO_MEMORY_LIMIT)
    write_script(tmp_path, "near.php", NEAR_LIMIT)
    write_script(tmp_path, "small.php", "<?php echo ini_get('memory_limit'), ' ', strlen(str_repeat('a', 40 << 20));")
    with php_server(tmp_path, settings={**settings(exporter), "memory_limit": "32M"}) as server:
        first = server.request("/near.php")
        exporter.wait_data(1)
        assert first.text == "done", (first, server.output())
        assert "Allowed memory size" not in server.output()
        second = server.request("/small.php")
        exporter.wait_data(2)
    # The lift ended with the request: the next one has the application's limit again (40 MiB
    # would fit the lifted limit, not the application's 32 MiB).
    assert second.status == 500 or "Allowed memory size" in second.text + server.output(), second
    payloads = exporter.payloads()
    assert len(payloads[0]["apm"]["transaction_info"]["custom_params"]) == 60


# More than the document cap: 100 spans with a capped message and a capped stack each,
# and custom parameters in the head.
OVER_CAP = """<?php
for ($i = 0; $i < 100; $i++) { wyr_custom_params("p$i", str_repeat("c", 60000)); }
function deep($n, $i) {
    if ($n > 0) { return deep($n - 1, $i); }
    try { throw new Exception(str_repeat("m", 70000)); } catch (Exception $e) { }
}
function span($i) { deep(600, $i); }
for ($i = 0; $i < 100; $i++) { span($i); }
echo "done";
"""


def test_the_document_is_capped_by_leaving_out_spans(exporter, tmp_path):
    skip_under_valgrind("a bound on time: the agent drops a message it cannot send in 500 ms")
    script = write_script(tmp_path, "over.php", OVER_CAP)
    # The agent gives the exporter 500 ms of waiting to take the record; on a loaded machine
    # the fake exporter can fall that far behind 20 MB, and the record is then rightly
    # dropped: the run is made up to three times.
    for _ in range(3):
        r = run_cli(script, settings={**settings(exporter, stack_depth=0, method_threshold=100000),
                                      "memory_limit": "256M"})
        assert r.stdout == "done", r
        lines = exporter.wait_data(1, timeout=30)
        if lines:
            break
    (line,) = lines
    document = base64.b64decode(line[:-1], validate=True)
    assert 14 << 20 < len(document) <= DOCUMENT_CAP
    payload = json.loads(document)
    assert len(payload["apm"]["transaction_info"]["custom_params"]) == 100
    spans = spans_of(payload)
    kept = [s for s in spans if s.get("fn") == "span"]
    assert 10 < len(kept) < 100
    # Spans go in start order up to the cap: no span refers to a parent left out.
    ids = {s["si"] for s in spans}
    assert all(s.get("psi") in ids for s in spans[1:])
