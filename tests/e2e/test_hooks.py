"""The error and exception hooks: records per level, the caps, the exception hook's
hands-off reading, and a fatal error inside nested calls."""

import json

import pytest

from conftest import (NO_MEMORY_LIMIT, engine_version_id, require_engine, run_cli, settings, skip_under_valgrind,
                      write_script)
from spans_util import SPANS, check_tree, named_tree, only_payload, spans_of

LEVELS = """<?php
function raise() {
    trigger_error("n", E_USER_NOTICE);
    trigger_error("d", E_USER_DEPRECATED);
    $a = [];
    $x = $a['missing'];
    trigger_error("w", E_USER_WARNING);
}
raise();
trigger_error("e", E_USER_ERROR);
"""


@pytest.mark.parametrize("track,expected", [
    # Records listed span by span: the root's first.
    (1, [("Error", "e"), ("Notice", "n"), ("Notice", "d"),
         ("Warning", 'Undefined array key "missing"'), ("Warning", "w")]),
    (2, [("Error", "e"), ("Warning", 'Undefined array key "missing"'), ("Warning", "w")]),
    (3, [("Error", "e")]),
    (0, []),
])
def test_error_records_follow_the_level(exporter, tmp_path, track, expected):
    if engine_version_id() < 80000:
        # PHP 7 reports the missing key as a notice.
        missing = ("Warning", 'Undefined array key "missing"')
        expected = [("Notice", "Undefined index: missing") if e == missing else e
                    for e in expected if e != missing or track == 1]
    deprecated = "Passing E_USER_ERROR to trigger_error() is deprecated since 8.4, throw an exception or call exit with a string message instead"
    if engine_version_id() >= 80400 and track == 1:
        expected = [("Notice", deprecated)] + expected
    script = write_script(tmp_path, "levels.php", LEVELS)
    r = run_cli(script, settings=settings(exporter, track_errors=track, method_threshold=1000))
    assert r.returncode == 255, r
    # The engine's own handling still runs after the hook.
    assert "Notice: n in" in r.stdout and "Fatal error: e in" in r.stdout
    spans = spans_of(only_payload(exporter))
    records = []
    for s in spans:
        for rec in s.get("ei", []):
            assert list(rec) == ["err_clz", "filename", "linenumber", "time", "level", "str"]
            assert rec["err_clz"] == "ERROR" and rec["filename"] == str(script)
            assert s["ie"] == 1 and s["pr"] == 1
            records.append((s["fn"], rec["level"], rec["str"], rec["linenumber"]))
    assert [(lvl, msg) for _, lvl, msg, _ in records] == expected
    lines = {"n": 3, "d": 4, "w": 7, "e": 10, deprecated: 10}
    for fn, _, msg, line in records:
        assert fn == ("main" if msg in ("e", deprecated) else "raise")
        assert line == lines.get(msg, 6)
    raise_span = [s for s in spans if s.get("fn") == "raise"]
    if track in (0, 3):
        assert raise_span == []  # fast and without records: dropped at stop
    else:
        # The first record of a span brings the stack where it was raised.
        called_from_main = ["", "raise", str(script), 9]
        if track == 1:
            assert raise_span[0]["mst"] == [["", "trigger_error", str(script), 3], called_from_main]
        elif engine_version_id() < 80000:  # the first warning is the user's
            assert raise_span[0]["mst"] == [["", "trigger_error", str(script), 7], called_from_main]
        else:
            assert raise_span[0]["mst"] == [called_from_main]


def test_track_errors_is_read_at_module_start_only(exporter, tmp_path):
    script = write_script(tmp_path, "late.php", """<?php
ini_set('wyr.track_errors', '1');
function f() { trigger_error("late", E_USER_WARNING); }
f();
""")
    r = run_cli(script, settings=settings(exporter, track_errors=0, method_threshold=1000))
    assert "Warning: late" in r.stdout, r
    assert named_tree(spans_of(only_payload(exporter))) == [("main", None)]


def test_only_the_first_ten_errors_are_recorded(exporter, tmp_path):
    script = write_script(tmp_path, "many.php", """<?php
for ($i = 0; $i < 4; $i++) { @trigger_error("below $i", E_USER_NOTICE); }
function one($i) { @trigger_error("w$i", E_USER_WARNING); }
for ($i = 0; $i < 12; $i++) { one($i); }
""")
    r = run_cli(script, settings=settings(exporter, track_errors=2, method_threshold=1000))
    assert r.returncode == 0, r
    spans = spans_of(only_payload(exporter))
    msgs = [rec["str"] for s in spans for rec in s.get("ei", [])]
    # Notices below the level neither show nor count.
    assert msgs == [f"w{i}" for i in range(10)]
    assert [s["fn"] for s in spans] == ["main"] + ["one"] * 10


EXCEPTIONS = """<?php
$classes = [];
for ($i = 0; $i < 12; $i++) {
    $name = "E$i";
    eval("class $name extends Exception {}");
    $classes[] = $name;
}
function boom($class, $msg) { throw new $class($msg); }
foreach (['E0', 'E0', 'E0'] as $c) { try { boom($c, "same"); } catch (Exception $e) {} }
foreach ($classes as $c) { try { boom($c, "distinct $c"); } catch (Exception $e) {} }
try { boom('E0', "after cap"); } catch (Exception $e) {}
"""


def test_exceptions_until_ten_distinct_classes(exporter, tmp_path):
    script = write_script(tmp_path, "exc.php", EXCEPTIONS)
    r = run_cli(script, settings=settings(exporter, method_threshold=1000))
    assert r.returncode == 0, r
    spans = spans_of(only_payload(exporter))
    recorded = []
    for s in spans:
        for rec in s.get("ei", []):
            assert s["fn"] == "boom" and s["if"] == 1 and s["pr"] == 1 and "ie" not in s
            assert rec["level"] == "Warning" and rec["linenumber"] == 8
            assert rec["filename"] == str(script)
            recorded.append((rec["err_clz"], rec["str"]))
    assert recorded == [("E0", "same")] * 3 + [(f"E{i}", f"distinct E{i}") for i in range(10)]
    # Spans of throws that were not recorded are plain fast spans: dropped.
    assert len(spans) == 1 + 13


def test_exception_hook_reads_without_touching_the_object(exporter):
    r = run_cli(SPANS / "unset_message.php", settings=settings(exporter, method_threshold=1000))
    # From PHP 8 on the line property is typed and the engine makes "12" an integer;
    # PHP 7 keeps the string, which the hook reads as a number without converting it.
    line_type = "integer" if engine_version_id() >= 80000 else "string"
    assert r.stdout == f"Unset_ caught\nNotString caught\narray {line_type}\nunset\nd\n", r
    spans = spans_of(only_payload(exporter))
    recs = {rec["err_clz"]: rec for s in spans for rec in s.get("ei", [])}
    assert recs["Unset_"]["str"] == "" and recs["Unset_"]["filename"] == "" \
        and recs["Unset_"]["linenumber"] == 0
    assert recs["NotString"]["str"] == "Array" and recs["NotString"]["linenumber"] == 12


NON_STRING_MESSAGE = """<?php
class Text { function __toString(): string { echo "__toString ran\\n"; return "text"; } }
class E extends Exception { function __construct() { $this->message = %s; } }
function thrower() { throw new E(); }
try { thrower(); } catch (E $e) { echo (function () { return gettype($this->message); })->call($e), "\\n"; }
"""


# (the message given, its type after the throw, the text recorded): PHP's conversion to a
# string, without touching the object or running its code.
NON_STRING_MESSAGES = [
    ("42", "integer", "42"),
    ("-1.5", "double", "-1.5"),
    ("true", "boolean", "1"),
    ("false", "boolean", ""),
    ("null", "NULL", ""),
    ("['a', 'b']", "array", "Array"),
    ("new Text()", "object", ""),
]


@pytest.mark.parametrize("message,kind,recorded", NON_STRING_MESSAGES)
def test_a_message_that_is_no_string_is_recorded_as_its_text(exporter, tmp_path, message, kind, recorded):
    script = write_script(tmp_path, "message.php", NON_STRING_MESSAGE % message)
    r = run_cli(script, settings=settings(exporter, method_threshold=1000))
    # No conversion in place, no warning, no code of the application ran.
    assert (r.returncode, r.stdout) == (0, kind + "\n"), r
    (rec,) = [rec for s in spans_of(only_payload(exporter)) for rec in s.get("ei", [])]
    assert (rec["err_clz"], rec["str"]) == ("E", recorded)


REPEATED_MESSAGES = """<?php
class Text { function __toString(): string { return "text"; } }
class E extends Exception { function __construct($m) { $this->message = $m; } }
function thrower($m) { throw new E($m); }
foreach ([%s] as $m) {
    for ($i = 0; $i < 3; $i++) { try { thrower($m); } catch (E $e) {} }
}
echo "done\n";
"""


def test_messages_that_are_no_strings_leak_nothing_under_valgrind(exporter, tmp_path):
    script = write_script(tmp_path, "messages.php",
                          REPEATED_MESSAGES % ", ".join(m for m, _, _ in NON_STRING_MESSAGES))
    r = run_cli(script, settings=settings(exporter, method_threshold=1000), valgrind=True)
    assert (r.returncode, r.stdout) == (0, "done\n"), r
    assert r.valgrind == [], "\n\n".join(r.valgrind)
    texts = [rec["str"] for s in spans_of(only_payload(exporter)) for rec in s.get("ei", [])]
    assert texts == [text for _, _, text in NON_STRING_MESSAGES for _ in range(3)]


NON_INTEGER_LINE = """<?php
class E extends Exception { function __construct($line) { parent::__construct("m"); $this->line = $line; } }
function thrower($line) { throw new E($line); }
try { thrower(%s); } catch (E $e) {
    $line = (function () { return $this->line; })->call($e);
    echo gettype($line), " ", @(int)$line, "\n";
}
"""


# (the line given, its type after the throw, the line recorded): what PHP's own conversion
# to an integer gives, read without converting the property or raising a diagnostic.
@pytest.mark.parametrize("line,kind,recorded", [
    ('"12"', "string", 12),
    ('" 12"', "string", 12),
    ('"12abc"', "string", 12),
    ('"1e3"', "string", 1000),
    ('"abc"', "string", 0),
    ("12.7", "double", 12),
    ("true", "boolean", 1),
    ("null", "NULL", 0),
    ("['a']", "array", 1),
    ("new stdClass()", "object", 1),
])
def test_a_line_that_is_no_integer_is_recorded_as_its_number(exporter, tmp_path, line, kind, recorded):
    if engine_version_id() >= 80000:
        pytest.skip("from PHP 8 on the line property is typed int: no other type can be stored in it")
    script = write_script(tmp_path, "line.php", NON_INTEGER_LINE % line)
    r = run_cli(script, settings=settings(exporter, method_threshold=1000))
    # The property kept its type and PHP's own conversion agrees.
    assert (r.returncode, r.stdout) == (0, f"{kind} {recorded}\n"), r
    # The throw raised nothing besides the exception: a notice would be recorded beside it.
    (thrower,) = [s for s in spans_of(only_payload(exporter)) if s["fn"] == "thrower"]
    assert [(rec["err_clz"], rec["linenumber"]) for rec in thrower["ei"]] == [("E", recorded)]


def test_exception_hook_is_clean_under_valgrind(exporter):
    r = run_cli(SPANS / "unset_message.php", settings=settings(exporter), valgrind=True)
    assert r.stdout.endswith("d\n") and r.valgrind == [], "\n\n".join(r.valgrind)
    assert len(only_payload(exporter)["apm"]["method_info"]["span_info"]) >= 1


@pytest.mark.parametrize("count,valgrind", [(1000000, False), (5000, True)])
def test_throw_and_catch_loop_keeps_bounded_records(exporter, count, valgrind):
    if not valgrind:
        skip_under_valgrind("a million throws take too long; the 5000 case runs there")
    r = run_cli(SPANS / "throw_loop.php", args=[count], settings=settings(exporter),
                valgrind=valgrind, timeout=180)
    assert r.returncode == 0 and r.stdout == f"{count}\n", r
    assert r.valgrind == []
    payload = only_payload(exporter)
    spans = spans_of(payload)
    kinds = [rec["err_clz"] for s in spans for rec in s.get("ei", [])]
    assert kinds.count("RuntimeException") == 100
    assert kinds.count("ERROR") == 10
    # Kept spans stop at the span limit, so the record has a fixed ceiling too.
    assert len(spans) <= 10000 + 3
    assert len(json.dumps(payload)) < 8_000_000


def test_throw_and_catch_loop_memory_does_not_grow_with_rounds(exporter):
    skip_under_valgrind("the resident peak counts memcheck's own shadow memory, which varies "
                        "between runs by more than the slack")
    peaks = []
    for count in (100000, 1000000):
        r = run_cli(SPANS / "throw_loop.php", args=[count, "peak"], settings=settings(exporter))
        out = r.stdout.split()
        assert r.returncode == 0 and out[0] == str(count), r
        peaks.append(int(out[1]))
    # Ten times the rounds, no more memory (1 MB of slack for the allocator).
    assert peaks[1] - peaks[0] < 1024, peaks


def test_fatal_error_in_nested_calls_still_sends_every_span(exporter):
    r = run_cli(SPANS / "fatal_nested.php", settings=settings(exporter, method_threshold=0))
    assert "Fatal error: fatal inside" in r.stdout and "shutdown 5" in r.stdout, r
    spans = spans_of(only_payload(exporter))
    tree = named_tree(spans)
    assert tree[:4] == [("main", None), ("outer", "main"), ("middle", "outer"), ("inner", "middle")]
    # Shutdown functions run after the frames were closed, under the root.
    assert ("{closure}", "main") in tree and ("shutdown_work", "{closure}") in tree
    inner = spans[3]
    # (PHP 8.4 first reports E_USER_ERROR itself as deprecated.)
    fatal = inner["ei"][-1]
    assert inner["ie"] == 1 and fatal["level"] == "Error" and fatal["str"] == "fatal inside"
    root = spans[0]
    # The root was stopped last, after every span the bailout left open.
    assert all(s["et"] <= root["et"] for s in spans)
    assert spans[1]["et"] - spans[1]["st"] >= 2


ABNORMAL_ENDS = [
    ("exit", "function a() { b(); } function b() { exit(3); } a();", 3,
     [("main", None), ("a", "main"), ("b", "a")]),
    ("uncaught", "function a() { b(); } function b() { throw new LogicException('up'); } a();", 255,
     [("main", None), ("a", "main"), ("b", "a")]),
    ("memory limit", "ini_set('memory_limit', '8M'); function a() { b(); } "
     "function b() { $x = []; while (true) { $x[] = str_repeat('y', 1000); } } a();", 255,
     [("main", None), ("a", "main"), ("b", "a")]),
    ("fatal in a fiber", "function a() { $f = new Fiber(function () { b(); }); $f->start(); } "
     "function b() { trigger_error('in fiber', E_USER_ERROR); } a();", 255,
     [("main", None), ("a", "main"), ("{closure}", "a"), ("b", "{closure}")]),
    ("exit beside a suspended fiber", "function a() { $f = new Fiber(function () { b(); }); $f->start(); "
     "return $f; } function b() { Fiber::suspend(1); } $f = a(); function c() { exit(0); } c();", 0,
     [("main", None), ("a", "main"), ("{closure}", "a"), ("b", "{closure}"), ("c", "main")]),
]


@pytest.mark.parametrize("name,code,rc,expected", ABNORMAL_ENDS, ids=[c[0] for c in ABNORMAL_ENDS])
@pytest.mark.parametrize("valgrind", [False, True])
def test_requests_ending_abnormally_still_send_a_whole_tree(exporter, tmp_path, name, code, rc,
                                                             expected, valgrind):
    if "Fiber" in code:
        require_engine(80100, "Fiber")
    if name == "fatal in a fiber":
        # Without the extension too, the engine loses the Fiber object and its closure when
        # a fatal error ends the process inside the fiber. A suppression by their
        # allocation frames would also hide any object the extension kept alive.
        skip_under_valgrind("the engine's own leak of a fiber ended by a fatal error")
    if name == "memory limit":
        if valgrind:
            pytest.skip(NO_MEMORY_LIMIT + " (USE_ZEND_ALLOC=0)")
        skip_under_valgrind(NO_MEMORY_LIMIT)
    script = write_script(tmp_path, "end.php", "<?php\n" + code + "\n")
    r = run_cli(script, settings=settings(exporter, method_threshold=0), valgrind=valgrind)
    assert r.returncode == rc, r
    assert r.valgrind == []
    spans = spans_of(only_payload(exporter))
    assert named_tree(spans) == expected
    assert all(s["et"] <= spans[0]["et"] for s in spans)


@pytest.mark.parametrize("valgrind", [False, True])
def test_user_code_after_request_end_records_nothing(exporter, valgrind):
    r = run_cli(SPANS / "session_after_end.php", settings=settings(exporter, method_threshold=0),
                valgrind=valgrind)
    assert r.stdout.endswith("Warning: in write in %s on line 8\nwrite ran\n"
                             % (SPANS / "session_after_end.php")), r
    assert r.valgrind == []
    spans = spans_of(only_payload(exporter))
    assert [s["fn"] for s in spans] == ["main", "H::open", "H::read"]
    assert not any("ei" in s for s in spans)


DEEP_ERROR = """<?php
function down($n) { if ($n === 0) { trigger_error("bottom", E_USER_NOTICE); return; } down($n - 1); }
down(39);
"""


@pytest.mark.parametrize("depth,frames", [(0, 41), (15, 15), (100, 30), (1, 1)])
def test_stack_text_depth_follows_stack_depth_capped_at_thirty(exporter, tmp_path, depth, frames):
    script = write_script(tmp_path, "deep.php", DEEP_ERROR)
    r = run_cli(script, settings=settings(exporter, stack_depth=depth, method_threshold=1000))
    assert r.returncode == 0, r
    kept = [s for s in spans_of(only_payload(exporter)) if "mst" in s]
    assert len(kept) == 1
    mst = kept[0]["mst"]
    assert len(mst) == frames
    assert mst[0] == ["", "trigger_error", str(script), 2]
    assert all(f[:3] == ["", "down", str(script)] for f in mst[1:])


def test_a_message_holding_a_stack_trace_captures_none(exporter, tmp_path):
    script = write_script(tmp_path, "st.php", """<?php
function f() {
    trigger_error("see Stack trace: above", E_USER_NOTICE);
    trigger_error("second", E_USER_NOTICE);
}
f();
""")
    r = run_cli(script, settings=settings(exporter, method_threshold=1000))
    assert r.returncode == 0, r
    f = [s for s in spans_of(only_payload(exporter)) if s.get("fn") == "f"][0]
    assert [e["str"] for e in f["ei"]] == ["see Stack trace: above", "second"]
    assert f["mst"][0] == ["", "trigger_error", str(script), 4]


STACKS_LIB = """<?php
namespace Shop\\Hooks;
class Runner {
    function level($n, $code) { return $n ? $this->level($n - 1, $code) : $this->leaf($code); }
    function leaf($code) { return $code === null ? self::raise() : eval($code); }
    static function raise() {
        echo json_encode(debug_backtrace(DEBUG_BACKTRACE_IGNORE_ARGS)), "\\n";
        throw new \\RuntimeException("boom");
    }
}
"""

STACKS_MAIN = """<?php
require __DIR__ . '/we"ird\\\\dir/lib.php';
function other_file_frame($r, $i) {
    return $r->level($i % 3, $i % 2 ? null : 'return \\\\Shop\\\\Hooks\\\\Runner::raise() + ' . $i . ';');
}
$r = new Shop\\Hooks\\Runner();
for ($i = 0; $i < 12; $i++) {
    try { other_file_frame($r, $i); } catch (RuntimeException $e) {}
    // Code compiled and freed between texts: its file name's memory comes back.
    eval('$t' . $i . ' = ' . $i . ';');
}
"""


@pytest.mark.parametrize("valgrind", [False, True])
def test_stack_texts_repeating_frames_match_the_engines_backtrace(exporter, tmp_path, valgrind):
    # Texts of one request share their class names and file paths (escaped, from an
    # included file in a folder whose name needs escaping, and from eval'd code that is
    # compiled and freed between texts): each is still what the engine's backtrace says.
    (tmp_path / 'we"ird\\dir').mkdir()
    write_script(tmp_path / 'we"ird\\dir', "lib.php", STACKS_LIB)
    script = write_script(tmp_path, "main.php", STACKS_MAIN)
    r = run_cli(script, settings=settings(exporter, stack_depth=0, method_threshold=1000), valgrind=valgrind)
    assert r.returncode == 0, r
    assert r.valgrind == []
    expected = []
    for line in r.stdout.splitlines():
        expected.append([[f.get("class") or "", f.get("function") or "main", f.get("file") or "", f.get("line", 0)]
                         for f in json.loads(line)])
    texts = [s["mst"] for s in spans_of(only_payload(exporter)) if "mst" in s]
    assert len(expected) == 12 and texts == expected
