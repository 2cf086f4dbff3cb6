"""The span tree of a tracked request: naming, nesting, the keep-or-drop rule at stop,
the span limit, pruning, fibers and deep recursion."""

import os
import re
import subprocess

import pytest

from conftest import (ADMIT, EXT, PHP, SANITIZER_ENV, VALGRIND, engine_version_id, extension_dir, php_server,
                      require_engine, run_cli, settings, write_script)
from spans_util import SPANS, check_tree, named_tree, only_payload, spans_of

NAMES = """<?php
class A {
    function m() { return $this->helper(); }
    private function helper() { return (function () { return 1; })(); }
    static function s() { return 2; }
}
class B extends A {}
function f($n) { return $n ? f($n - 1) : 0; }
f(2);
(new B)->m();
B::s();
$c = function () { return f(0); };
$c();
include __DIR__ . '/inc.php';
eval('g();');
"""

INC = """<?php
function g() { return 3; }
"""


def test_every_named_call_is_a_span_with_its_parent(exporter, tmp_path):
    script = write_script(tmp_path, "names.php", NAMES)
    write_script(tmp_path, "inc.php", INC)
    r = run_cli(script, settings=settings(exporter, method_threshold=0))
    assert r.returncode == 0, r
    spans = spans_of(only_payload(exporter))
    # Main script, included file and eval'd code get no span; their calls do. Methods
    # are named after the declaring class; closures carry the engine's name.
    assert named_tree(spans) == [
        ("main", None),
        ("f", "main"), ("f", "f"), ("f", "f"),
        ("A::m", "main"), ("A::helper", "A::m"), ("A::{closure}", "A::helper"),
        ("A::s", "main"),
        ("{closure}", "main"), ("f", "{closure}"),
        ("g", "main"),
    ]
    assert all(s["cn"] == "PHP" for s in spans)
    assert [k for k in spans[1]] == ["st", "et", "mo", "fn", "cn", "si", "psi"]
    assert [k for k in spans[0]] == ["st", "et", "mo", "pr", "fn", "cn", "si"]


KEEP_OR_DROP = """<?php
function fast() { return 1; }
function slow() { fast(); usleep(100000); return fast(); }
function inner() { trigger_error("kept", E_USER_NOTICE); }
function outer() { fast(); inner(); fast(); }
fast(); slow(); fast(); outer(); fast();
"""


@pytest.mark.parametrize("threshold,expected", [
    # Fast leaves are dropped at stop and give their number back; a span with a kept
    # descendant stays even when it is fast.
    (30, [("main", None), ("slow", "main"), ("outer", "main"), ("inner", "outer")]),
    (1000, [("main", None), ("outer", "main"), ("inner", "outer")]),
    # A duration equal to the threshold counts: with 0 every span is kept.
    (0, [("main", None), ("fast", "main"), ("slow", "main"), ("fast", "slow"), ("fast", "slow"),
         ("fast", "main"), ("outer", "main"), ("fast", "outer"), ("inner", "outer"), ("fast", "outer"),
         ("fast", "main")]),
    (-1, None),
])
def test_insignificant_leaves_are_dropped_at_stop(exporter, tmp_path, threshold, expected):
    script = write_script(tmp_path, "keep.php", KEEP_OR_DROP)
    r = run_cli(script, settings=settings(exporter, method_threshold=threshold))
    assert r.returncode == 0, r
    spans = spans_of(only_payload(exporter))
    if expected is None:
        assert len(spans) == 11
    else:
        assert named_tree(spans) == expected
    by_fn = {s["fn"]: s for s in spans}
    assert by_fn["inner"]["ie"] == 1 and by_fn["inner"]["pr"] == 1
    assert "ie" not in by_fn["outer"] and "pr" not in by_fn["outer"]


LIMIT = """<?php
function f($i) { return $i * 2; }
function wrap() { $s = 0; for ($i = 0; $i < 10; $i++) { $s += f($i); } return $s; }
echo wrap(), "\\n";
"""
FLAT = """<?php
function f($i) { return $i * 2; }
$s = 0; for ($i = 0; $i < 10; $i++) { $s += f($i); } for ($i = 0; $i < 20; $i++) { f($i); }
echo $s, "\\n";
"""
ROOT = [("main", None)]


@pytest.mark.parametrize("source,limit,expected", [
    # Open spans count with the finished ones; the root does not count.
    (LIMIT, 4, ROOT + [("wrap", "main"), ("f", "wrap"), ("f", "wrap"), ("f", "wrap")]),
    (LIMIT, 3, ROOT + [("wrap", "main"), ("f", "wrap"), ("f", "wrap")]),
    (LIMIT, 1, ROOT + [("wrap", "main")]),
    (LIMIT, 0, ROOT),
    (LIMIT, -5, ROOT),
    (FLAT, 5, ROOT + [("f", "main")] * 5),
    (FLAT, 1, ROOT + [("f", "main")]),
], ids=["nested 4", "nested 3", "nested 1", "0", "negative", "flat 5", "flat 1"])
def test_span_limit_stops_new_spans_but_not_calls(exporter, tmp_path, source, limit, expected):
    script = write_script(tmp_path, "limit.php", source)
    r = run_cli(script, settings=settings(exporter, method_threshold=0, span_limit=limit))
    assert r.stdout == "90\n", r
    assert named_tree(spans_of(only_payload(exporter))) == expected


def test_without_execute_tracking_only_the_root_is_sent(exporter, tmp_path):
    script = write_script(tmp_path, "limit.php", LIMIT)
    r = run_cli(script, settings=settings(exporter, method_threshold=0, track_zend_execute=0))
    assert r.stdout == "90\n", r
    assert named_tree(spans_of(only_payload(exporter))) == [("main", None)]


PRUNE_CHAIN = """<?php
function a() { b(); }
function b() { c(); }
function c() { trigger_error("deep", E_USER_NOTICE); }
a();
"""

PRUNE = """<?php
function a() { b(); }
function b() { c(); }
function c() { trigger_error("deep", E_USER_NOTICE); }
function p() { q(); s(); }
function q() { r(); }
function r() { trigger_error("two", E_USER_NOTICE); }
function s() { return 0; }
a();
p();
"""


REUSED = """<?php
function leaf() { return 0; }
function two() { leaf(); leaf(); }
function top() { two(); p(); }
function p() { q(); }
function q() { r(); }
function r() { trigger_error("kept", E_USER_NOTICE); }
top();
"""


@pytest.mark.parametrize("source,prune,expected", [
    (PRUNE, 0, [("main", None), ("a", "main"), ("b", "a"), ("c", "b"),
                ("p", "main"), ("q", "p"), ("r", "q")]),
    # b was an only child and insignificant: c moves up to a, which stays because the
    # root started two children. p started two (s was dropped at stop), so q stays.
    (PRUNE, 1, [("main", None), ("a", "main"), ("c", "a"), ("p", "main"), ("q", "p"), ("r", "q")]),
    (PRUNE_CHAIN, 0, [("main", None), ("a", "main"), ("b", "a"), ("c", "b")]),
    # Only children all the way down: c is renumbered 1 and hangs under the root.
    (PRUNE_CHAIN, 1, [("main", None), ("c", "main")]),
    (REUSED, 0, [("main", None), ("top", "main"), ("p", "top"), ("q", "p"), ("r", "q")]),
    # p runs in the node two left behind, which had started two children: p counts only
    # its own one, so q goes as an only child; top goes too, the root's only child.
    (REUSED, 1, [("main", None), ("p", "main"), ("r", "p")]),
], ids=["only-children-kept", "only-children-pruned", "chain-kept", "chain-pruned",
        "reused-node-kept", "reused-node-pruned"])
def test_pruning_drops_insignificant_only_children(exporter, tmp_path, source, prune, expected):
    script = write_script(tmp_path, "prune.php", source)
    r = run_cli(script, settings=settings(exporter, method_threshold=1000,
                                          prune_intermediate_spans=prune))
    assert r.returncode == 0, r
    assert named_tree(spans_of(only_payload(exporter))) == expected


@pytest.mark.parametrize("valgrind", [False, True])
def test_fibers_stopping_out_of_order_give_a_whole_tree(exporter, valgrind):
    require_engine(80100, "Fiber")
    r = run_cli(SPANS / "fibers.php", settings=settings(exporter, method_threshold=0),
                valgrind=valgrind)
    assert r.returncode == 0, r
    assert r.stdout == "a0,b0,a1,b1,a2,12,9,3,42\n"
    assert r.valgrind == []
    spans = spans_of(only_payload(exporter))
    tree = named_tree(spans)
    # Every call that ran is there once, also those of the fiber destroyed while
    # suspended and of the one still suspended at request end (stopped before the root).
    names = [fn for fn, _ in tree]
    assert names.count("leaf") == 15 and names.count("worker") == 4
    assert names.count("start_fiber") == 4 and names.count("after") == 1
    for fn, parent in tree:
        if fn == "worker":
            assert parent == "{closure}"
        if fn == "leaf":
            assert parent in ("worker", "{closure}", "after")
    # A fiber's first span hangs under the span that started the fiber.
    assert [p for fn, p in tree if fn == "{closure}"].count("start_fiber") == 4
    root = spans[0]
    assert all(s["et"] <= root["et"] for s in spans)


@pytest.mark.parametrize("tracked", [True, False])
def test_deep_recursion_runs_as_without_the_extension(exporter, tracked):
    plain = run_cli(SPANS / "recursion.php", args=["50000"], load_extension=False)
    assert plain.returncode == 0 and plain.stdout == "50000\n", plain
    conf = (settings(exporter, method_threshold=0, span_limit=100000) if tracked
            else settings(exporter, license_key=None))
    r = run_cli(SPANS / "recursion.php", args=["50000"], settings=conf)
    assert (r.returncode, r.stdout, r.stderr) == (plain.returncode, plain.stdout, plain.stderr)
    if tracked:
        spans = spans_of(only_payload(exporter))
        if engine_version_id() >= 80000:
            assert len(spans) == 1 + 50001
        else:
            # Before PHP 8 each recorded call nests a C frame; the calls below the stack's
            # last quarter (at most 1 MiB) run unrecorded instead of overflowing it.
            assert 30000 < len(spans) < 1 + 50001
        check_tree(spans)


DEEP_MEMORY = """<?php
function down($n) { return $n === 0 ? 0 : 1 + down($n - 1); }
$calls = down((int)$argv[1]);
foreach (file('/proc/self/status') as $line) {
    if (strncmp($line, 'VmHWM:', 6) === 0) { echo $calls, ' ', (int)substr($line, 6), "\\n"; }
}
"""


@pytest.mark.parametrize("depth,limit", [(20000, 1000), (1000000, 10000)])
def test_span_limit_bounds_open_spans_of_deep_recursion(exporter, tmp_path, depth, limit):
    # Every call is open before the first one ends: the limit still holds, and the
    # worker's memory does not grow with the depth.
    script = write_script(tmp_path, "deep.php", DEEP_MEMORY)
    conf = {"memory_limit": -1}
    plain = run_cli(script, args=[str(depth)], settings=conf, load_extension=False, timeout=120)
    conf.update(settings(exporter, method_threshold=0, span_limit=limit))
    r = run_cli(script, args=[str(depth)], settings=conf, timeout=120)
    assert r.returncode == 0 and plain.returncode == 0, (r, plain)
    (calls, plain_kb), (calls_r, kb) = plain.stdout.split(), r.stdout.split()
    assert calls == calls_r == str(depth)
    spans = spans_of(only_payload(exporter))
    assert len(spans) == limit + 1  # and the root
    check_tree(spans)
    assert int(kb) - int(plain_kb) < 48 * 1024, (kb, plain_kb)


RAISED = """<?php
function f() { return 1; }
function g() { return f(); }
function round_of_calls() { for ($i = 0; $i < 3; $i++) { f(); } g(); }
round_of_calls();
ini_set('wyr.span_limit', '100');
round_of_calls();
ini_set('wyr.span_limit', '6');
round_of_calls();
"""


@pytest.mark.parametrize("valgrind", [False, True])
def test_raising_the_span_limit_brings_spans_back(exporter, tmp_path, valgrind):
    # Functions called while the limit was reached run with spans again once it is
    # raised, and stop getting them when it is reached again.
    script = write_script(tmp_path, "raised.php", RAISED)
    r = run_cli(script, settings=settings(exporter, method_threshold=0, span_limit=0), valgrind=valgrind)
    assert r.returncode == 0, r
    assert r.valgrind == []
    assert named_tree(spans_of(only_payload(exporter))) == [
        ("main", None), ("round_of_calls", "main"), ("f", "round_of_calls"), ("f", "round_of_calls"),
        ("f", "round_of_calls"), ("g", "round_of_calls"), ("f", "g"),
    ]


RAISED_CLOSURES = """<?php
class Box { private $v = 1; }
function make() { return function () { return 1; }; }
$c = make();
$peek = Closure::bind(function () { return $this->v; }, new Box, Box::class);
function round_of_calls($c, $peek) { $c(); $peek(); $c(); }
round_of_calls($c, $peek);
ini_set('wyr.span_limit', '100');
round_of_calls($c, $peek);
$d = make();
$d();
ini_set('wyr.span_limit', '9');
round_of_calls($c, $peek);
$c = $d = $peek = null;
round_of_calls(make(), function () { return 2; });
"""


@pytest.mark.parametrize("valgrind", [False, True])
def test_closures_past_the_span_limit_come_back_with_a_raised_limit(exporter, tmp_path, valgrind):
    # Closures lose their handlers at the limit like functions do (all closures of one
    # declaration share them), get them back when it is raised, and lose them again.
    script = write_script(tmp_path, "raised.php", RAISED_CLOSURES)
    r = run_cli(script, settings=settings(exporter, method_threshold=0, span_limit=0), valgrind=valgrind)
    assert r.returncode == 0, r
    assert r.valgrind == []
    # Past the limit nothing; raised to 100, the second round and the new closure of the
    # same declaration; at 9, the spans that fit (the root is not counted).
    assert named_tree(spans_of(only_payload(exporter))) == [
        ("main", None), ("round_of_calls", "main"), ("{closure}", "round_of_calls"),
        ("Box::{closure}", "round_of_calls"), ("{closure}", "round_of_calls"), ("make", "main"), ("{closure}", "main"),
        ("round_of_calls", "main"), ("{closure}", "round_of_calls"), ("Box::{closure}", "round_of_calls"),
    ]


def test_deep_recursion_is_clean_under_valgrind(exporter):
    r = run_cli(SPANS / "recursion.php", args=["50000"],
                settings=settings(exporter, method_threshold=0, span_limit=100000),
                valgrind=True, timeout=120)
    assert r.returncode == 0 and r.stdout == "50000\n", r
    assert r.valgrind == []
    assert len(spans_of(only_payload(exporter))) > 10000


LIMIT_PAGE = """<?php
if (isset($_GET['limit'])) { ini_set('wyr.span_limit', $_GET['limit']); }
function f($i) { return $i + 1; }
$s = 0;
for ($i = 0; $i < 5; $i++) { $s = f($s); }
echo $s;
"""


@pytest.mark.parametrize("opcache", [False, True])
def test_span_limit_of_one_request_leaves_the_next_untouched(exporter, tmp_path, opcache):
    # Reaching the limit takes the call handlers off the functions for that request only.
    write_script(tmp_path, "limit.php", LIMIT_PAGE)
    conf = settings(exporter, method_threshold=0)
    if opcache:
        if not os.path.exists(os.path.join(extension_dir(), "opcache.so")):
            pytest.skip("this engine was built without opcache")
        conf.update({"extension_dir": extension_dir(), "zend_extension": "opcache.so", "opcache.enable": 1})
    with php_server(tmp_path, settings=conf) as server:
        for query, count in [("?limit=0", 0), ("", 5), ("?limit=3", 3), ("", 5)]:
            before = len(exporter.data_messages)
            resp = server.request("/limit.php" + query)
            assert (resp.status, resp.body) == (200, b"5"), resp
            exporter.wait_data(before + 1)
            spans = spans_of(exporter.payloads()[-1])
            assert [s["fn"] for s in spans] == ["main"] + ["f"] * count, query
        write_script(tmp_path, "opc.php", "<?php echo (int)extension_loaded('Zend OPcache');")
        assert server.request("/opc.php").body == (b"1" if opcache else b"0")


CLOCK_PROBES = """<?php
function probe($i) {
    for ($j = 0; $j < $i % 97; $j++) {}
    $t = gettimeofday();
    return $t['sec'] * 1000 + intdiv($t['usec'], 1000);
}
$seen = [];
for ($i = 0; $i < (int)$argv[1]; $i++) { $seen[] = probe($i); }
echo json_encode($seen);
"""


@pytest.mark.parametrize("calls,valgrind", [(20000, False), (3000, True)])
def test_span_times_are_the_clocks_own(exporter, tmp_path, calls, valgrind):
    # Each call reads the wall clock inside itself; its span must start no later and end
    # no earlier than that read, to the millisecond, whatever shortcut the timing takes.
    script = write_script(tmp_path, "probes.php", CLOCK_PROBES)
    r = run_cli(script, args=[str(calls)], valgrind=valgrind, timeout=240,
                settings=settings(exporter, method_threshold=0, span_limit=calls + 10))
    assert r.returncode == 0, r
    assert r.valgrind == []
    import json
    seen = json.loads(r.stdout)
    probes = [s for s in spans_of(only_payload(exporter)) if s.get("fn") == "probe"]
    assert len(probes) == len(seen) == calls
    wrong = [(s["st"], t, s["et"]) for s, t in zip(probes, seen) if not s["st"] <= t <= s["et"]]
    assert wrong == []
    assert seen[-1] - seen[0] >= 2


FIB = """<?php
function fib($n) { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }
echo fib((int)$argv[1]), "\\n";
"""

FIB_CLOSURE = """<?php
$fib = function ($n) use (&$fib) { return $n < 2 ? $n : $fib($n - 1) + $fib($n - 2); };
echo $fib((int)$argv[1]), "\\n";
"""


def _instructions(script, arg, conf, load_extension, tmp_path):
    if SANITIZER_ENV:
        # The sanitizer runtime must come first in the process, which valgrind's own loader
        # does not allow; its instruction counts would not be the shipped build's anyway.
        pytest.skip("valgrind does not run the sanitizer build")
    log = tmp_path / "callgrind.log"
    cmd = [VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null", f"--log-file={log}"]
    if conf.get("opcache.jit") == "tracing":
        cmd.append("--smc-check=all-non-file")   # the JIT writes the code it runs
    cmd += [PHP, "-n"]
    if load_extension:
        cmd += ["-d", f"extension={EXT}"]
    for k, v in conf.items():
        cmd += ["-d", f"{k}={v}"]
    subprocess.run(cmd + [str(script), str(arg)], stdout=subprocess.DEVNULL, check=True, timeout=300)
    return int(re.search(r"Collected : (\d+)", log.read_text()).group(1))


@pytest.mark.parametrize("case,opcache,code", [
    ("refused by the exporter", None, FIB), ("no account key", None, FIB), ("past the span limit", None, FIB),
    # The opcache JIT, compiling or only ready to (a buffer, but off), takes an extension
    # slot of its own.
    ("past the span limit", "JIT off", FIB), ("past the span limit", "tracing JIT", FIB),
    ("past the span limit", None, FIB_CLOSURE)], ids=lambda v: {id(FIB): "fib", id(FIB_CLOSURE): "closure"}.get(id(v)))
def test_calls_that_record_nothing_cost_only_the_observer_check(exporter, tmp_path, case, opcache, code):
    # A request whose calls can record nothing takes the handlers off its functions: per
    # call it costs what registering any call observer costs the engine (about 90
    # instructions under callgrind), not the span bookkeeping (about 280).
    if case == "refused by the exporter":
        exporter.set_reply(dict(ADMIT, **{"instance.status": 0}))
    conf = {"no account key": settings(exporter, license_key=None),
            "past the span limit": settings(exporter, span_limit=0)}.get(case, settings(exporter))
    engine = {}
    if opcache:
        if not os.path.exists(os.path.join(extension_dir(), "opcache.so")):
            pytest.skip("this engine was built without opcache")
        engine = {"extension_dir": extension_dir(), "zend_extension": "opcache.so", "opcache.enable_cli": 1,
                  "opcache.jit_buffer_size": "64M", "opcache.jit": "tracing" if opcache == "tracing JIT" else "off"}
    conf = dict(engine, **conf)
    script = write_script(tmp_path, "fib.php", code)
    calls = 2 * 6765 - 1 - (2 * 610 - 1)       # fib(19) - fib(14) calls: 2 F(n+1) - 1
    alone = (_instructions(script, 19, engine, False, tmp_path) - _instructions(script, 14, engine, False, tmp_path))
    agent = (_instructions(script, 19, conf, True, tmp_path) - _instructions(script, 14, conf, True, tmp_path))
    assert (agent - alone) / calls < 120
