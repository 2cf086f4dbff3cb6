"""The wyr_ functions, seen through the decoded payload and through their output."""

import json
import re
import signal

import pytest

from conftest import engine_version_id, php_server, run_cgi, run_cli, settings, skip_under_valgrind, write_script


def payloads(exporter, count):
    exporter.wait_data(count)
    found = exporter.payloads()
    assert len(found) == count, exporter.data_messages
    return [p["apm"] for p in found]


def web_run(tmp_path, exporter, body, **more):
    """One tracked web request through php-cgi; returns (CGI result, apm document)."""
    script = write_script(tmp_path, "f.php", "<?php\n" + body)
    r = run_cgi(script, env={"REQUEST_URI": "/f.php"}, settings=settings(exporter, **more))
    assert r.returncode == 0, r
    return r, payloads(exporter, 1)[0]


# ---- wyr_transaction_name -------------------------------------------------------------------

LONG = "a" * 9000

NAMES = [
    ("checkout page#2", "/checkout_page_2"),
    ("", "/"),
    ("/shop/v1.2/items", "//shop/v1.2/items"),
    ("a-b c\tä", "/a_b_c___"),  # two UTF-8 bytes for ä, each replaced
    ("ab\0cd", "/ab"),
    (LONG, "/" + "a" * 8190),
]


@pytest.mark.parametrize("name,expect", NAMES, ids=["sanitised", "empty", "kept", "bytes", "nul", "capped"])
def test_transaction_name(tmp_path, exporter, name, expect):
    php_literal = '"' + name.replace("\\", "\\\\").replace("\0", "\\0").replace("\t", "\\t") + '"'
    r, apm = web_run(tmp_path, exporter, f"$n = {php_literal}; $c = $n; wyr_transaction_name($n); "
                                         "echo $n === $c ? 'same' : 'changed';")
    assert r.body == b"same"
    assert apm["transaction_info"]["t_name"] == expect
    assert len(apm["transaction_info"]["t_name"]) <= 8191


def test_transaction_name_last_call_wins_and_does_not_outlive_the_request(tmp_path, exporter):
    write_script(tmp_path, "a.php", "<?php wyr_transaction_name('first'); wyr_transaction_name('second');")
    write_script(tmp_path, "b.php", "<?php echo 'plain';")
    with php_server(tmp_path, settings=settings(exporter)) as server:
        server.request("/a.php")
        server.request("/b.php")
    apms = payloads(exporter, 2)
    assert [a["transaction_info"]["t_name"] for a in apms] == ["/second", "/b.php"]


# ---- application and custom parameters ------------------------------------------------------

PARAMS = [
    ("increment three times", "wyr_app_param_increment('hits'); wyr_app_param_increment('hits'); "
                              "wyr_app_param_increment('hits');",
     {"sum": {"hits": [1, 1, 1]}, "data": True}),
    ("increment by values", "wyr_app_param_increment('kb', 2.5); wyr_app_param_increment('kb', -1);",
     {"sum": {"kb": [2.5, -1]}, "data": True}),
    ("average only", "wyr_app_param_avg('lat', 1.5); wyr_app_param_avg('lat', 2.25);",
     {"average": {"lat": [1.5, 2.25]}, "data": True}),
    ("both, in order", "wyr_app_param_avg('lat', 3); wyr_app_param_increment('hits');",
     {"sum": {"hits": [1]}, "average": {"lat": [3]}, "data": True}),
    ("integer-like names keep one list",
     "wyr_app_param_increment('5'); wyr_app_param_increment('5'); wyr_app_param_increment('0', 4); "
     "wyr_app_param_increment('0'); wyr_app_param_avg('7', 1); wyr_app_param_avg('7', 2);",
     {"sum": {"5": [1, 1], "0": [4, 1]}, "average": {"7": [1, 2]}, "data": True}),
    ("empty name keeps one list", "wyr_app_param_increment(''); wyr_app_param_increment('', 3);",
     {"sum": {"": [1, 3]}, "data": True}),
    ("name up to its NUL", "wyr_app_param_increment(\"a\\0b\"); wyr_app_param_increment('a');",
     {"sum": {"a": [1, 1]}, "data": True}),
    ("rejected call leaves an empty list",
     "try { wyr_app_param_avg('x'); } catch (ArgumentCountError $e) {}",
     {"average": [], "data": True}),
    ("nothing called", "", {}),
]


@pytest.mark.parametrize("code,expect", [c[1:] for c in PARAMS], ids=[c[0] for c in PARAMS])
def test_app_parameters(tmp_path, exporter, code, expect):
    _, apm = web_run(tmp_path, exporter, code)
    params = apm["app_parameters"]
    assert params == expect
    assert list(params) == list(expect)


CUSTOM = [
    ("lists in call order", "wyr_custom_params('color', 'red'); wyr_custom_params('size', 'L'); "
                            "wyr_custom_params('color', 'blue');",
     {"color": ["red", "blue"], "size": ["L"]}),
    ("string keys", "wyr_custom_params('5', 'a'); wyr_custom_params('5', 'b'); wyr_custom_params('', 'c'); "
                    "wyr_custom_params('', 'd');",
     {"5": ["a", "b"], "": ["c", "d"]}),
    ("value up to its NUL", "wyr_custom_params('k', \"v\\0w\");", {"k": ["v"]}),
    ("rejected call", "try { wyr_custom_params('k'); } catch (ArgumentCountError $e) {}", []),
]


@pytest.mark.parametrize("code,expect", [c[1:] for c in CUSTOM], ids=[c[0] for c in CUSTOM])
def test_custom_params(tmp_path, exporter, code, expect):
    _, apm = web_run(tmp_path, exporter, code)
    assert apm["transaction_info"]["custom_params"] == expect


def test_no_custom_params_member_without_a_call(tmp_path, exporter):
    _, apm = web_run(tmp_path, exporter, "echo 1;")
    assert "custom_params" not in apm["transaction_info"]
    assert "session_id" not in apm["transaction_info"]


def test_parameters_do_not_outlive_their_request(tmp_path, exporter):
    write_script(tmp_path, "a.php", "<?php wyr_app_param_increment('5'); wyr_custom_params('k', 'v'); "
                                    "wyr_set_session_id('s1');")
    with php_server(tmp_path, settings=settings(exporter)) as server:
        server.request("/a.php")
        server.request("/a.php")
    for apm in payloads(exporter, 2):
        assert apm["app_parameters"] == {"sum": {"5": [1]}, "data": True}
        assert apm["transaction_info"]["custom_params"] == {"k": ["v"]}
        assert apm["transaction_info"]["session_id"] == "s1"


# ---- session id, application name ---------------------------------------------------------------

SESSIONS = [
    ("set", "wyr_set_session_id('abc-123');", "abc-123"),
    ("empty", "wyr_set_session_id('');", ""),
    ("replaced", "wyr_set_session_id('long-first-id'); wyr_set_session_id('b');", "b"),
    ("capped", "wyr_set_session_id(str_repeat('s', 9000));", "s" * 8191),
    ("up to its NUL", "wyr_set_session_id(\"ab\\0cd\");", "ab"),
    ("rejected argument", "try { wyr_set_session_id([]); } catch (TypeError $e) { echo 'TypeError'; }", ""),
]


@pytest.mark.parametrize("code,expect", [c[1:] for c in SESSIONS], ids=[c[0] for c in SESSIONS])
def test_session_id(tmp_path, exporter, code, expect):
    _, apm = web_run(tmp_path, exporter, code)
    assert apm["transaction_info"]["session_id"] == expect


def test_appname_applies_to_one_request_only(tmp_path, exporter):
    write_script(tmp_path, "rename.php", "<?php wyr_set_appname($_GET['n'] ?? 'Shop Front');")
    write_script(tmp_path, "plain.php", "<?php echo 1;")
    with php_server(tmp_path, settings=settings(exporter, application_name="Configured")) as server:
        server.request("/rename.php")
        server.request("/plain.php")
        server.request("/rename.php?n=")
        server.request("/plain.php")
    names = [a["application_info"]["application_name"] for a in payloads(exporter, 4)]
    assert names == ["Shop Front", "Configured", "", "Configured"]


# ---- output and results ---------------------------------------------------------------------------

def test_print_stacktrace_and_stack_depth(tmp_path, exporter):
    code = ("function inner() { wyr_print_stacktrace(); } function outer() { inner(); } outer(); echo '|'; "
            "wyr_stack_depth();")
    r, _ = web_run(tmp_path, exporter, code, stack_depth=7)
    text = r.body.decode()
    trace, depth = text.split("|")
    assert depth == "stack depth = 7<br>"
    assert trace.startswith("wyr st: ") and trace.endswith("\t")
    frames = json.loads("[" + trace[len("wyr st: "):-1] + "]")
    script = str((tmp_path / "f.php").resolve())
    assert frames == [["", "wyr_print_stacktrace", script, 2], ["", "inner", script, 2], ["", "outer", script, 2]]


def test_results_of_the_value_functions(tmp_path, exporter):
    code = ("echo json_encode([wyr_agent_version(), wyr_span_id(), wyr_trace_id(), "
            "wyr_agent_version(1, 2), wyr_span_id('x')]);")
    r, apm = web_run(tmp_path, exporter, code)
    version, span, trace, version2, span2 = json.loads(r.body)
    assert (version, span, version2, span2) == ("4.9", None, "4.9", None)
    assert re.fullmatch(r"[0-9a-f]{32}", trace) and trace == apm["transaction_info"]["trace_id"]


def test_functions_outside_a_tracked_request(tmp_path):
    # No account key: nothing is tracked, the functions still answer and store quietly.
    code = ("wyr_transaction_name('x'); wyr_app_param_increment('a'); wyr_custom_params('a', 'b'); "
            "wyr_set_session_id('s'); wyr_set_appname('n'); "
            "echo json_encode([wyr_trace_id(), wyr_agent_version()]);")
    r = run_cli(code=code, settings=settings(None, license_key=None))
    assert r.returncode == 0, r
    assert r.stdout == '["","4.9"]'


@pytest.mark.parametrize("line,expect", [
    ("'Content-Type: text/html' . \"\\r\\n\"", 25),
    ("''", 0),
    ("42", 0),
    ("[]", 0),
    ("str_repeat('h', 70000)", 70000),
])
def test_store_curl_response_headers_returns_the_line_length(line, expect):
    r = run_cli(code=f"echo wyr_store_curl_response_headers(1, {line});")
    assert (r.returncode, r.stdout, r.stderr) == (0, str(expect), "")


# What the engine reports: PHP 8 throws; PHP 7 warns and returns null.
ARG_ERRORS = [
    ("wyr_transaction_name()", "ArgumentCountError: wyr_transaction_name() expects exactly 1 argument, 0 given",
     "wyr_transaction_name() expects exactly 1 parameter, 0 given"),
    ("wyr_transaction_name([])",
     "TypeError: wyr_transaction_name(): Argument #1 ($val_one) must be of type string, array given",
     "wyr_transaction_name() expects parameter 1 to be string, array given"),
    ("wyr_app_param_increment()",
     "ArgumentCountError: wyr_app_param_increment() expects at least 1 argument, 0 given",
     "wyr_app_param_increment() expects at least 1 parameter, 0 given"),
    ("wyr_app_param_increment('a', 'b')",
     "TypeError: wyr_app_param_increment(): Argument #2 ($val_two) must be of type float, string given",
     "wyr_app_param_increment() expects parameter 2 to be float, string given"),
    ("wyr_app_param_avg('a')", "ArgumentCountError: wyr_app_param_avg() expects exactly 2 arguments, 1 given",
     "wyr_app_param_avg() expects exactly 2 parameters, 1 given"),
    ("wyr_custom_params('a', [])",
     "TypeError: wyr_custom_params(): Argument #2 ($val_two) must be of type string, array given",
     "wyr_custom_params() expects parameter 2 to be string, array given"),
    ("wyr_set_appname(new stdClass)",
     "TypeError: wyr_set_appname(): Argument #1 ($val_one) must be of type string, stdClass given",
     "wyr_set_appname() expects parameter 1 to be string, object given"),
    ("wyr_set_session_id('a', 'b')",
     "ArgumentCountError: wyr_set_session_id() expects exactly 1 argument, 2 given",
     "wyr_set_session_id() expects exactly 1 parameter, 2 given"),
    # Quiet: a header callback must never raise.
    ("wyr_store_curl_response_headers(1)", None, None),
    ("wyr_store_curl_response_headers(1, 2, 3)", None, None),
]


@pytest.mark.parametrize("call,error,php7_warning", ARG_ERRORS, ids=[c[0] for c in ARG_ERRORS])
def test_argument_errors_as_the_engine_reports_them(call, error, php7_warning):
    code = f"try {{ var_export({call}); }} catch (Throwable $e) {{ echo get_class($e), ': ', $e->getMessage(); }}"
    r = run_cli(code=code)
    assert r.returncode == 0, r
    if not error:
        assert r.stdout == "0"
    elif engine_version_id() < 80000:
        assert r.stdout == f"\nWarning: {php7_warning} in Command line code on line 1\nNULL"
    else:
        assert r.stdout == error


def test_debug_crash_ends_the_process_at_once(tmp_path, exporter):
    skip_under_valgrind("the process aborts by design: memcheck reports all it held")
    script = write_script(tmp_path, "crash.php", "<?php echo 'before'; wyr_debug_crash(); echo 'after';")
    r = run_cli(script, settings=settings(exporter, capture_clirequest=1), cwd=tmp_path)
    assert r.returncode == -signal.SIGABRT
    assert r.stdout == "before"
    assert exporter.settle() == []


def test_functions_under_valgrind(tmp_path, exporter):
    write_script(tmp_path, "v.php", "<?php\n"
                 "wyr_transaction_name(str_repeat('x#', 5000)); wyr_transaction_name('v');\n"
                 "wyr_app_param_increment('5'); wyr_app_param_increment('5', 2); wyr_app_param_avg('', 1);\n"
                 "wyr_custom_params('k', 'v'); wyr_custom_params('k', 'w');\n"
                 "try { wyr_set_session_id([]); } catch (TypeError $e) {}\n"
                 "wyr_set_session_id('sess'); wyr_set_appname('A'); wyr_set_appname('B');\n"
                 "echo wyr_trace_id(), wyr_agent_version(), wyr_store_curl_response_headers(1, 'X: y');\n")
    with php_server(tmp_path, settings=settings(exporter), valgrind=True) as server:
        server.request("/v.php")
        server.request("/v.php")
    assert server.valgrind_errors == []
    for apm in payloads(exporter, 2):
        assert apm["transaction_info"]["t_name"] == "/v"
        assert apm["transaction_info"]["session_id"] == "sess"
        assert apm["application_info"]["application_name"] == "B"
        assert apm["app_parameters"] == {"sum": {"5": [1, 2]}, "average": {"": [1]}, "data": True}
        assert apm["transaction_info"]["custom_params"] == {"k": ["v", "w"]}


def test_calls_after_request_end_store_nothing(tmp_path, exporter):
    # The session module writes after our request end; its user handler calling the
    # functions then must neither change the record nor leave memory behind.
    marker = tmp_path / "written"
    write_script(tmp_path, "late.php", f"""<?php
class LateHandler implements SessionHandlerInterface {{
    function open($path, $name): bool {{ return true; }}
    function close(): bool {{ return true; }}
    function destroy($id): bool {{ return true; }}
    #[\\ReturnTypeWillChange]
    function read($id) {{ return ''; }}
    #[\\ReturnTypeWillChange]
    function gc($max) {{ return 0; }}
    function write($id, $data): bool {{
        wyr_transaction_name('late'); wyr_app_param_increment('late'); wyr_app_param_avg('late', 1);
        wyr_custom_params('late', 'x'); wyr_set_session_id('late'); wyr_set_appname('late');
        file_put_contents({str(marker)!r}, wyr_agent_version());
        return true;
    }}
}}
session_set_save_handler(new LateHandler(), false);
session_start();
$_SESSION['n'] = 1;
wyr_set_appname('early');
""")
    # Two requests of one server: what a late call left would be lost at the next start.
    with php_server(tmp_path, settings=settings(exporter), valgrind=True) as server:
        for _ in range(2):
            server.request("/late.php")
            assert marker.read_text() == "4.9"
            marker.unlink()
    assert server.valgrind_errors == []
    for apm in payloads(exporter, 2):
        assert apm["application_info"]["application_name"] == "early"
        assert apm["transaction_info"]["t_name"] == "/late.php"
        assert apm["app_parameters"] == {}
        assert "custom_params" not in apm["transaction_info"]
        assert "session_id" not in apm["transaction_info"]
