"""Instrumented client calls, with every client family loaded into the real engine:
Debian's client extensions, and the test-only doubles (tests/fake_clients/) for the
legacy mysql functions, oci8, sqlsrv and the Cassandra driver, which Debian does not
ship. A tracked request gets one span per instrumented call, named after the registry;
everything else leaves the calls and their results as they are without the agent."""

import pytest

from conftest import (ALL_CLIENT_EXTENSIONS, NO_MEMORY_LIMIT, client_extensions, php_server, run_cli, settings,
                      skip_under_valgrind, write_script)
from spans_util import check_tree, only_payload, spans_of

# One call of each family that needs no server: (PHP expression, recorded "fn",
# component, operation flag). oci_connect is called too but is never instrumented.
FAMILY_CALLS = [
    ("get_class(Cassandra::cluster()->build())", "Cassandra\\Cluster\\Builder::build", "Cassandra", 1),
    ("get_class(curl_init())", "curl_init", "HTTP", 0),
    ("(new Memcache)->addServer('127.0.0.1', 1)", "memcache::addserver", "Memcache", 0),
    ("(new Memcached)->addServer('127.0.0.1', 1)", "memcached::addServer", "Memcached", 0),
    ("mysql_close()", "mysql_close", "MySQL", 0),
    ("get_class(mysqli_init())", "mysqli_init", "MySQLi", 0),
    ("get_class(new PDO('sqlite::memory:'))", "PDO::__construct", "PDO", 1),
    ("@pg_connect('host=/nonexistent dbname=none connect_timeout=1')", "pg_connect", "Postgres", 1),
    ("(new Redis)->close()", "redis::close", "Redis", 0),
    ("get_resource_type(oci_parse(oci_connect('user', 'secret'), 'SELECT 1'))", "oci_parse", "Oracle", 1),
    ("get_resource_type(sqlsrv_connect('server', []))", "sqlsrv_connect", "MSSQL", 1),
]

# Each capture directive and the components it switches off.
DIRECTIVE_COMPONENTS = [
    ("capture_cassandra", {"Cassandra"}),
    ("capture_http", {"HTTP"}),
    ("capture_memcached", {"Memcache", "Memcached"}),
    ("capture_mysql", {"MySQL", "MySQLi"}),
    ("capture_pdo", {"PDO"}),
    ("capture_postgres", {"Postgres"}),
    ("capture_redis", {"Redis"}),
    ("capture_oracle", {"Oracle"}),
    ("capture_mssql", {"MSSQL"}),
]


def family_script(prefix=""):
    # The memcache extension's own deprecation notice would differ between the CLI's
    # and the server's error format.
    lines = ["<?php error_reporting(E_ALL & ~E_DEPRECATED);", prefix] + [f"var_export({expr}); echo \"\\n\";" for expr, _, _, _ in FAMILY_CALLS]
    return "\n".join(lines) + "\n"


def client_settings(exporter=None, **more):
    """A run with every client family loaded; the curl family's own header handling is
    off so that every call is exactly one span."""
    s = settings(exporter, capture_httpcall_metadata=0, **more) if exporter else {}
    s.update(client_extensions(*ALL_CLIENT_EXTENSIONS))
    return s


def without_agent(script, **kw):
    return run_cli(script, settings=client_settings(), load_extension=False, **kw)


def recorded(spans):
    """(fn, cn, ex) of every span but the root, in sequence order."""
    return [(s["fn"], s["cn"], s.get("ex", 0)) for s in spans[1:]]


EXPECTED = [(fn, cn, ex) for _, fn, cn, ex in FAMILY_CALLS]


@pytest.fixture
def calls_script(tmp_path):
    return write_script(tmp_path, "calls.php", family_script())


def test_each_family_call_is_one_kept_span_named_after_the_registry(exporter, calls_script):
    baseline = without_agent(calls_script)
    assert baseline.returncode == 0 and baseline.stderr == "", baseline
    r = run_cli(calls_script, settings=client_settings(exporter))
    assert (r.returncode, r.stdout, r.stderr) == (0, baseline.stdout, ""), r
    spans = spans_of(only_payload(exporter))
    by_id = check_tree(spans)
    assert recorded(spans) == EXPECTED
    for s in spans[1:]:
        assert s["pr"] == 1 and by_id[s["psi"]]["fn"] == "main", s


@pytest.mark.parametrize("case", ["not admitted", "internal calls not tracked"])
def test_calls_outside_tracking_leave_no_span_and_their_results(exporter, calls_script, case):
    baseline = without_agent(calls_script)
    if case == "not admitted":
        exporter.set_reply({"instance.id": "inst-1", "instance.status": 900})
        run_settings = client_settings(exporter)
    else:
        run_settings = client_settings(exporter, track_zend_execute_internal=0)
    r = run_cli(calls_script, settings=run_settings)
    assert (r.returncode, r.stdout, r.stderr) == (0, baseline.stdout, ""), r
    exporter.settle(quiet=0.3)
    payloads = exporter.payloads()
    if case == "not admitted":
        assert payloads == []
    else:
        assert len(payloads) == 1 and recorded(spans_of(payloads[0])) == []


def test_switching_internal_tracking_off_mid_request_stops_recording(exporter, tmp_path):
    script = write_script(tmp_path, "mid.php", "<?php mysqli_init(); ini_set('wyr.track_zend_execute_internal', 0);"
                                               " mysqli_init(); curl_init(); echo 'done';")
    r = run_cli(script, settings=client_settings(exporter))
    assert r.stdout == "done", r
    assert recorded(spans_of(only_payload(exporter))) == [("mysqli_init", "MySQLi", 0)]


@pytest.mark.parametrize("directive,components", DIRECTIVE_COMPONENTS)
def test_a_family_switched_off_at_start_stays_unhooked(exporter, tmp_path, directive, components):
    # Turning the directive on during the request changes nothing: the set of
    # instrumented functions is fixed when the module starts.
    script = write_script(tmp_path, "calls.php", family_script(f"ini_set('wyr.{directive}', '1');"))
    baseline = without_agent(script)
    r = run_cli(script, settings=client_settings(exporter, **{directive: 0}))
    assert (r.returncode, r.stdout) == (0, baseline.stdout), r
    assert recorded(spans_of(only_payload(exporter))) == [e for e in EXPECTED if e[1] not in components]


def test_handlers_are_swapped_once_per_process(exporter, calls_script):
    baseline = without_agent(calls_script)
    with php_server(calls_script.parent, settings=client_settings(exporter)) as server:
        bodies = [server.request("/calls.php").text for _ in range(2)]
        exporter.wait_data(2)
        exporter.settle(quiet=0.3)
    assert bodies == [baseline.stdout] * 2
    payloads = exporter.payloads()
    assert len(payloads) == 2
    for p in payloads:
        assert recorded(spans_of(p)) == EXPECTED


LIMIT = "<?php for ($i = 0; $i < 5; $i++) { mysqli_init(); } echo 'ok';"


# The limit counts every span the request holds but the root "main".
@pytest.mark.parametrize("limit,count", [(10, 5), (3, 3), (2, 2), (1, 1), (0, 0), (-1, 0)])
def test_span_limit_counts_held_spans_as_signed(exporter, tmp_path, limit, count):
    script = write_script(tmp_path, "limit.php", LIMIT)
    r = run_cli(script, settings=client_settings(exporter, span_limit=limit))
    assert r.stdout == "ok", r
    assert recorded(spans_of(only_payload(exporter))) == [("mysqli_init", "MySQLi", 0)] * count


FATAL_FAKE = "<?php echo 'before', PHP_EOL; mysql_query('FATAL'); echo 'not reached';"
# A real client: curl's write callback exhausts the memory limit inside curl_exec.
FATAL_CURL = """<?php
ini_set('memory_limit', '16M');
$c = curl_init('file://' . __FILE__);
curl_setopt($c, CURLOPT_WRITEFUNCTION, function ($c, $data) { $x = str_repeat('x', 64 << 20); return strlen($data); });
echo 'before', PHP_EOL;
curl_exec($c);
echo 'not reached';
"""


@pytest.mark.parametrize("source,fn,tracked", [
    (FATAL_FAKE, "mysql_query", True),
    (FATAL_FAKE, "mysql_query", False),
    (FATAL_CURL, "curl_exec", True),
])
def test_fatal_error_inside_an_instrumented_call_takes_its_course(exporter, tmp_path, source, fn, tracked):
    if "memory_limit" in source:
        skip_under_valgrind(NO_MEMORY_LIMIT)
    script = write_script(tmp_path, "fatal.php", source)
    baseline = without_agent(script)
    assert baseline.returncode == 255 and "Fatal error" in baseline.stdout, baseline
    if not tracked:
        exporter.set_reply({"instance.id": "inst-1", "instance.status": 900})
    r = run_cli(script, settings=client_settings(exporter))
    assert (r.returncode, r.stdout, r.stderr) == (baseline.returncode, baseline.stdout, baseline.stderr)
    if not tracked:
        exporter.settle(quiet=0.3)
        assert exporter.payloads() == []
        return
    spans = spans_of(only_payload(exporter))
    check_tree(spans)
    # The interrupted call's span was closed at request end.
    span = [s for s in spans if s["fn"] == fn]
    assert len(span) == 1 and span[0]["pr"] == 1 and span[0]["et"] >= span[0]["st"], spans


AFTER_END = """<?php
class Store implements SessionHandlerInterface {
    function open($path, $name): bool { return true; }
    function close(): bool { return true; }
    function read($id): string|false { return ''; }
    function write($id, $data): bool {
        file_put_contents(__DIR__ . '/written.txt', get_class(mysqli_init()) . ' ' . get_class(curl_init()));
        return true;
    }
    function destroy($id): bool { return true; }
    function gc($max): int|false { return 0; }
}
session_set_save_handler(new Store, false);
session_id('abc');
session_start();
$_SESSION['n'] = 1;
""" + "\n".join(f"var_export({expr}); echo \"\\n\";" for expr, _, _, _ in FAMILY_CALLS) + "\n"


def test_calls_after_request_end_run_unrecorded_and_memory_stays_clean(exporter, tmp_path):
    # The session is written after the agent's request end: the save handler's client
    # calls only run the engine's handlers. The whole run is checked under valgrind.
    script = write_script(tmp_path, "after.php", AFTER_END)
    r = run_cli(script, settings=client_settings(exporter), valgrind=True)
    assert r.returncode == 0, r
    assert r.valgrind == [], "\n\n".join(r.valgrind)
    assert (tmp_path / "written.txt").read_text() == "mysqli CurlHandle"
    # Under valgrind a user call (the save handler's open) can outlast the threshold and
    # be kept too; the client calls are what this test is about.
    clients = [s for s in recorded(spans_of(only_payload(exporter))) if s[1] != "PHP"]
    assert clients == EXPECTED


def test_an_instrumented_call_is_a_child_of_the_running_user_call(exporter, tmp_path):
    script = write_script(tmp_path, "nested.php", "<?php function connect() { return mysqli_init(); }"
                                                  " connect(); curl_init(); echo 'ok';")
    r = run_cli(script, settings=client_settings(exporter, method_threshold=0))
    assert r.stdout == "ok", r
    spans = spans_of(only_payload(exporter))
    by_id = check_tree(spans)
    assert [(s["fn"], by_id[s["psi"]]["fn"] if "psi" in s else None) for s in spans] == [
        ("main", None), ("connect", "main"), ("mysqli_init", "connect"), ("curl_init", "main")]
