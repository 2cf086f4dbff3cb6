"""Module loading, the information page, directives, the untracked notices and the
transport's bounds."""

import contextlib
import random
import re
import socket
import threading
import time

import pytest

from conftest import (DEFAULT_LICENSE_KEY, FakeExporter, php_server, run_cgi, run_cli, settings,
                      skip_under_valgrind, write_script)

NO_URI = b"message:\tNo request URI Found\n"
DISABLED = b"message:\tRequest ended. No data collected since instance is disabled\n"

DIRECTIVES = [
    ("wyr.status_port", "20021"), ("wyr.data_port", "20022"), ("wyr.method_threshold", "10"),
    ("wyr.capture_clirequest", "1"), ("wyr.application_name", "PHP-Application"),
    ("wyr.stack_depth", "15"), ("wyr.capture_cassandra", "1"), ("wyr.capture_http", "1"),
    ("wyr.capture_httpcall_metadata", "1"), ("wyr.capture_mssql", "1"), ("wyr.capture_mysql", "1"),
    ("wyr.capture_oracle", "1"), ("wyr.capture_pdo", "1"), ("wyr.capture_postgres", "1"),
    ("wyr.capture_redis", "1"), ("wyr.capture_memcached", "1"),
    ("wyr.capture_distributed_trace", "0"), ("wyr.enable_auto_rum", "1"),
    ("wyr.remote_exporter_hostname", ""), ("wyr.remote_exporter_ip", ""), ("wyr.track_errors", "1"),
    ("wyr.track_exceptions", "1"), ("wyr.track_zend_execute", "1"),
    ("wyr.track_zend_execute_internal", "1"), ("wyr.hostlicense_apply", "0"),
    ("wyr.application_group", ""), ("wyr.span_limit", "10000"),
    ("wyr.prune_intermediate_spans", "0"), ("wyr.exclude_ports", ""), ("wyr.include_ports", ""),
    ("wyr.use_static_port", ""), ("wyr.license_key", ""),
]


def test_module_is_listed():
    r = run_cli(args=["-m"])
    assert r.returncode == 0, r
    assert "wyr" in r.stdout.split()


def test_information_page_rows_and_directives_in_order():
    r = run_cli(args=["--ri", "wyr"])
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    table = [l for l in lines if " => " in l and not l.startswith(("wyr.status", "Directive"))]
    assert table[:4] == ["key => value", "wyr.version => 4.9", "wyr.version_info => 4.9.2.0",
                         "wyr.date => 15 May 2026"]
    listed = []
    for line in lines:
        m = re.match(r"^(wyr\.[a-z_]+) => (.*) => (.*)$", line)
        if m:
            listed.append((m.group(1), m.group(2), m.group(3)))
    assert [d[0] for d in listed] == [d[0] for d in DIRECTIVES]
    for (name, local, master), (_, default) in zip(listed, DIRECTIVES):
        shown = default if default != "" or name == "wyr.license_key" else "no value"
        assert (local, master) == (shown, shown), name


@pytest.mark.parametrize("key,shown", [
    ("abcdef" + "x" * 24 + "uvwxyz", "abcdef" + "*" * 24 + "uvwxyz"),
    ("abcde", "*****"),
    ("ab0123456789yz", "ab" + "*" * 10 + "yz"),
])
def test_information_page_masks_the_account_key(key, shown):
    r = run_cli(args=["--ri", "wyr"], settings={"wyr.license_key": key})
    assert f"wyr.license_key => {shown} => {shown}" in r.stdout
    assert key not in r.stdout


def test_information_page_master_column_keeps_php_ini_value():
    code = ('ini_set("wyr.license_key", "zzzzzzzzzzzzzzzzzzzzzzzz"); '
            'ob_start(); phpinfo(INFO_MODULES); $t = ob_get_clean(); '
            'preg_match("/^wyr.license_key => .*$/m", $t, $m); echo $m[0];')
    r = run_cli(code=code, settings={"wyr.license_key": "abcdef" + "x" * 24 + "uvwxyz"})
    assert r.stdout == "wyr.license_key => zzzz****************zzzz => abcdef" + "*" * 24 + "uvwxyz"


def test_every_directive_changes_at_run_time():
    names = [d[0] for d in DIRECTIVES]
    code = ("$out = []; foreach ($argv as $i => $n) { if ($i == 0) continue; "
            "$old = ini_set($n, '7'); $out[] = ($old !== false && ini_get($n) === '7') ? 'ok' : $n; } "
            "echo implode(',', array_unique($out));")
    r = run_cli(code=code, args=["--"] + names)
    assert r.stdout == "ok", r


def test_cli_run_without_name_sends_two_notices(exporter):
    r = run_cli(code="echo 'hi';", settings=settings(exporter))
    assert r.stdout == "hi"
    msgs = exporter.wait_data(2)
    time.sleep(0.2)
    assert exporter.data_messages == [NO_URI, DISABLED]
    assert exporter.status_connections == 0


def test_named_request_without_key_sends_only_the_disabled_notice(exporter, tmp_path):
    script = write_script(tmp_path, "t.php", "<?php echo 'ok';")
    r = run_cgi(script, env={"REQUEST_URI": "/t.php"}, settings=settings(exporter, license_key=None))
    assert r.body == b"ok"
    exporter.wait_data(1)
    time.sleep(0.2)
    assert exporter.data_messages == [DISABLED]
    assert exporter.status_connections == 0


@pytest.mark.parametrize("ip", ["not-an-ip", "0.0.0.0", "127.0.0.1.5", "1" * 200])
def test_unparsable_exporter_ip_sends_nothing(exporter, ip):
    r = run_cli(code="echo 1;", settings=settings(exporter, remote_exporter_ip=ip))
    assert r.stdout == "1"
    time.sleep(0.3)
    assert exporter.data_messages == []
    assert exporter.status_connections == 0


def test_remote_exporter_ip_preferred_over_hostname(exporter):
    r = run_cli(code="echo 1;", settings=settings(exporter, remote_exporter_ip="127.0.0.1",
                                                  remote_exporter_hostname="no-such-host.invalid"))
    assert r.returncode == 0
    assert exporter.wait_data(2) == [NO_URI, DISABLED]


def test_unresolvable_hostname_falls_back_to_loopback(exporter):
    r = run_cli(code="echo 1;", settings=settings(exporter, remote_exporter_hostname="no-such-host.invalid"))
    assert r.returncode == 0
    assert exporter.wait_data(2) == [NO_URI, DISABLED]


def _black_hole(stack):
    """A loopback port whose accept queue is full: further connects are never answered."""
    listener = stack.enter_context(socket.socket())
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    for _ in range(2):
        filler = stack.enter_context(socket.socket())
        filler.setblocking(False)
        with contextlib.suppress(BlockingIOError):
            filler.connect(("127.0.0.1", port))
    probe = stack.enter_context(socket.socket())
    probe.settimeout(0.3)
    with pytest.raises(socket.timeout):
        probe.connect(("127.0.0.1", port))
    return port


def _refusing(stack):
    """A port bound but not listening: every connect is refused at once."""
    sock = stack.enter_context(socket.socket())
    sock.bind(("127.0.0.1", 0))
    return sock.getsockname()[1]


class _DataPort:
    """A data port that takes one connection and reads it, or never reads it; it records
    when the connection came, so the send is timed apart from PHP's start-up and work."""

    def __init__(self, stack, reads):
        self.sock = stack.enter_context(socket.socket())
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.reads, self.accepted = reads, None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(30)
        with contextlib.suppress(OSError):
            conn, _ = self.sock.accept()
            self.accepted = time.monotonic()
            with conn:
                while self.reads and conn.recv(1 << 20):
                    pass
                if not self.reads:
                    time.sleep(30)


# A record of about 8 MB, twice what the socket buffers take in (about 4 MiB here).
SPANS_SCRIPT = "<?php function f($i) { return $i; } for ($i = 0; $i < 50000; $i++) { f($i); } echo 'done';"
# The time the request start spent admitting the request, as PHP itself measures it.
HANDSHAKE_SCRIPT = "<?php printf('%.4f', microtime(true) - $_SERVER['REQUEST_TIME_FLOAT']);"


def _handshake_time(run_settings, stack):
    script = write_script(stack.tmp_path, "handshake.php", HANDSHAKE_SCRIPT)
    r = run_cli(script, settings=run_settings)
    assert r.returncode == 0, r
    return float(r.stdout)


def _send_time(run_settings, stack, reads):
    """From the data connection's start to the end of the process."""
    script = write_script(stack.tmp_path, "spans.php", SPANS_SCRIPT)
    port = _DataPort(stack, reads)
    run_settings = dict(run_settings, **{"wyr.data_port": port.port})
    r = run_cli(script, settings=run_settings)
    ended = time.monotonic()
    assert r.stdout == "done", r
    assert port.accepted is not None
    return ended - port.accepted


def _timed_case(case, stack, exporter):
    """The time of the phase the fault slows, with the fault and without it."""
    if case == "reply-never-comes":
        silent = FakeExporter()
        stack.callback(silent.stop)
        silent.set_reply(mode="hang")
        exporter.set_reply(mode="close")
        return _handshake_time(settings(silent), stack), _handshake_time(settings(exporter), stack)
    if case == "connect-black-holed":
        return (_handshake_time(settings(exporter, status_port=_black_hole(stack)), stack),
                _handshake_time(settings(exporter, status_port=_refusing(stack)), stack))
    spans = settings(exporter, method_threshold=0, span_limit=60000)
    return _send_time(spans, stack, reads=False), _send_time(spans, stack, reads=True)


@pytest.mark.parametrize("case,cost,limit", [
    # the fault, what its bound costs (s), the most it may add to the run without it (s):
    # below twice the bound, so a doubled bound fails
    ("reply-never-comes", 0.5, 0.85),      # the whole handshake reply: 500 ms
    ("connect-black-holed", 0.2, 0.35),    # one connect: 200 ms
    ("data-never-read", 0.5, 0.75),        # a record larger than the socket buffers: 500 ms,
                                           # less what the fault-free run spends reading it
])
def test_exporter_faults_cost_their_bound_and_no_more(exporter, tmp_path, case, cost, limit):
    skip_under_valgrind("a bound on time")
    extras = []
    for _ in range(3):
        with contextlib.ExitStack() as stack:
            stack.tmp_path = tmp_path
            faulty, fault_free = _timed_case(case, stack, exporter)
        extras.append(faulty - fault_free)
    # Load on the machine only ever adds time: the smallest of three is held to the limit,
    # while the largest shows the fault was met at all.
    assert min(extras) < limit and max(extras) >= 0.5 * cost, extras


def test_black_holed_exporter_costs_two_connects_at_most(tmp_path):
    """Both ports black-holed: the request start and the closing notice each give up."""
    skip_under_valgrind("a bound on time")
    script = write_script(tmp_path, "t.php", "<?php echo 'done';")
    start = time.monotonic()
    run_cli(script, load_extension=False)
    baseline = time.monotonic() - start
    times = []
    for _ in range(3):
        with contextlib.ExitStack() as stack:
            ports = {"wyr.status_port": _black_hole(stack), "wyr.data_port": _black_hole(stack)}
            start = time.monotonic()
            r = run_cli(script, settings=settings(**ports))
            times.append(time.monotonic() - start)
        assert r.stdout == "done"
        if times[-1] < baseline + 1.5:
            break
    # Each bound is counted in whole milliseconds of the monotonic clock, so a connect can
    # give up to 1 ms short of its 200. Load only ever adds time: the smallest run is held
    # to the limit.
    assert 0.4 - 0.002 <= min(times) < baseline + 1.5, (baseline, times)


def test_cli_run_is_clean_under_valgrind(exporter):
    r = run_cli(code="function f($n) { return $n ? f($n - 1) : 0; } echo f(50);",
                settings=settings(exporter), valgrind=True)
    assert r.stdout == "0", r
    assert r.valgrind == [], "\n\n".join(r.valgrind)
    assert exporter.wait_data(2) == [NO_URI, DISABLED]


def test_builtin_server_serves_requests_cleanly_under_valgrind(exporter, tmp_path):
    write_script(tmp_path, "index.php", "<?php function g() { return 'page'; } echo g();")
    with php_server(tmp_path, settings=settings(exporter), valgrind=True) as srv:
        for path in ["/", "/index.php?x=1", "/a/"]:
            resp = srv.request(path)
            assert resp.status == 200 and resp.body == b"page"
    assert srv.valgrind_errors == [], "\n\n".join(srv.valgrind_errors)


def test_empty_php_ini_values_leave_flags_off(exporter, tmp_path):
    script = write_script(tmp_path, "job.php", "<?php echo 'job';")
    # A script run is named after its script while wyr.capture_clirequest is on...
    r = run_cli(script, settings=settings(exporter))
    assert r.stdout == "job"
    exporter.wait_data(1)
    assert exporter.status_connections == 1
    assert b'"rum.autoinjection":true' in exporter.status_requests[0]

    # ...and an empty php.ini value turns both flags off, although their defaults are 1.
    quiet = FakeExporter()
    try:
        r = run_cli(script, settings=settings(quiet, capture_clirequest=""))
        assert r.stdout == "job"
        assert quiet.wait_data(2) == [NO_URI, DISABLED]
        assert quiet.status_connections == 0
    finally:
        quiet.stop()
    rum = FakeExporter()
    try:
        run_cli(script, settings=settings(rum, enable_auto_rum=""))
        rum.wait_data(1)
        assert b'"rum.autoinjection":false' in rum.status_requests[0]
    finally:
        rum.stop()


def loopback_listener(port):
    """A listener on `port` of an address of its own in 127.0.0.0/8: the port number is fixed
    by the case, the address keeps other processes (and parallel runs) off it."""
    rng = random.Random()
    for _ in range(50):
        ip = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))
        listener = socket.socket()
        try:
            listener.bind((ip, port))
        except OSError:
            listener.close()
            continue
        listener.listen(8)
        listener.settimeout(5)
        return listener, ip
    pytest.fail(f"no loopback address has port {port} free")


@pytest.mark.parametrize("value,port", [
    ("70000", 4464),                # the low 16 bits
    ("99999999999", 65535),         # saturated at the 32-bit maximum, then the low 16 bits
    ("-99999999999", None),         # saturated at the minimum: port 0, nothing to reach
    ("4464abc", 4464),              # the leading digits
])
def test_data_port_saturates_keeps_low_16_bits_and_reads_leading_digits(value, port):
    listener, ip = loopback_listener(port) if port is not None else (None, "127.0.0.1")
    try:
        r = run_cli(code="echo 1;", settings={"wyr.data_port": value, "wyr.remote_exporter_ip": ip})
        assert r.stdout == "1" and r.returncode == 0
        if listener is not None:
            conn, _ = listener.accept()
            conn.settimeout(5)
            data = b""
            while True:
                b = conn.recv(4096)
                if not b:
                    break
                data += b
            assert data == NO_URI
    finally:
        if listener is not None:
            listener.close()


@pytest.mark.parametrize("valgrind", [False, True])
def test_run_time_setting_of_a_directive_empty_in_php_ini_ends_with_its_request(exporter, tmp_path, valgrind):
    """The engine restores the empty text at request end; the next request of the worker
    gets the value the directive had after start-up, not the last request's."""
    calls = "function f() {} for ($i = 0; $i < 5; $i++) { f(); } echo ini_get('wyr.span_limit');"
    # A limit of 2: the root and two calls of f.
    write_script(tmp_path, "set.php", "<?php ini_set('wyr.span_limit', '2'); " + calls)
    write_script(tmp_path, "plain.php", "<?php " + calls)
    with php_server(tmp_path, settings=settings(exporter, span_limit="", method_threshold=0),
                    valgrind=valgrind) as server:
        assert server.request("/set.php").text == "2"
        exporter.wait_data(1, timeout=60)
        assert server.request("/plain.php").text == ""
        exporter.wait_data(2, timeout=60)
    assert server.valgrind_errors == []
    first, second = exporter.payloads()
    count = lambda p: sum(s.get("fn") == "f" for s in p["apm"]["method_info"]["span_info"])
    assert (count(first), count(second)) == (2, 5)
